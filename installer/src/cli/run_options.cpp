/*
 * Turns command-line arguments into RunOptions. Both public functions feed one parser and differ
 * only in how they rebuild a folder that runs to the end of the line: from separate arguments, or
 * from the raw text with its blanks intact. Unknown arguments are ignored.
 */
#include "cli/run_options.hpp"

#include <array>
#include <limits>
#include <utility>

#include "common/command_line.hpp"

namespace qora {

namespace {

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

// Blanks are stripped before quotes, so blanks just inside the quotes stay part of the folder.
// Text with nothing left gives no value, never an empty string.
std::optional<std::string> trimmed_folder_text(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

namespace {

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is:
    // 4294967295 is accepted, 4294967296 gives no value.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

struct FlagSwitch {
  std::string_view name;
  bool RunOptions::*field;
};

// Names must be in upper case, since they are compared with the upper-cased argument.
constexpr std::array<FlagSwitch, 10> flag_switches{{
    {"/S", &RunOptions::silent},
    {"--SILENT", &RunOptions::silent},
    {"/P", &RunOptions::passive},
    {"--PASSIVE", &RunOptions::passive},
    {"/R", &RunOptions::relaunch},
    {"/NS", &RunOptions::no_shortcuts},
    {"/LIVE", &RunOptions::live},
    {"/PURGE", &RunOptions::purge},
    {"/UPDATE", &RunOptions::update},
    {"/VERIFY", &RunOptions::verify},
}};

// `folder_rest(i)` gives the text of argument i after its first three characters together with
// everything that follows it on the command line.
template <class FolderRest>
RunOptions parse(std::span<const std::string> arguments, FolderRest folder_rest) {
  RunOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // Used for matching only; values are cut from the original argument, so a path keeps its case.
    // The length is unchanged, so the prefix offsets hold for both.
    const std::string upper = ascii_upper(arguments[i]);
    if (upper.starts_with("/D=")) {
      options.dir_override = trimmed_folder_text(folder_rest(i));
      options.installed_dir.reset();
      // The folder takes the rest of the line, so switches must come before it: "/D=C:\My App /S"
      // means the folder "C:\My App /S", and silent stays unset.
      break;
    }
    if (upper.starts_with("_?=")) {
      options.installed_dir = trimmed_folder_text(folder_rest(i));
      options.dir_override.reset();
      break;
    }
    if (upper.starts_with("/LOG=")) {
      options.log_file = trimmed_folder_text(std::string_view(arguments[i]).substr(5));
      continue;
    }
    if (upper.starts_with("--PARENT=")) {
      // The last one wins, and an unreadable number clears an earlier value.
      options.parent_pid = parse_pid(std::string_view(arguments[i]).substr(9));
      continue;
    }
    for (const auto& flag : flag_switches) {
      if (upper == flag.name) options.*flag.field = true;
    }
  }
  return options;
}

}  // namespace

RunOptions parse_run_options(std::span<const std::string> arguments) {
  return parse(arguments, [&](std::size_t i) {
    std::string rest = arguments[i].substr(3);
    // The original spacing is not known here, so one blank stands between arguments.
    for (std::size_t k = i + 1; k < arguments.size(); ++k) rest += " " + arguments[k];
    return rest;
  });
}

RunOptions parse_command_line(std::string_view raw_command_line) {
  std::vector<CommandArgument> split = split_command_line(raw_command_line);
  std::vector<std::string> arguments;
  for (std::size_t k = 1; k < split.size(); ++k) arguments.push_back(split[k].text);
  return parse(arguments, [&](std::size_t i) {
    // Each later argument comes with the blanks that stand before it in the raw line.
    std::string rest = split[i + 1].text.substr(3);
    for (std::size_t k = i + 2; k < split.size(); ++k) {
      rest += raw_command_line.substr(split[k - 1].end, split[k].begin - split[k - 1].end);
      rest += split[k].text;
    }
    return rest;
  });
}

}  // namespace qora
