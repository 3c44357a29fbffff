// A stand-in for the application, for tests and the demo. It quits when the quit event
// "Local\Velmora-Quit" is signalled or its window is closed, unless told otherwise:
//   --ignore-quit     keep running when the quit event is signalled
//   --ignore-close    keep the window open on WM_CLOSE
//   --no-window       make no window at all
//   --hidden-window   make only a hidden top-level window
//   --exit-now        end at once with exit code 0
//   --hold <file>     keep <file> open without sharing while running (a file another program holds)
// Other arguments (such as "--autostart") are ignored.
#include <windows.h>

#include <shellapi.h>

#include <string_view>

#include "common/handles.hpp"

namespace {

bool ignore_close = false;

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CLOSE:
      if (!ignore_close) ::DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  bool ignore_quit = false, no_window = false, hidden_window = false;
  qora::FileHandle held;
  int count = 0;
  if (wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
    for (int i = 1; i < count; ++i) {
      const std::wstring_view argument = arguments[i];
      if (argument == L"--exit-now") return 0;
      if (argument == L"--ignore-quit") ignore_quit = true;
      if (argument == L"--ignore-close") ignore_close = true;
      if (argument == L"--no-window") no_window = true;
      if (argument == L"--hidden-window") hidden_window = true;
      if (argument == L"--hold" && i + 1 < count) {
        held.reset(::CreateFileW(arguments[++i], GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!held) return 1;
      }
    }
    ::LocalFree(arguments);
  }

  // Manual reset: once signalled, every running copy sees it.
  qora::EventHandle quit(::CreateEventW(nullptr, TRUE, FALSE, L"Local\\Velmora-Quit"));
  HANDLE quit_handle = quit.get();

  if (!no_window) {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = instance;
    window_class.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = L"QoraStandInWindow";
    ::RegisterClassW(&window_class);
    HWND window = ::CreateWindowExW(0, window_class.lpszClassName, L"QORA", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                    CW_USEDEFAULT, 360, 200, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) return 1;
    if (!hidden_window) ::ShowWindow(window, SW_SHOWNORMAL);
  }

  const bool watch_quit = quit && !ignore_quit;
  for (;;) {
    const DWORD woken = ::MsgWaitForMultipleObjects(watch_quit ? 1 : 0, &quit_handle, FALSE, INFINITE, QS_ALLINPUT);
    if (watch_quit && woken == WAIT_OBJECT_0) break;
    MSG message;
    bool ended = false;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        ended = true;
        break;
      }
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    if (ended) break;
  }
  return 0;
}
