#pragma once
// The process entry of the uninstaller build. The installed copy finds the installation, copies
// itself to a private temporary folder and relaunches from there, so that the installed
// "uninstall.exe" can be removed; the relaunched copy does the work and reports its exit code back
// through a pipe.
#include <cstdint>
#include <optional>
#include <string_view>

#include "cli/run_options.hpp"
#include "common/wide_path.hpp"
#include "runlog/run_log.hpp"
#include "ui/window_host.hpp"

namespace qora {

// Parses the command line and takes the installed-copy or relaunched-copy road; returns the
// process exit code.
int run_uninstaller_process(std::string_view raw_command_line);

// The work itself: windowless with "/S", else the window (or, without the web runtime or without
// any browser that can show the window, a question and the windowless uninstall). `spared_process_id` is a process that running-copy closing must
// leave alone (the installed copy waiting for this one's report). The windowless uninstall logs its
// stages, the files removed, the copies closed and its failure.
WindowOutcome run_uninstaller(const WidePath& folder, const RunOptions& options, RunLog& log,
                              std::optional<std::uint32_t> spared_process_id = std::nullopt);

}  // namespace qora
