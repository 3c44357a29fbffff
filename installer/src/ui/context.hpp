#pragma once
// The record that the window host builds before the window opens and hands, by reference, to
// every setup command until the window has closed.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "cleanup/leftovers.hpp"
#include "cli/run_options.hpp"
#include "cli/setup_target.hpp"

namespace qora {

// Commands may use one Context from several threads at once. `target` and `options` never change.
// The after-exit lists and the last installed executable sit each behind a lock of its own and are
// reached only through the functions below, none of which holds both locks.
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
  // True when the last install or uninstall run of this process failed (also by an exception);
  // a passive window then ends with exit code 1 instead of 0.
  std::atomic<bool> last_run_failed{false};

  // Appends a finished uninstall's lists behind the entries already there, keeping their order,
  // and takes over its install folder when it names one.
  void add_cleanup(const UninstallOutcome& outcome);
  // Moves the after-exit lists out; the Context keeps empty ones.
  UninstallOutcome take_cleanup();

  // The executable that the last successful install of this process placed, if any.
  std::optional<std::filesystem::path> last_install() const;
  void set_last_install(std::filesystem::path executable);

 private:
  mutable std::mutex cleanup_lock_;
  UninstallOutcome cleanup_;
  mutable std::mutex last_install_lock_;
  std::optional<std::filesystem::path> last_install_;
};

}  // namespace qora
