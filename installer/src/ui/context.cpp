/*
 * Holds the state that setup commands share and derives a window's exit code from its last run.
 * Uninstall outcomes pile up through add_cleanup until take_cleanup hands them over, while the
 * last installed path is simply replaced. The exit code is computed from plain arguments, without
 * a Context.
 */
#include "ui/context.hpp"

#include <utility>

namespace qora {

Context::Context(SetupTarget target, RunOptions options, UninstallOutcome cleanup,
                 std::optional<std::uint32_t> spared_process_id)
    : target(std::move(target)),
      options(std::move(options)),
      spared_process_id(spared_process_id),
      cleanup_(std::move(cleanup)) {}

void Context::add_cleanup(const UninstallOutcome& outcome) {
  const std::lock_guard lock(cleanup_lock_);
  cleanup_.leftover_paths.insert(cleanup_.leftover_paths.end(), outcome.leftover_paths.begin(),
                                 outcome.leftover_paths.end());
  cleanup_.folders_to_prune.insert(cleanup_.folders_to_prune.end(), outcome.folders_to_prune.begin(),
                                   outcome.folders_to_prune.end());
  if (!outcome.install_folder.empty()) cleanup_.install_folder = outcome.install_folder;
}

UninstallOutcome Context::take_cleanup() {
  const std::lock_guard lock(cleanup_lock_);
  // Taking and emptying happen under one lock, so a concurrent append lands either in the returned
  // lists or in the fresh ones.
  return std::exchange(cleanup_, UninstallOutcome{});
}

std::optional<WidePath> Context::last_install() const {
  const std::lock_guard lock(last_install_lock_);
  return last_install_;
}

void Context::set_last_install(WidePath executable) {
  const std::lock_guard lock(last_install_lock_);
  last_install_ = std::move(executable);
}

void Context::set_run_ended(std::function<void()> run_ended) {
  const std::lock_guard lock(run_ended_lock_);
  run_ended_ = std::move(run_ended);
}

void Context::notify_run_ended() {
  // The hook runs with this lock held, so it must not call set_run_ended or notify_run_ended on
  // the same Context: std::mutex cannot be locked again by its owner.
  const std::lock_guard lock(run_ended_lock_);
  if (run_ended_) run_ended_();
}

WindowExit window_exit(int loop_code, bool passive, RunResult last_run, bool uninstall) {
  if (loop_code != 0) return {loop_code, std::nullopt};
  const std::string run = uninstall ? "uninstall" : "install";
  if (last_run == RunResult::Failed) return {1, "The window was closed after the " + run + " failed."};
  if (last_run == RunResult::NotApplicable) {
    return {5, std::string("The window was closed after the update found that it does not apply.")};
  }
  // Failed and NotApplicable have already returned, so what is caught here is a passive window
  // closed with no run made.
  if (passive && last_run != RunResult::Succeeded) {
    return {1, "The window of the passive run was closed before the " + run + " succeeded."};
  }
  return {0, std::nullopt};
}

}  // namespace qora
