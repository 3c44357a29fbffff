#include "ui/window_host.hpp"

#include "common/system.hpp"

namespace qora {

// This build has no window layer yet: the window road ends through the window's own failure path,
// so that a user who starts the setup without "/S" learns why nothing opens.
WindowOutcome run_setup_window(const SetupTarget&, const RunOptions&) {
  show_message("Setup could not open its window: this build of the setup has no window yet; run it with /S.", true);
  return WindowOutcome{1, {}};
}

}  // namespace qora
