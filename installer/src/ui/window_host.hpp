#pragma once
// The setup window: the pages in a window of their own, their commands, and the after-exit lists.
#include "cleanup/leftovers.hpp"
#include "cli/run_options.hpp"
#include "cli/setup_target.hpp"

namespace qora {

struct WindowOutcome {
  int exit_code = 1;
  UninstallOutcome cleanup;  // the after-exit lists, moved out of the window's shared state
};

// Runs the window until it closes. Never fails: a window that cannot open shows "Setup could not
// open its window: " and the reason, and gives exit code 1.
WindowOutcome run_setup_window(const SetupTarget& target, const RunOptions& options);

}  // namespace qora
