/*
 * Builds the report from the run options, the machine reads and, for an install, the payload's
 * manifest, and encodes it as JSON. Both builders detect the installation themselves; in install
 * mode that result then steers the folder and the preselected shortcuts, so it must come first.
 * The rules keep no state of their own and reach the machine through the callbacks, which must
 * therefore be set before a rule calls them.
 */
#include "ui/state_report.hpp"

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/product.hpp"

namespace qora {

namespace {

using Json = nlohmann::ordered_json;

std::string_view mode_name(SetupMode mode) { return mode == SetupMode::Install ? "install" : "uninstall"; }

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

std::string encode_setup_state(const SetupState& state) {
  Json json;
  // `ordered_json` keeps insertion order, so the order of these assignments is the member order of
  // the reply.
  json["mode"] = mode_name(state.mode);
  json["product"] = state.product;
  json["version"] = state.version;
  if (state.installed) {
    json["installed"] = Json{{"version", text_or_null(state.installed->version)}, {"dir", state.installed->dir}};
  } else {
    json["installed"] = nullptr;
  }
  json["dir"] = state.dir;
  json["size"] = state.size;
  // The shortcuts arrive as JSON text; parsing makes them a nested object, where assigning the
  // text would give a quoted string.
  json["shortcuts"] = Json::parse(encode_shortcuts(state.shortcuts));
  json["passive"] = state.passive;
  json["ready"] = state.ready;
  json["extensionUrl"] = text_or_null(state.extension_url);
  json["updateFrom"] = text_or_null(state.update_from);
  json["fullSetupUrl"] = text_or_null(state.full_setup_url);
  return compact_json(json);
}

std::string join_path_text(std::string_view folder, std::string_view name) {
  std::string out(folder);
  // "C:\Apps" and "QORA.exe" give "C:\Apps\QORA.exe", "C:\" gets no second separator, and an empty
  // folder yields the bare name.
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  out += name;
  return out;
}

std::optional<InstalledInfo> detect_installation(const StateReads& reads) {
  auto folder = reads.registered_install_dir();
  // The folder is tested first, since the executable check needs its text; the version is read
  // only once both have passed.
  if (!folder || !reads.holds_app_executable(*folder)) return std::nullopt;
  return InstalledInfo{reads.installed_version(), std::move(*folder)};
}

std::string propose_install_dir(const RunOptions& options, const std::optional<InstalledInfo>& installed,
                                const StateReads& reads) {
  if (options.dir_override) return *options.dir_override;
  if (installed) return installed->dir;
  return reads.default_install_dir();
}

// Must test in the same order as `propose_install_dir`, or the reason would describe another
// folder than the one proposed.
std::string_view install_dir_reason(const RunOptions& options, const std::optional<InstalledInfo>& installed) {
  if (options.dir_override) return "switch";
  if (installed) return "registered";
  return "default";
}

Shortcuts preselect_install_shortcuts(const std::optional<InstalledInfo>& installed, const StateReads& reads) {
  // A folder from the command line plays no part here: the choices are looked up for the installed
  // or default executable.
  const std::string exe =
      join_path_text(installed ? installed->dir : reads.default_install_dir(), product::main_executable);
  ShortcutChoices choices{true, true, false};
  // Stored choices win over detection: with {false, true, false} stored, an existing start-up
  // shortcut is not even looked for and stays unselected.
  if (auto stored = reads.stored_shortcut_choices(exe)) {
    choices = *stored;
  } else if (installed) {
    choices = reads.detect_shortcut_choices(exe);
  }
  const auto chosen = [&](ShortcutKind kind) { return choices[static_cast<std::size_t>(kind)]; };
  return Shortcuts{chosen(ShortcutKind::Desktop), chosen(ShortcutKind::StartMenu), chosen(ShortcutKind::Startup),
                   reads.start_minimized_setting()};
}

Shortcuts preselect_uninstall_shortcuts(const StateReads& reads) {
  return Shortcuts{false, false, false, reads.start_minimized_setting()};
}

SetupState install_state(const RunOptions& options, const Header* manifest, const StateReads& reads) {
  SetupState state;
  state.mode = SetupMode::Install;
  state.product = product::short_name;
  state.installed = detect_installation(reads);
  state.version = manifest ? manifest->version : std::string(product::version);
  if (manifest) {
    // The sum starts from the member's initial 0: files of 3000, 120 and 0 bytes give 3120.
    for (const Entry& entry : manifest->files) state.size += entry.size;
    state.update_from = manifest->base_version;
    state.full_setup_url = manifest->full_setup_url;
  }
  state.ready = manifest != nullptr;
  state.dir = propose_install_dir(options, state.installed, reads);
  state.shortcuts = preselect_install_shortcuts(state.installed, reads);
  state.passive = options.passive;
  state.extension_url = std::string(extension_store_url());
  return state;
}

SetupState uninstall_state(const RunOptions& options, std::string folder, std::uint64_t folder_size,
                           const StateReads& reads) {
  SetupState state;
  state.mode = SetupMode::Uninstall;
  state.product = product::short_name;
  state.installed = detect_installation(reads);
  // Asked apart from the detection, so a version is reported even when `installed` is empty.
  // Without a registered version the built-in one appears here, while `installed` keeps its
  // version empty.
  state.version = reads.installed_version().value_or(std::string(product::version));
  state.dir = std::move(folder);
  state.size = folder_size;
  state.shortcuts = preselect_uninstall_shortcuts(reads);
  state.passive = options.passive;
  // No payload is needed to uninstall, so nothing can make this false. The address and update
  // members stay unset and are encoded as null.
  state.ready = true;
  return state;
}

}  // namespace qora
