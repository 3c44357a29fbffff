#pragma once
// Test helper: copies of the stand-in application started from a chosen place. Tests that use it
// take the CTest lock "quit_event" (every copy shares the named quit event) and define
// QORA_STANDIN_APP as the built stand-in's host path.
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/handles.hpp"
#include "common/win_text.hpp"

namespace qora::testing {

// The built stand-in application, reached through Wine's drive for the host's root.
inline std::filesystem::path standin_app() {
  std::wstring path = L"Z:" + to_wide(QORA_STANDIN_APP);
  std::replace(path.begin(), path.end(), L'/', L'\\');
  return path;
}

// A copy of the stand-in placed at `image` and started with `switches`; ended by the test when it
// is still running at the end.
class StandIn {
 public:
  StandIn(const std::filesystem::path& image, const std::wstring& switches) {
    std::filesystem::create_directories(image.parent_path());
    if (!std::filesystem::exists(image)) std::filesystem::copy_file(standin_app(), image);
    std::wstring command = L"\"" + image.wstring() + L"\" " + switches;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(image.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          image.parent_path().c_str(), &startup, &info)) {
      ADD_FAILURE() << "cannot start " << image.string();
      return;
    }
    process_.reset(info.hProcess);
    ThreadHandle thread(info.hThread);
    id_ = info.dwProcessId;
    ::WaitForInputIdle(process_.get(), 5000);
    // Ready once the quit event exists and, unless it makes none, its window does: a WM_CLOSE
    // posted earlier would find no window.
    const bool makes_window = switches.find(L"--no-window") == std::wstring::npos &&
                              switches.find(L"--exit-now") == std::wstring::npos;
    for (int i = 0; i < 250; ++i) {
      EventHandle event(::OpenEventW(SYNCHRONIZE, FALSE, L"Local\\Velmora-Quit"));
      if (event && (!makes_window || has_window())) break;
      ::Sleep(20);
    }
  }
  ~StandIn() {
    if (process_ && running()) {
      ::TerminateProcess(process_.get(), 99);
      ::WaitForSingleObject(process_.get(), 5000);
    }
  }
  DWORD id() const { return id_; }
  bool has_window() const {
    struct Search {
      DWORD id;
      bool found = false;
    } search{id_};
    ::EnumWindows(
        [](HWND window, LPARAM context) -> BOOL {
          auto& s = *reinterpret_cast<Search*>(context);
          DWORD owner = 0;
          ::GetWindowThreadProcessId(window, &owner);
          if (owner == s.id) s.found = true;
          return !s.found;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
  }
  bool running() const { return ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }
  // The exit code once the process has ended (waits up to 5 s).
  DWORD exit_code() const {
    ::WaitForSingleObject(process_.get(), 5000);
    DWORD code = STILL_ACTIVE;
    ::GetExitCodeProcess(process_.get(), &code);
    return code;
  }
  void end(UINT code) {
    ::TerminateProcess(process_.get(), code);
    ::WaitForSingleObject(process_.get(), 5000);
  }

 private:
  ProcessHandle process_;
  DWORD id_ = 0;
};

}  // namespace qora::testing
