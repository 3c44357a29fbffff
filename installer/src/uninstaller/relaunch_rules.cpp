/*
 * Turns run options into the relaunched copy's argument list and reads the one line that comes
 * back as an exit code, sharing no state between the two.
 */
#include "uninstaller/relaunch_rules.hpp"

#include <charconv>

namespace qora {

std::vector<std::string> relaunch_arguments(const RunOptions& options, std::uint32_t parent_pid,
                                            std::string_view folder) {
  std::vector<std::string> arguments;
  if (options.silent) arguments.emplace_back("/S");
  if (options.passive) arguments.emplace_back("/P");
  if (options.purge) arguments.emplace_back("/PURGE");
  if (options.log_file) arguments.push_back("/LOG=" + *options.log_file);
  arguments.push_back("--parent=" + std::to_string(parent_pid));
  // Stays last, since anything appended after it would be read as part of the folder.
  arguments.push_back("_?=" + std::string(folder));
  return arguments;
}

std::optional<int> parse_exit_code_report(std::string_view line) {
  if (const auto end = line.find('\n'); end != std::string_view::npos) line = line.substr(0, end);
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
  // std::from_chars takes a minus but no plus, so the plus is dropped here; requiring a digit next
  // keeps "+-1" from passing as -1.
  if (!line.empty() && line.front() == '+') {
    line.remove_prefix(1);
    if (line.empty() || line.front() < '0' || line.front() > '9') return std::nullopt;
  }
  if (line.empty()) return std::nullopt;
  int value = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
  // The end check refuses "3x", which parses as 3 and stops at the x.
  if (error != std::errc() || end != line.data() + line.size()) return std::nullopt;
  return value;
}

}  // namespace qora
