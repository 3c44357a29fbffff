/*
 * Turns a check of the installed files into log records and an exit code, passing through a chain
 * of early exits that each log their reason first.
 */
#include "cli/verify_entry.hpp"

#include "cli/exit_codes.hpp"
#include "cli/setup_guard.hpp"
#include "common/product.hpp"
#include "common/win_text.hpp"
#include "ui/install_folders.hpp"

namespace qora {

namespace {

int code(ExitCode c) { return static_cast<int>(c); }

}  // namespace

int run_verification(const std::optional<WidePath>& folder, RunLog& log, const VerifySeams& seams) {
  const std::string not_installed = std::string(product::short_name) + " is not installed";
  if (!folder) {
    log.failure(not_installed + ".");
    return code(ExitCode::failure);
  }
  // Must follow the test for an empty `folder`, since dereferencing an empty optional is
  // undefined.
  if (!holds_installation(*folder)) {
    log.failure(not_installed + " in " + path_to_utf8(*folder) + ".");
    return code(ExitCode::failure);
  }
  if (setup_guard_held()) {
    log.failure(already_running_text);
    return code(ExitCode::already_running);
  }
  auto verified = verify_installation(*folder, seams);
  if (!verified) {
    log.failure(verified.error());
    return code(ExitCode::failure);
  }
  log_verification(log.writer(), *verified);
  // Damage is a finding, not a failed check: it is logged as a result and differs only in the exit
  // code.
  return code(summarize(*verified).damaged == 0 ? ExitCode::success : ExitCode::damaged);
}

}  // namespace qora
