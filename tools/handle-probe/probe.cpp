// qora-handle-probe <handle> <report file>
//
// Writes to the report file the final path of the file that the handle value (decimal) names in
// this process, or "none" when it names no file: a handle the parent made inheritable shows up
// here only when the parent let this child inherit it. Exit codes: 0 reported, 2 bad arguments,
// 3 the report could not be written.
#include <windows.h>

#include <charconv>
#include <cstdint>
#include <string>

#include "common/command_line.hpp"
#include "common/handles.hpp"
#include "common/win_text.hpp"

using namespace qora;

namespace {

std::string named_file(HANDLE handle) {
  std::wstring path(32768, L'\0');
  const DWORD length = ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), 0);
  if (length == 0 || length >= path.size()) return "none";
  path.resize(length);
  return to_utf8(path);
}

}  // namespace

int wmain() {
  const auto args = split_command_line(to_utf8(::GetCommandLineW()));
  if (args.size() != 3) return 2;
  const std::string& text = args[1].text;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return 2;
  const std::string report = named_file(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)));
  FileHandle out(::CreateFileW(to_wide(args[2].text).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  DWORD written = 0;
  if (!out || !::WriteFile(out.get(), report.data(), static_cast<DWORD>(report.size()), &written, nullptr)) return 3;
  return 0;
}
