#pragma once
// The state report that the setup pages read before a run, and the platform-free rules that fill
// it: installed detection, the proposed install folder and the preselected shortcuts. Folder texts
// are UTF-8 in their Windows form; the machine reads come in through `StateReads`.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/run_options.hpp"
#include "payload/container.hpp"
#include "shortcuts/shortcut_rules.hpp"
#include "ui/run_records.hpp"

namespace qora {

// The existing installation: its registered folder and the uninstall entry's version, if usable.
struct InstalledInfo {
  std::optional<std::string> version;
  std::string dir;

  friend bool operator==(const InstalledInfo&, const InstalledInfo&) = default;
};

enum class SetupMode { Install, Uninstall };

struct SetupState {
  SetupMode mode = SetupMode::Install;
  std::string product;
  std::string version;
  std::optional<InstalledInfo> installed;
  std::string dir;
  std::uint64_t size = 0;
  Shortcuts shortcuts;
  bool passive = false;
  bool ready = false;
  std::optional<std::string> extension_url;
  // An update setup: the version its payload updates, and where the full setup of `version` is
  // published (when the payload names it). None for a full setup and for uninstall mode.
  std::optional<std::string> update_from;
  std::optional<std::string> full_setup_url;

  friend bool operator==(const SetupState&, const SetupState&) = default;
};

// Compact JSON with exactly the members mode, product, version, installed ({"version","dir"} or
// null), dir, size, shortcuts ({"desktop","startMenu","startup","startMinimized"}), passive, ready,
// extensionUrl, updateFrom and fullSetupUrl (text or null), in that order. Text that is not valid UTF-8 is sent with U+FFFD in its place,
// so the encoding never fails.
std::string encode_setup_state(const SetupState& state);

// The address of the companion extension's store page, fixed when the program is built.
std::string_view extension_store_url();

// What the report is made of, read from the machine. Each read is asked only when a rule needs
// it: the existing shortcuts, for example, are looked at only for an installed application.
struct StateReads {
  std::function<std::optional<std::string>()> registered_install_dir;
  std::function<bool(const std::string& folder)> holds_app_executable;
  std::function<std::optional<std::string>()> installed_version;
  std::function<std::string()> default_install_dir;
  std::function<bool()> start_minimized_setting;
  std::function<std::optional<ShortcutChoices>(const std::string& exe)> stored_shortcut_choices;
  std::function<ShortcutChoices(const std::string& exe)> detect_shortcut_choices;
};

// The folder joined with the file name by one backslash.
std::string join_path_text(std::string_view folder, std::string_view name);

// The registered folder when it holds the application's executable, with the installed version;
// nothing otherwise.
std::optional<InstalledInfo> detect_installation(const StateReads& reads);

// The command line's folder unchanged, else the installed folder, else the default folder.
std::string propose_install_dir(const RunOptions& options, const std::optional<InstalledInfo>& installed,
                                const StateReads& reads);
// Why `propose_install_dir` chose its folder: "switch", "registered" or "default".
std::string_view install_dir_reason(const RunOptions& options, const std::optional<InstalledInfo>& installed);

// Install mode: the stored choices for the reference executable (the installed one, else the one
// in the default folder), else a guess from the installed application's shortcuts, else desktop
// and Start menu without start-up. Uninstall mode: no shortcut. Both take start-minimized from
// the stored setting.
Shortcuts preselect_install_shortcuts(const std::optional<InstalledInfo>& installed, const StateReads& reads);
Shortcuts preselect_uninstall_shortcuts(const StateReads& reads);

// The report of the setup build. `manifest` is the embedded payload's, or null when the payload
// could not be opened: then the report carries the built-in version, size 0 and is not ready. An
// update payload's report names the version it updates and the full setup's address.
SetupState install_state(const RunOptions& options, const Header* manifest, const StateReads& reads);

// The report of the uninstaller build for the installation in `folder`, whose files add up to
// `folder_size` bytes.
SetupState uninstall_state(const RunOptions& options, std::string folder, std::uint64_t folder_size,
                           const StateReads& reads);

}  // namespace qora
