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
  return std::exchange(cleanup_, UninstallOutcome{});
}

std::optional<std::filesystem::path> Context::last_install() const {
  const std::lock_guard lock(last_install_lock_);
  return last_install_;
}

void Context::set_last_install(std::filesystem::path executable) {
  const std::lock_guard lock(last_install_lock_);
  last_install_ = std::move(executable);
}

}  // namespace qora
