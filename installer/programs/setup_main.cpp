// The setup program: installs the payload it carries.
#include <windows.h>

#include "cli/setup_entry.hpp"
#include "common/win_text.hpp"
#include "payload/embedded.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const auto payload = qora::embedded_payload();
  return qora::run_setup_process(qora::to_utf8(::GetCommandLineW()),
                                 payload.value_or(std::span<const std::uint8_t>()));
}
