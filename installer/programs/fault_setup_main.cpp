// A test program, never shipped: the setup program's own entry, without a payload, whose window
// has one more command, "test_throw". It throws on the command's worker thread where nothing can
// catch it (through a function that may not throw), as an allocation failure outside the engines
// would, so that a test sees how the process ends. The shipped setup has no such command.
#include <windows.h>

#include <stdexcept>

#include "cli/setup_entry.hpp"
#include "common/win_text.hpp"
#include "ui/window_host.hpp"
#include "webview/page_server.hpp"

namespace {

[[noreturn]] void throw_test_fault() { throw std::runtime_error("a test fault on a worker thread"); }

void must_not_throw() noexcept { throw_test_fault(); }

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  qora::set_extra_window_commands([](qora::PageServer& server) {
    server.add_command("test_throw", qora::CommandThread::Pool, [](qora::CommandCall&) -> qora::CommandReply {
      must_not_throw();
      return std::string("null");
    });
  });
  return qora::run_setup_process(qora::to_utf8(::GetCommandLineW()), {});
}
