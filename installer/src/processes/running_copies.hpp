#pragma once
// Finding and closing the programs that run from a folder, and waiting for a launched program's
// window. All operations block the calling thread and keep no state between calls.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/error.hpp"
#include "common/retry.hpp"
#include "common/wide_path.hpp"

namespace qora {

// A process whose executable lies in the folder: its image as the system reports it, and its id.
struct RunningCopy {
  WidePath image;
  std::uint32_t process_id = 0;
};

// Every process (except this one) whose executable lies in `folder` or below it, in snapshot
// order. Never fails: what cannot be inspected is left out. The folder is resolved to its final
// path when it exists; case, slash direction and trailing separators do not matter.
std::vector<RunningCopy> find_running_copies(const WidePath& folder);

// Time and the terminate step, reachable from tests.
struct CloseSeams {
  Sleep sleep = real_sleep;
  MonotonicClock now = real_monotonic_now;
  // Ends one process opened with SYNCHRONIZE and PROCESS_TERMINATE.
  std::function<void(HANDLE process)> terminate = [](HANDLE process) { ::TerminateProcess(process, 1); };
  // Processes in the folder that are not copies of the application and must be left alone (the
  // installed uninstaller waiting for its relaunched copy).
  std::vector<std::uint32_t> spared_process_ids;
};

// Waits up to `grace` for the copies to end by themselves, asks the rest to quit (the quit event,
// then WM_CLOSE to each of their windows), waits up to 8 s for all of them together, terminates
// the survivors with exit code 1, and fails with "These programs would not close: ..." only when
// copies are still running after that.
Result<void> close_running_copies(const WidePath& folder, std::chrono::nanoseconds grace,
                                  const CloseSeams& seams = {});

// True when the process has a visible top-level window now.
bool has_visible_window(std::uint32_t process_id);

// True when the process shows a visible top-level window within 12 s; false when it cannot be
// opened, ends, or shows none in time.
bool wait_for_window(std::uint32_t process_id, const MonotonicClock& now = real_monotonic_now);

}  // namespace qora
