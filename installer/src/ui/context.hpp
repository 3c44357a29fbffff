#pragma once
// The record that the window host builds before the window opens and hands, by reference, to
// every setup command until the window has closed.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "cleanup/leftovers.hpp"
#include "cli/run_options.hpp"
#include "cli/setup_target.hpp"
#include "common/wide_path.hpp"

namespace qora {

// How the last install or uninstall run of a window ended.
// NotApplicable: an update setup found another installation than the version it updates and
// changed nothing.
enum class RunResult { None, Succeeded, Failed, NotApplicable };

// Commands may use one Context from several threads at once. `target` and `options` never change.
// The after-exit lists, the last installed executable and the run-end hook sit each behind a lock
// of its own and are reached only through the functions below, none of which holds two locks.
class Context {
 public:
  // `cleanup` seeds the after-exit lists (the window host puts the web view's data folder there).
  // `spared_process_id` is a process in the installed folder that is not a copy of the
  // application (the installed uninstaller waiting for this one's report).
  Context(SetupTarget target, RunOptions options, UninstallOutcome cleanup = {},
          std::optional<std::uint32_t> spared_process_id = std::nullopt);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const SetupTarget target;
  const RunOptions options;
  // Neither closed by the uninstall command nor listed by the running check.
  const std::optional<std::uint32_t> spared_process_id;
  // True while an install or uninstall run is in progress; commands exchange it with the default
  // (sequentially consistent) ordering.
  std::atomic<bool> busy{false};
  // The last install or uninstall run of this process: Failed from its start until it succeeds
  // (so a run ended by an exception counts as failed). The window's exit code follows from it.
  std::atomic<RunResult> last_run{RunResult::None};

  // What happens each time an install or uninstall run has ended, whatever its outcome (busy is
  // already false then); called on the run's thread. Replacing it waits for a call in progress,
  // so that after `set_run_ended(nullptr)` nothing calls the old one any more.
  void set_run_ended(std::function<void()> run_ended);
  void notify_run_ended();

  // Appends a finished uninstall's lists behind the entries already there, keeping their order,
  // and takes over its install folder when it names one.
  void add_cleanup(const UninstallOutcome& outcome);
  // Moves the after-exit lists out; the Context keeps empty ones.
  UninstallOutcome take_cleanup();

  // The executable that the last successful install of this process placed, if any.
  std::optional<WidePath> last_install() const;
  void set_last_install(WidePath executable);

 private:
  mutable std::mutex cleanup_lock_;
  UninstallOutcome cleanup_;
  mutable std::mutex last_install_lock_;
  std::optional<WidePath> last_install_;
  std::mutex run_ended_lock_;
  std::function<void()> run_ended_;
};

// The exit code of a window run and, when the window alone cannot explain a 1, why, for the log.
struct WindowExit {
  int code = 0;
  std::optional<std::string> reason;
};

// `loop_code`: the code the window's loop ended with. A window whose last run failed ends with 1
// (with 5 when it was an update that did not apply);
// a passive window ends with 0 only after a successful run; a window closed without any run
// otherwise ends with 0; a loop that ended with another code keeps it.
WindowExit window_exit(int loop_code, bool passive, RunResult last_run, bool uninstall);

}  // namespace qora
