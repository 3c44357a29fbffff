#pragma once
// The after-exit clean-up: what an uninstall could not remove while the program ran.
#include <vector>

#include "common/retry.hpp"
#include "common/wide_path.hpp"

namespace qora {

struct UninstallOutcome {
  // Paths left in place: the running executable when it was listed, data folders that failed.
  std::vector<WidePath> leftover_paths;
  // Folders to remove only if they are empty.
  std::vector<WidePath> folders_to_prune;
  // The folder whose files the uninstall removed (empty when none): a leftover below it is deleted
  // only while no link or junction lies on the way to it, as during the run.
  WidePath install_folder;
};

struct CleanupSeams {
  Sleep sleep = real_sleep;
  MonotonicClock now = real_monotonic_now;
};

// The path of this program's executable, or an empty path when it cannot be determined.
WidePath running_executable_path();

// Deletes the copies that earlier uninstalls left in the temporary folder: each real folder
// "QORA-uninstall-*" whose "uninstall.exe" is gone or can be deleted (a copy still running keeps
// its folder). A link of that name is not a copy and is left alone.
void remove_earlier_uninstaller_copies(const WidePath& temp);

// Keeps deleting the leftovers (never the running executable, never through a link below the
// install folder) and pruning the empty folders, every 250 ms, until nothing is left or 15 seconds
// have passed on the monotonic clock.
void clean_up_leftovers(UninstallOutcome outcome, const CleanupSeams& seams = {});

}  // namespace qora
