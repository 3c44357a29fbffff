#pragma once
// The application's shortcuts on the desktop, in the Start menu and in the start-up folder:
// creating, verifying, recognising and removing them, and the choices stored for the next run.
// Every operation that touches a shell link initialises COM apartment-threaded for its own
// duration, so callers need not; failures of removals and stored choices are ignored.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/retry.hpp"
#include "common/wide_path.hpp"
#include "shortcuts/shortcut_rules.hpp"

namespace qora {

// What is read back from a .lnk file; texts are UTF-8.
struct ShortcutInfo {
  std::string target;
  std::string working_folder;
  std::string description;
  std::string icon_path;
  std::int32_t icon_index = 0;
  std::string arguments;
};

// Test seams. `after_save` runs after each save, before verification: tests use it to stand in
// for another program that rewrites the file.
struct ShortcutSeams {
  Sleep sleep = real_sleep;
  std::function<void(const WidePath&)> after_save;
};

// The kind's known folder, or nothing when Windows cannot resolve it.
std::optional<WidePath> shortcut_folder(ShortcutKind kind);
// The primary, alternate and legacy paths of a kind; nothing when its folder cannot be resolved.
std::optional<WidePath> shortcut_path(ShortcutKind kind);
std::optional<WidePath> alternate_shortcut_path(ShortcutKind kind);
std::optional<std::array<WidePath, 2>> legacy_shortcut_paths(ShortcutKind kind);

// The shortcut at `path`, or nothing when no file is there or it does not load as a shell link.
std::optional<ShortcutInfo> read_shortcut(const WidePath& path);
// As read_shortcut, but while a file exists that does not read yet (another program may be
// writing it), tries again after 250, 500, 750 and 1000 ms.
std::optional<ShortcutInfo> read_shortcut_settled(const WidePath& path, const Sleep& sleep = real_sleep);

// Ownership: the shortcut points at `exe`, or carries the application's description, working
// folder and icon.
bool is_own_shortcut(const ShortcutInfo& info, const WidePath& exe);
// May be overwritten: no target, a target of the same file name (an install elsewhere), or a
// target that no longer exists.
bool is_replaceable_shortcut(const ShortcutInfo& info, const WidePath& exe);
// A shortcut of the earlier naming that belongs to this install.
bool is_legacy_own_shortcut(const ShortcutInfo& info, const WidePath& exe);

// The paths of the kind's shortcuts that belong to the application: primary, alternate, legacy.
std::vector<WidePath> list_own_shortcuts(ShortcutKind kind, const WidePath& exe);
bool has_shortcut(ShortcutKind kind, const WidePath& exe);
// Deletes every shortcut of list_own_shortcuts; failures are ignored.
void remove_shortcuts(ShortcutKind kind, const WidePath& exe);

// Writes and verifies the kind's shortcut to `exe`, at the primary name or, when that belongs to
// something else, at the alternate one; then removes the kind's other own names. Appends at most
// one warning for the user.
void create_shortcut(ShortcutKind kind, const WidePath& exe, std::vector<std::string>& warnings,
                     const ShortcutSeams& seams = {});

// Carries out the install's shortcut plan; returns the warnings collected, in kind order.
std::vector<std::string> apply_shortcut_plan(const WidePath& exe, const ShortcutPlan& plan,
                                             const ShortcutSeams& seams = {});

// The three stored numbers (Desktop, StartMenu, Startup), or nothing unless all three read.
std::optional<std::array<std::uint32_t, 3>> read_shortcut_choice_values();
// Stores the three numbers; failures are ignored, one failed value does not stop the others.
void write_shortcut_choice_values(const std::array<std::uint32_t, 3>& values);
// The stored choices as flags (a stored 2 whose shortcut is gone counts as not wanted), or
// nothing when none are stored.
std::optional<ShortcutChoices> stored_shortcut_choices(const WidePath& exe);
// A guess from what exists: Desktop and Startup by their shortcuts (Startup also by the legacy
// Run value), Start menu always.
ShortcutChoices detect_shortcut_choices(const WidePath& exe);
// Stores 0, 1 or 2 per kind from the wanted flags and the shortcuts present now.
void store_shortcut_choices(const ShortcutChoices& wanted, const WidePath& exe);
// Removes the legacy Run value unless start-up is wanted and its shortcut is missing (then the
// value stays as the fallback).
void cleanup_legacy_run_value(const ShortcutChoices& wanted, const WidePath& exe);

}  // namespace qora
