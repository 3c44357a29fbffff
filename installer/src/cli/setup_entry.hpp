#pragma once
// The process entry of the setup build and its silent run.
#include <cstdint>
#include <span>
#include <string_view>

#include "cli/run_options.hpp"
#include "runlog/run_log.hpp"

namespace qora {

// Parses the command line, takes the guard, and runs silently ("/S") or with the window; returns
// the process exit code.
int run_setup_process(std::string_view raw_command_line, std::span<const std::uint8_t> payload);

// The silent install: folder rule, closing running copies, the runtime bootstrap unless updating,
// the install with the shortcut plan from the switches, and the start of the app with "/R". Logs
// the folder, the stages, the files placed, the copies closed, warnings and failures.
int run_silent_install(const RunOptions& options, std::span<const std::uint8_t> payload, RunLog& log);

}  // namespace qora
