/*
 * Turns a shortcut plan into .lnk files in three per-user shell folders and records the outcome as
 * three registry numbers. apply_shortcut_plan first settles which kinds are wanted and which
 * exist, derives one step per kind, and only then creates or removes files. The legacy Run value
 * and the stored numbers are handled last, because both depend on which shortcuts exist after
 * those steps. Before an existing link is replaced or deleted, its contents are read to decide
 * whose it is; a matching name is not enough. Nothing is cached between calls, so the file system
 * and the registry are the only shared state.
 */
#include "shortcuts/shortcuts.hpp"

#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include "common/handles.hpp"
#include "common/product.hpp"
#include "common/system.hpp"
#include "common/win_text.hpp"
#include "registry/registry.hpp"
#include "registry/registry_names.hpp"
#include "shortcuts/shell_link.hpp"

namespace qora {

namespace {

using std::chrono::milliseconds;

// Any failed query counts as nothing there, whatever the error, while a folder at the path counts
// as something.
bool nothing_exists(const WidePath& path) { return ::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES; }

WidePath exe_parent(const WidePath& exe) { return exe.has_parent_path() ? exe.parent_path() : exe; }

// The earlier executable is looked for beside the current one: app\QORA.exe gives app\Velmora.exe.
// An old install in another folder therefore never matches.
WidePath legacy_exe(const WidePath& exe) { return exe_parent(exe) / path_from_utf8(product::legacy_executable); }

bool same_path(const std::string& text, const WidePath& path) { return paths_equal(path_from_utf8(text), path); }

void delete_ignoring_failure(const WidePath& path) { ::DeleteFileW(path.c_str()); }

// The first {} takes the kind and the second, if there is one, the detail. The pattern must hold
// at least one {}, because replace throws std::out_of_range when find returns npos. The detail
// goes in last and is not searched again, so braces inside an error text stay as they are.
std::string fill_kind(std::string_view pattern, ShortcutKind kind, std::string_view detail = {}) {
  std::string text(pattern);
  const std::size_t at = text.find("{}");
  text.replace(at, 2, shortcut_kind_name(kind));
  const std::size_t second = text.find("{}");
  if (second != std::string::npos) text.replace(second, 2, detail);
  return text;
}

// Own is tested before Replaceable because a link to this very exe also passes the file name test
// of is_replaceable_shortcut. Callers pass replaceable_counts as true for the primary name only,
// so a link with a vanished target at the alternate name counts as Foreign and is kept.
NameState name_state(const WidePath& path, const WidePath& exe, const Sleep& sleep, bool replaceable_counts) {
  auto info = read_shortcut_settled(path, sleep);
  if (info) {
    if (is_own_shortcut(*info, exe)) return NameState::Own;
    if (replaceable_counts && is_replaceable_shortcut(*info, exe)) return NameState::Replaceable;
    return NameState::Foreign;
  }
  // The settled read returns nothing both for a missing file and for one that never became
  // readable, so the path is checked again to tell a free name from an occupied one.
  return nothing_exists(path) ? NameState::Absent : NameState::Unreadable;
}

}  // namespace

std::optional<WidePath> shortcut_folder(ShortcutKind kind) {
  const KNOWNFOLDERID& id = kind == ShortcutKind::Desktop     ? FOLDERID_Desktop
                            : kind == ShortcutKind::StartMenu ? FOLDERID_Programs
                                                              : FOLDERID_Startup;
  return known_folder_path(id);
}

std::optional<WidePath> shortcut_path(ShortcutKind kind) {
  auto folder = shortcut_folder(kind);
  if (!folder) return std::nullopt;
  return *folder / path_from_utf8(primary_shortcut_name());
}

std::optional<WidePath> alternate_shortcut_path(ShortcutKind kind) {
  auto folder = shortcut_folder(kind);
  if (!folder) return std::nullopt;
  return *folder / path_from_utf8(alternate_shortcut_name());
}

std::optional<std::array<WidePath, 2>> legacy_shortcut_paths(ShortcutKind kind) {
  auto folder = shortcut_folder(kind);
  if (!folder) return std::nullopt;
  const auto names = legacy_shortcut_names();
  return std::array<WidePath, 2>{*folder / path_from_utf8(names[0]), *folder / path_from_utf8(names[1])};
}

std::optional<ShortcutInfo> read_shortcut_settled(const WidePath& path, const Sleep& sleep) {
  // The outer optional says "stop": the shortcut read, or no file is there any more.
  using Outcome = std::optional<std::optional<ShortcutInfo>>;
  // Four waits allow five reads, so a file that stays unreadable costs 2.5 seconds before the
  // caller gets an answer.
  const Outcome outcome = retry(RetrySchedule::growing({milliseconds(250), milliseconds(500), milliseconds(750),
                                                        milliseconds(1000)}),
                                sleep, [&]() -> Outcome {
                                  // The in_place form fills the outer optional with an empty inner
                                  // one, which ends the retries. A plain std::nullopt here would
                                  // mean "try again" and make every missing file wait through the
                                  // whole schedule.
                                  if (nothing_exists(path)) return Outcome(std::in_place, std::nullopt);
                                  auto info = read_shortcut(path);
                                  if (info) return Outcome(std::in_place, std::move(info));
                                  return std::nullopt;
                                });
  return outcome ? *outcome : std::nullopt;
}

bool is_own_shortcut(const ShortcutInfo& info, const WidePath& exe) {
  if (same_path(info.target, exe)) return true;
  // All three must agree when the target differs. The description alone would also match a link of
  // another install, whose working folder and icon lie elsewhere.
  return equal_ignoring_ascii_case(info.description, product::short_name) &&
         same_path(info.working_folder, exe_parent(exe)) && same_path(info.icon_path, exe);
}

bool is_replaceable_shortcut(const ShortcutInfo& info, const WidePath& exe) {
  if (info.target.empty()) return true;
  const WidePath target = path_from_utf8(info.target);
  // Only the file name is compared, so old\qora.EXE matches app\QORA.exe even while that older
  // program still exists.
  if (equal_ignoring_ascii_case(path_to_utf8(target.filename()), path_to_utf8(exe.filename()))) return true;
  return nothing_exists(target);
}

bool is_legacy_own_shortcut(const ShortcutInfo& info, const WidePath& exe) {
  const WidePath legacy = legacy_exe(exe);
  if (same_path(info.target, legacy)) return true;
  return equal_ignoring_ascii_case(info.description, product::long_name) &&
         same_path(info.working_folder, exe_parent(exe)) && same_path(info.icon_path, legacy);
}

// Uses single reads without waits, so a half-written link is simply not listed. An unresolved
// folder gives an empty list, which makes has_shortcut false and remove_shortcuts do nothing.
std::vector<WidePath> list_own_shortcuts(ShortcutKind kind, const WidePath& exe) {
  std::vector<WidePath> own;
  auto primary = shortcut_path(kind);
  if (!primary) return own;
  // A replaceable link counts at the primary name only. has_shortcut therefore reports a primary
  // link whose target is gone, and remove_shortcuts deletes it.
  if (auto info = read_shortcut(*primary); info && (is_own_shortcut(*info, exe) || is_replaceable_shortcut(*info, exe))) {
    own.push_back(*primary);
  }
  const WidePath alternate = *alternate_shortcut_path(kind);
  if (auto info = read_shortcut(alternate); info && is_own_shortcut(*info, exe)) own.push_back(alternate);
  const auto legacy_paths = *legacy_shortcut_paths(kind);  // a local: the loop must not outlive it
  for (const WidePath& legacy : legacy_paths) {
    if (auto info = read_shortcut(legacy); info && is_legacy_own_shortcut(*info, exe)) own.push_back(legacy);
  }
  return own;
}

bool has_shortcut(ShortcutKind kind, const WidePath& exe) { return !list_own_shortcuts(kind, exe).empty(); }

void remove_shortcuts(ShortcutKind kind, const WidePath& exe) {
  for (const WidePath& path : list_own_shortcuts(kind, exe)) delete_ignoring_failure(path);
}

// The order matters: choose a name, make the folder, save and verify, and only then delete the
// other own names. Each failure returns before the deletions, so older working shortcuts survive a
// failed attempt.
void create_shortcut(ShortcutKind kind, const WidePath& exe, std::vector<std::string>& warnings,
                     const ShortcutSeams& seams) {
  const auto primary = shortcut_path(kind);
  if (!primary) {
    warnings.push_back("the shortcut folder could not be found");
    return;
  }
  const WidePath alternate = *alternate_shortcut_path(kind);
  // The alternate name is passed as a callable so that its read, which can wait, need not happen
  // when the primary name is usable.
  const ShortcutName name = choose_shortcut_name(name_state(*primary, exe, seams.sleep, true),
                                                 [&] { return name_state(alternate, exe, seams.sleep, false); });
  // Two unreadable files lead here as well as two foreign links, since neither may be overwritten.
  if (name == ShortcutName::None) {
    warnings.push_back(fill_kind("A different shortcut already uses the {} shortcut name. Rename it and try again.", kind));
    return;
  }
  const WidePath chosen = name == ShortcutName::Primary ? *primary : alternate;

  if (auto made = create_folder_tree(chosen.parent_path()); !made) {
    warnings.push_back(fill_kind("The {} folder could not be created: {}", kind, made.error()));
    return;
  }

  const std::string arguments(shortcut_arguments(kind));
  ShellLinkProperties properties;
  properties.target = exe.native();
  properties.working_folder = exe_parent(exe).native();
  properties.arguments = to_wide(arguments);
  properties.icon_path = exe.native();
  properties.icon_index = 0;
  properties.description = to_wide(product::short_name);

  // Three waits give four attempts. Saving and reading back form one attempt, so a link altered by
  // another program in between is written afresh.
  const auto saved = retry(RetrySchedule::growing({milliseconds(250), milliseconds(500), milliseconds(750)}),
                           seams.sleep, [&]() -> std::expected<void, std::string> {
                             auto written = save_shell_link(chosen, properties);
                             if (!written) return written;
                             if (seams.after_save) seams.after_save(chosen);
                             auto back = read_shortcut(chosen);
                             // Only the target and the arguments decide success. Arguments must
                             // match exactly: "--autostart --minimized" fails where "--autostart"
                             // was written.
                             if (!back || !same_path(back->target, exe) || back->arguments != arguments) {
                               return std::unexpected(std::string("Windows saved it without a working target"));
                             }
                             return {};
                           });
  if (!saved) {
    warnings.push_back(fill_kind("The {} shortcut could not be created: {}.", kind, saved.error()));
    return;
  }

  // Exact component-wise comparison: the alternate name is only kept when it is the one written.
  if (alternate != chosen) {
    // Being replaceable is not enough for deletion here; the link must be this install's own.
    if (auto info = read_shortcut(alternate); info && is_own_shortcut(*info, exe)) delete_ignoring_failure(alternate);
  }
  const auto legacy_paths = *legacy_shortcut_paths(kind);
  for (const WidePath& legacy : legacy_paths) {
    if (auto info = read_shortcut(legacy); info && is_legacy_own_shortcut(*info, exe)) delete_ignoring_failure(legacy);
  }
}

std::optional<std::array<std::uint32_t, 3>> read_shortcut_choice_values() {
  auto key = open_user_key(registry_names::product_key(), KEY_READ);
  if (!key) return std::nullopt;
  std::array<std::uint32_t, 3> values{};
  // This order must match the numeric values of ShortcutKind, because callers index the result by
  // the cast kind.
  const std::string_view names[] = {registry_names::desktop_shortcut, registry_names::start_menu_shortcut,
                                    registry_names::startup_shortcut};
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto value = read_dword_value(key->get(), names[i]);
    if (!value) return std::nullopt;
    values[i] = *value;
  }
  return values;
}

void write_shortcut_choice_values(const std::array<std::uint32_t, 3>& values) {
  auto key = create_user_key(registry_names::product_key());
  if (!key) return;
  (void)set_dword_value(key->get(), registry_names::desktop_shortcut, values[0]);
  (void)set_dword_value(key->get(), registry_names::start_menu_shortcut, values[1]);
  (void)set_dword_value(key->get(), registry_names::startup_shortcut, values[2]);
}

// With 1, 0, 2 stored and no Startup shortcut on disk, the result is true, false, false. A 1 stays
// wanted without a look at the disk, so a shortcut that could not be made earlier is tried again.
std::optional<ShortcutChoices> stored_shortcut_choices(const WidePath& exe) {
  const auto values = read_shortcut_choice_values();
  if (!values) return std::nullopt;
  ShortcutChoices wanted{};
  for (ShortcutKind kind : all_shortcut_kinds) {
    const auto i = static_cast<std::size_t>(kind);
    // has_shortcut is only asked when the answer depends on it.
    wanted[i] = (*values)[i] == 2 ? has_shortcut(kind, exe) : wanted_from_stored((*values)[i], false);
  }
  return wanted;
}

ShortcutChoices detect_shortcut_choices(const WidePath& exe) {
  bool startup = has_shortcut(ShortcutKind::Startup, exe);
  if (!startup) {
    auto run = open_user_key(registry_names::run_key, KEY_READ);
    // The presence of a string value is enough; its command line is not examined.
    startup = run && read_string_value(run->get(), registry_names::legacy_run_value()).has_value();
  }
  return {has_shortcut(ShortcutKind::Desktop, exe), true, startup};
}

void store_shortcut_choices(const ShortcutChoices& wanted, const WidePath& exe) {
  std::array<std::uint32_t, 3> values{};
  for (ShortcutKind kind : all_shortcut_kinds) {
    const auto i = static_cast<std::size_t>(kind);
    // Wanted and present gives 2, wanted but missing gives 1, not wanted gives 0. The disk is
    // consulted only for wanted kinds, and this must run after the shortcuts have been created.
    values[i] = stored_choice_value(wanted[i], wanted[i] && has_shortcut(kind, exe));
  }
  write_shortcut_choice_values(values);
}

void cleanup_legacy_run_value(const ShortcutChoices& wanted, const WidePath& exe) {
  if (!wanted[static_cast<std::size_t>(ShortcutKind::Startup)] || has_shortcut(ShortcutKind::Startup, exe)) {
    remove_legacy_run_value();
  }
}

std::vector<std::string> apply_shortcut_plan(const WidePath& exe, const ShortcutPlan& plan, const ShortcutSeams& seams) {
  // Every link read and written below joins this apartment instead of starting COM anew.
  const ComApartment apartment(shell_link_apartment);
  std::vector<std::string> warnings;
  ShortcutChoices wanted{};
  ShortcutChoices had{};
  if (const auto* choose = std::get_if<shortcut_plan::Choose>(&plan)) {
    wanted = choose->wanted;
  } else {
    // Stored choices win over the guess. For RefreshExisting, wanted stays all false and only had
    // carries information.
    if (std::holds_alternative<shortcut_plan::KeepExisting>(plan)) {
      const auto stored = stored_shortcut_choices(exe);
      wanted = stored ? *stored : detect_shortcut_choices(exe);
    }
    for (ShortcutKind kind : all_shortcut_kinds) had[static_cast<std::size_t>(kind)] = has_shortcut(kind, exe);
  }
  // The steps for all kinds are fixed before the first file changes, so creating one kind cannot
  // alter the decision for another.
  const auto steps = shortcut_plan_steps(plan, wanted, had);
  for (ShortcutKind kind : all_shortcut_kinds) {
    switch (steps[static_cast<std::size_t>(kind)]) {
      case KindStep::Create:
        create_shortcut(kind, exe, warnings, seams);
        break;
      case KindStep::Remove:
        remove_shortcuts(kind, exe);
        break;
      case KindStep::Leave:
        break;
    }
  }
  // RefreshExisting must skip this block: its all-false wanted flags would store 0, 0, 0 and
  // delete the Run value. For the other plans, a Startup shortcut that could not be made is stored
  // as 1 and keeps the Run value.
  if (!std::holds_alternative<shortcut_plan::RefreshExisting>(plan)) {
    cleanup_legacy_run_value(wanted, exe);
    store_shortcut_choices(wanted, exe);
  }
  return warnings;
}

}  // namespace qora
