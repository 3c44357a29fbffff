#pragma once
// The single-instance guard: a named mutex per logon that keeps two setups of one user apart.
#include <string>
#include <string_view>
#include <variant>

#include "common/handles.hpp"

namespace qora {

// Holds the mutex until destroyed (or until the process ends).
class SetupGuard {
 public:
  explicit SetupGuard(MutexHandle mutex) : mutex_(std::move(mutex)) {}

 private:
  MutexHandle mutex_;
};

struct NoGuard {};          // the mutex could not be created at all; the run goes on unguarded
struct AlreadyRunning {};   // another setup holds it; the caller ends with exit code 3

using GuardOutcome = std::variant<SetupGuard, NoGuard, AlreadyRunning>;

// The mutex name: "Local\" + long product name + ".Setup".
std::wstring setup_mutex_name();

// Creates the mutex (initially owned). When another setup holds it, warns as
// `warn_already_running` does, and reports AlreadyRunning.
GuardOutcome acquire_setup_guard(bool silent);

// True when another setup or uninstaller of this logon holds the guard now. Looks without taking
// it, so that a run that only reads never keeps a setup from starting.
bool setup_guard_held();

inline constexpr std::string_view already_running_text = "Setup is already running.";

// Shows `already_running_text` as a warning unless `silent`; returns when it is closed.
void warn_already_running(bool silent);

}  // namespace qora
