#pragma once
// The two texts that pass between the installed uninstaller and its relaunched copy: the copy's
// command line and the exit-code line it reports back. Platform-free.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/run_options.hpp"

namespace qora {

// The relaunched copy's arguments: "/S", "/P", "/PURGE" as set, "/LOG=" + the log file as given
// (the caller makes it absolute: the copy runs from another folder), "--parent=" + pid, "_?=" +
// folder.
std::vector<std::string> relaunch_arguments(const RunOptions& options, std::uint32_t parent_pid,
                                            std::string_view folder);

// The exit code in the report line ("3\n", " -1 \r\n"), or none when it is not a signed 32-bit
// decimal number.
std::optional<int> parse_exit_code_report(std::string_view line);

}  // namespace qora
