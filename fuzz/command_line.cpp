// The command-line reader over arbitrary raw lines. The split tells where each argument stands in
// the line, and quoting an argument gives it back unchanged. The raw
// reading takes the same switches as the reading of the split arguments, differing at most in the
// folder's text. Re-decoding is stable: the line with which the uninstaller relaunches itself
// gives the relaunched copy the same switches, parent and folder.
#include <string>
#include <vector>

#include "cli/run_options.hpp"
#include "common/command_line.hpp"
#include "fuzz_check.hpp"
#include "uninstaller/relaunch_rules.hpp"

using qora::fuzz::require;

namespace {

bool all_blanks(std::string_view text) { return text.find_first_not_of(" \t") == std::string_view::npos; }

void check_split(std::string_view raw, const std::vector<qora::CommandArgument>& split) {
  require(!split.empty() && split[0].begin == 0 && split[0].end <= raw.size(), "a line starts with its program name");
  for (std::size_t k = 1; k < split.size(); ++k) {
    const qora::CommandArgument& arg = split[k];
    // The program name may end at its closing quote with the first argument right after it.
    require((k == 1 ? split[0].end <= arg.begin : split[k - 1].end < arg.begin) && arg.begin < arg.end &&
                arg.end <= raw.size(),
            "arguments stand one after the other inside the line");
    require(all_blanks(raw.substr(split[k - 1].end, arg.begin - split[k - 1].end)), "only blanks separate arguments");
    const auto alone = qora::split_command_line("p " + std::string(raw.substr(arg.begin, arg.end - arg.begin)));
    require(alone.size() == 2 && alone[1].text == arg.text, "an argument's own raw text splits into it");
  }
  require(all_blanks(raw.substr(split.back().end)), "only blanks follow the last argument");
}

// A folder as the installed uninstaller can hold it: a path text, so without double quotes,
// control characters or blanks at either end.
bool is_folder_text(std::string_view folder) {
  if (folder.empty() || folder.front() == ' ' || folder.back() == ' ') return false;
  for (const char c : folder) {
    if (c == '"' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw = qora::fuzz::as_text(data, size);
  const auto split = qora::split_command_line(raw);
  check_split(raw, split);

  std::vector<std::string> arguments;
  for (std::size_t k = 1; k < split.size(); ++k) arguments.push_back(split[k].text);
  const auto requoted = qora::split_command_line("setup.exe " + qora::join_command_arguments(arguments));
  require(requoted.size() == split.size(), "quoted arguments split into as many");
  for (std::size_t k = 1; k < split.size(); ++k) {
    require(requoted[k].text == split[k].text, "a quoted argument splits back unchanged");
  }

  const qora::RunOptions options = qora::parse_command_line(raw);
  qora::RunOptions from_split = qora::parse_run_options(arguments);
  require(from_split.dir_override.has_value() == options.dir_override.has_value() &&
              from_split.installed_dir.has_value() == options.installed_dir.has_value(),
          "the raw reading finds a folder exactly when the split reading does");
  from_split.dir_override = options.dir_override;
  from_split.installed_dir = options.installed_dir;
  require(from_split == options, "the raw reading takes the same switches as the split reading");

  const std::optional<std::string>& folder = options.installed_dir ? options.installed_dir : options.dir_override;
  if (folder && is_folder_text(*folder)) {
    const std::uint32_t parent = options.parent_pid.value_or(4242);
    const auto relaunch = qora::relaunch_arguments(options, parent, *folder);
    const qora::RunOptions relaunched =
        qora::parse_command_line("\"C:\\Temp\\uninstall.exe\" " + qora::join_command_arguments(relaunch));
    qora::RunOptions expected;
    expected.silent = options.silent;
    expected.passive = options.passive;
    expected.purge = options.purge;
    expected.log_file = options.log_file;
    expected.parent_pid = parent;
    expected.installed_dir = *folder;
    require(relaunched == expected, "the relaunched copy reads the switches, parent and folder it was given");
  }
  return 0;
}
