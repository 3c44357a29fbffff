#pragma once
// Test support: an inheritable file handle whose value the stand-in browser looks up in its own
// handle table (it logs the file behind that value, or "none"), and the control start that does
// hand every inheritable handle over. A child that logs the probe's file has inherited it.
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/handles.hpp"
#include "common/win_text.hpp"

namespace qora::testing {

class InheritanceProbe {
 public:
  // Creates `file` behind an inheritable handle and names the handle to stand-ins started later.
  explicit InheritanceProbe(const std::filesystem::path& file) {
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    handle_.reset(::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    std::wstring final_path(32768, L'\0');
    final_path.resize(::GetFinalPathNameByHandleW(handle_.get(), final_path.data(), 32768, 0));
    final_path_ = to_utf8(final_path);
    ::SetEnvironmentVariableW(L"QORA_STANDIN_INHERIT_PROBE",
                              std::to_wstring(reinterpret_cast<std::uintptr_t>(handle_.get())).c_str());
  }
  InheritanceProbe(const InheritanceProbe&) = delete;
  InheritanceProbe& operator=(const InheritanceProbe&) = delete;
  ~InheritanceProbe() { ::SetEnvironmentVariableW(L"QORA_STANDIN_INHERIT_PROBE", nullptr); }

  bool ok() const { return static_cast<bool>(handle_); }
  // What a stand-in that inherited the handle logs.
  const std::string& final_path() const { return final_path_; }
  void close() { handle_.reset(); }

 private:
  FileHandle handle_;
  std::string final_path_;
};

struct ControlChild {
  ProcessHandle process;
  DWORD id = 0;
};

// Starts `program` with `arguments` and plain handle inheritance (every inheritable handle goes
// along); a null process when it cannot be started.
inline ControlChild start_inheriting(const std::filesystem::path& program, const std::wstring& arguments) {
  std::wstring command = L"\"" + program.wstring() + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &info)) {
    return {};
  }
  ThreadHandle thread(info.hThread);
  return {ProcessHandle(info.hProcess), info.dwProcessId};
}

}  // namespace qora::testing
