// The uninstaller: the same program without a payload, installed as "uninstall.exe".
#include <windows.h>

#include "common/win_text.hpp"
#include "uninstaller/uninstaller_entry.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  return qora::run_uninstaller_process(qora::to_utf8(::GetCommandLineW()));
}
