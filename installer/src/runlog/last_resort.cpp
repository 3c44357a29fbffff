#include "runlog/last_resort.hpp"

#include <windows.h>

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <exception>

#include "common/system.hpp"
#include "common/unexpected_failure.hpp"

namespace qora {
namespace {

std::atomic<RunLog*> current_log{nullptr};
std::atomic<bool> current_silent{true};
std::atomic<bool> ending{false};

[[noreturn]] void end_with_failure() noexcept {
  if (ending.exchange(true)) {
    // Another thread is already ending the process; it must not be overtaken by a second box.
    for (;;) ::Sleep(INFINITE);
  }
  const std::string text = unexpected_failure_text(std::current_exception());
  if (RunLog* log = current_log.load()) {
    try {
      LogFields failure;
      failure["text"] = text;
      if (log->try_write("failure", std::move(failure))) {
        LogFields exit;
        exit["code"] = 1;
        (void)log->try_write("exit", std::move(exit));
      }
    } catch (...) {
    }
  }
  if (!current_silent.load()) {
    try {
      show_message(text.empty() ? std::string("Setup stopped on an unexpected error.") : text, true);
    } catch (...) {
    }
  }
  // Not ExitProcess: other threads may hold the locks that the process's detach would need.
  ::TerminateProcess(::GetCurrentProcess(), 1);
  for (;;) ::Sleep(INFINITE);
}

}  // namespace

LastResort::LastResort(RunLog& log, bool silent) {
  current_silent.store(silent);
  current_log.store(&log);
  std::set_terminate(end_with_failure);
}

LastResort::~LastResort() { current_log.store(nullptr); }

}  // namespace qora

// The handler the runtime starts with, until LastResort replaces it. The runtime's own writes the
// exception's demangled type to a console that these windowed programs do not have, and brings the
// whole symbol demangler into every program for it (some 45 KB). This one ends the process the
// same way, without the text nobody could read.
void __gnu_cxx::__verbose_terminate_handler() { std::abort(); }
