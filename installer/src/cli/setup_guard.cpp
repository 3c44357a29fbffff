#include "cli/setup_guard.hpp"

#include "common/product.hpp"
#include "common/system.hpp"
#include "common/win_text.hpp"

namespace qora {

std::wstring setup_mutex_name() { return L"Local\\" + to_wide(product::long_name) + L".Setup"; }

GuardOutcome acquire_setup_guard(bool silent) {
  MutexHandle mutex(::CreateMutexW(nullptr, TRUE, setup_mutex_name().c_str()));
  const DWORD error = ::GetLastError();
  // Access denied means another setup of this session created the mutex with rights this one
  // lacks (an elevated one, say): it is running, so this is no reason to go on unguarded.
  const bool taken = (mutex && error == ERROR_ALREADY_EXISTS) || (!mutex && error == ERROR_ACCESS_DENIED);
  if (taken) {
    mutex.reset();
    warn_already_running(silent);
    return AlreadyRunning{};
  }
  if (!mutex) return NoGuard{};
  return SetupGuard(std::move(mutex));
}

bool setup_guard_held() {
  MutexHandle mutex(::OpenMutexW(SYNCHRONIZE, FALSE, setup_mutex_name().c_str()));
  // Access denied: it exists, made by a setup with rights this one lacks.
  return mutex || ::GetLastError() == ERROR_ACCESS_DENIED;
}

void warn_already_running(bool silent) {
  if (!silent) show_message(std::string(already_running_text), false);
}

}  // namespace qora
