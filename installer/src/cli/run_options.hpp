#pragma once
// The command line read into one record. Platform-free: takes text, returns values.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qora {

// Filled once from the command line and read-only afterwards. Folder texts are UTF-8.
struct RunOptions {
  std::optional<std::string> dir_override;   // "/D=": install folder chosen by the caller
  std::optional<std::string> installed_dir;  // "_?=": folder of the installation to remove
  std::optional<std::uint32_t> parent_pid;   // "--PARENT=": the installed uninstaller copy's pid
  std::optional<std::string> log_file;       // "/LOG=": the file that the run's log is appended to
  bool silent = false;                       // "/S", "--SILENT"
  bool passive = false;                      // "/P", "--PASSIVE"
  bool update = false;                       // "/UPDATE"
  bool relaunch = false;                     // "/R"
  bool live = false;                         // "/LIVE"
  bool no_shortcuts = false;                 // "/NS"
  bool purge = false;                        // "/PURGE"
  bool verify = false;                       // "/VERIFY": check the installed files, change nothing

  friend bool operator==(const RunOptions&, const RunOptions&) = default;
};

// A folder text as typed or stored: blanks trimmed at both ends, then double quotes removed at
// both ends; empty means none.
std::optional<std::string> trimmed_folder_text(std::string_view text);

// Reads already split arguments (without the program name). Never fails; arguments that match no
// switch are ignored. "/LOG=" takes its own argument only (quotes let it hold blanks), trimmed like
// a folder. After "/D=" or "_?=" the rest of the arguments, joined by one blank, form
// the folder and parsing stops.
RunOptions parse_run_options(std::span<const std::string> arguments);

// Reads a whole raw command line (program name first), split by the Windows rules. The folder
// after "/D=" or "_?=" joins the unquoted arguments with the blanks that stand between them in the
// raw line, so that runs of blanks inside it stay exactly as typed.
RunOptions parse_command_line(std::string_view raw_command_line);

}  // namespace qora
