/*
 * Turns Windows error codes into UTF-8 text and IoError values. Both other functions go through
 * os_error_text, so a code reads the same however it was obtained.
 */
#include "common/os_error.hpp"

#include "common/handles.hpp"
#include "common/win_text.hpp"

namespace qora {

namespace {
struct LocalFreeTraits {
  using type = wchar_t*;
  static wchar_t* invalid() { return nullptr; }
  static void close(wchar_t* p) { ::LocalFree(p); }
};
}  // namespace

std::string os_error_text(DWORD code) {
  UniqueHandle<LocalFreeTraits> buffer;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the pointer
  // argument, hence the cast; LocalFreeTraits releases it.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(buffer.put()), 0, nullptr);
  std::wstring message = length > 0 ? std::wstring(buffer.get(), length) : std::wstring();
  // System messages end in a line break, which would split the text before its suffix.
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ')) {
    message.pop_back();
  }
  if (message.empty()) message = L"Unknown error";
  return to_utf8(message) + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() { return os_error_text(::GetLastError()); }

IoError os_io_error(DWORD code) {
  const IoErrorKind kind = means_gone(code) ? IoErrorKind::NotFound : IoErrorKind::Other;
  return IoError{kind, os_error_text(code)};
}

}  // namespace qora
