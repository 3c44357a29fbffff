#pragma once
// The setup window: the pages in a window of their own, their commands, and the after-exit lists.
#include <cstdint>
#include <functional>
#include <optional>

#include "cleanup/leftovers.hpp"
#include "cli/run_options.hpp"
#include "cli/setup_target.hpp"
#include "runlog/run_log.hpp"

namespace qora {

struct WindowOutcome {
  int exit_code = 1;
  UninstallOutcome cleanup;  // the after-exit lists, moved out of the window's shared state
  // No browser at all could show the window (only with `NoWindow::Report`): no box was shown and
  // the caller takes its own road.
  bool no_window = false;
};

// What a window run does when no browser at all can show it (neither an app-window browser nor
// the default browser, or the default browser's page did not come): show the usual error box and
// end with 1, or only report it to the caller.
enum class NoWindow { ShowError, Report };

// Runs the window until it closes, and returns once every command it started has ended. Never
// fails: a window that cannot open shows "Setup could not open its window: " and the reason, and
// gives exit code 1 (see `NoWindow` for the case without any browser). The exit code of a closed
// window follows `window_exit`. `spared_process_id`: the installed uninstaller waiting for this run's report,
// which the commands neither close nor list. The runs and the window's failure go into `log`.
class PageServer;

// For test programs only (the shipped programs never call it): adds commands of their own to
// every window's page server, beside the setup's commands. Call before the window opens.
void set_extra_window_commands(std::function<void(PageServer&)> add);

WindowOutcome run_setup_window(const SetupTarget& target, const RunOptions& options, RunLog& log,
                               std::optional<std::uint32_t> spared_process_id = std::nullopt,
                               NoWindow no_window = NoWindow::ShowError);

}  // namespace qora
