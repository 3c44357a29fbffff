// Plays a Chromium-family browser for the setup window's tests, under whatever name it is copied:
//  - like a browser, creates the folder given by "--user-data-dir=", writes a profile into it and
//    holds its "lockfile" open without sharing for as long as it runs;
//  - then appends one line to QORA_STANDIN_BROWSER_LOG, fields separated by tabs: its own path,
//    its working folder, the final path of the file behind the handle value named by
//    QORA_STANDIN_INHERIT_PROBE ("none" when no such handle exists in this process), then every
//    argument as the system's command-line parser reads it; the test harness takes the page's
//    address from the "--app=" argument there, or from the bare address that the shell hands to
//    the handler of web addresses (the stand-in then plays the user's default browser);
//  - with QORA_STANDIN_BROWSER_CHILD naming a program (a copy of the stand-in), starts it once
//    without arguments, as a browser starts its helper processes;
//  - with QORA_STANDIN_BROWSER_EXIT set to anything, exits with 0 at once (a browser that crashes
//    or hands the address to another process, or the launcher of the user's default browser);
//  - otherwise runs until the event named by QORA_STANDIN_BROWSER_CLOSE is set (as when the page
//    closes its window), at most two minutes, and exits with 0.
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/handles.hpp"
#include "common/system.hpp"
#include "common/win_text.hpp"

using namespace qora;

namespace {

std::wstring env(const wchar_t* name) { return environment_variable(name).value_or(L""); }

struct LocalFreeDeleter {
  void operator()(wchar_t** p) const { ::LocalFree(p); }
};

std::vector<std::wstring> arguments() {
  int count = 0;
  std::unique_ptr<wchar_t*, LocalFreeDeleter> argv(::CommandLineToArgvW(::GetCommandLineW(), &count));
  std::vector<std::wstring> out;
  for (int i = 1; argv && i < count; ++i) out.emplace_back(argv.get()[i]);
  return out;
}

std::wstring own_path() {
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

std::wstring working_folder() {
  std::wstring path(32768, L'\0');
  path.resize(::GetCurrentDirectoryW(static_cast<DWORD>(path.size()), path.data()));
  return path;
}

std::wstring inherited_probe() {
  const std::wstring value = env(L"QORA_STANDIN_INHERIT_PROBE");
  if (value.empty()) return L"none";
  const auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(value)));
  std::wstring path(32768, L'\0');
  const DWORD n = ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), 0);
  if (n == 0 || n >= path.size()) return L"none";
  path.resize(n);
  return path;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  FileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// The profile a browser makes in a fresh data folder; the lock stays held while it runs.
FileHandle make_profile(const std::vector<std::wstring>& args) {
  const std::wstring_view prefix = L"--user-data-dir=";
  for (const auto& arg : args) {
    if (arg.rfind(prefix, 0) != 0) continue;
    const std::filesystem::path folder = arg.substr(prefix.size());
    std::error_code ignored;
    std::filesystem::create_directories(folder / L"Default" / L"Cache", ignored);
    write_file(folder / L"Local State", "{\"browser\":{}}");
    write_file(folder / L"Default" / L"Preferences", "{}");
    write_file(folder / L"Default" / L"Cache" / L"data_0", std::string(4096, 'c'));
    return FileHandle(::CreateFileW((folder / L"lockfile").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  return FileHandle();
}

void log_line(const std::wstring& line) {
  const std::wstring path = env(L"QORA_STANDIN_BROWSER_LOG");
  if (path.empty()) return;
  FileHandle file(::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  const std::string text = to_utf8(line) + "\n";
  DWORD written = 0;
  ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const auto args = arguments();
  const FileHandle lock = make_profile(args);
  std::wstring line = own_path() + L"\t" + working_folder() + L"\t" + inherited_probe();
  for (const auto& arg : args) line += L"\t" + arg;
  log_line(line);
  if (const std::wstring child = env(L"QORA_STANDIN_BROWSER_CHILD"); !child.empty()) {
    // The child inherits the environment: without this it would start a child of its own.
    ::SetEnvironmentVariableW(L"QORA_STANDIN_BROWSER_CHILD", nullptr);
    std::wstring command = L"\"" + child + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (::CreateProcessW(child.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
      ::CloseHandle(info.hThread);
      ::CloseHandle(info.hProcess);
    }
  }
  if (!env(L"QORA_STANDIN_BROWSER_EXIT").empty()) return 0;

  const std::wstring close_name = env(L"QORA_STANDIN_BROWSER_CLOSE");
  EventHandle close_event(close_name.empty() ? nullptr : ::OpenEventW(SYNCHRONIZE, FALSE, close_name.c_str()));
  if (close_event) {
    ::WaitForSingleObject(close_event.get(), 120000);
  } else {
    ::Sleep(120000);
  }
  return 0;
}
