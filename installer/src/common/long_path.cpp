/*
 * Converts paths between their ordinary form and the extended form that Windows accepts beyond
 * MAX_PATH, and measures how much of a path is its root. The work is done on the text by prefix;
 * only the step to an absolute path asks the system. The extended UNC prefix begins with the plain
 * extended one, so it has to be tested first wherever the two are treated differently.
 */
#include "common/long_path.hpp"

#include <windows.h>

#include <string>

namespace qora {

namespace {

constexpr std::wstring_view extended_prefix = L"\\\\?\\";
constexpr std::wstring_view extended_unc_prefix = L"\\\\?\\UNC\\";
constexpr std::wstring_view device_prefix = L"\\\\.\\";

// The end of the component that starts at `from` (the index of its separator, or the text's end).
std::size_t component_end(std::wstring_view text, std::size_t from) {
  const std::size_t end = text.find(L'\\', from);
  return end == std::wstring_view::npos ? text.size() : end;
}

// The root's length when the text continues with "server\share" at `from`.
std::size_t share_root_length(std::wstring_view text, std::size_t from) {
  const std::size_t server_end = component_end(text, from);
  // Without both a server and a share there is no root.
  if (server_end == from || server_end == text.size()) return 0;
  const std::size_t share_end = component_end(text, server_end + 1);
  if (share_end == server_end + 1) return 0;
  // Counts the separator after the share when there is one: \\srv\share\x gives 12, \\srv\share
  // gives 11.
  return share_end == text.size() ? share_end : share_end + 1;
}

bool is_drive(std::wstring_view text, std::size_t at) {
  return text.size() >= at + 2 && text[at + 1] == L':' &&
         ((text[at] >= L'A' && text[at] <= L'Z') || (text[at] >= L'a' && text[at] <= L'z'));
}

}  // namespace

WidePath extended_path(const WidePath& path) {
  const std::wstring& text = path.native();
  // GetFullPathNameW would trim an extended path's names (Wine does): it is taken as it is.
  if (text.empty() || text.starts_with(extended_prefix) || text.starts_with(device_prefix)) return path;
  std::wstring full(text.size() + MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return path;
    // On success the length excludes the terminator; when the buffer is too small it is the size
    // needed, terminator included. Only a smaller value therefore means that the path was written.
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length + 1);
  }
  // Must precede the UNC test, since these prefixes also start with two backslashes; a name such
  // as NUL can resolve to a device path.
  if (full.starts_with(extended_prefix) || full.starts_with(device_prefix)) return WidePath(full);
  // Drops the two leading backslashes, so \\srv\share becomes \\?\UNC\srv\share.
  if (full.starts_with(L"\\\\")) return WidePath(std::wstring(extended_unc_prefix) + full.substr(2));
  if (is_drive(full, 0)) return WidePath(std::wstring(extended_prefix) + full);
  return WidePath(full);
}

WidePath display_path(const WidePath& path) {
  const std::wstring& text = path.native();
  if (text.starts_with(extended_unc_prefix)) return WidePath(L"\\\\" + text.substr(8));
  if (text.starts_with(extended_prefix)) return WidePath(text.substr(4));
  return path;
}

std::size_t path_root_length(std::wstring_view text) {
  if (text.starts_with(extended_unc_prefix)) return share_root_length(text, extended_unc_prefix.size());
  if (text.starts_with(extended_prefix) || text.starts_with(device_prefix)) {
    // The root is the first component after the four-character prefix: \\?\C:\x gives 7.
    const std::size_t end = component_end(text, 4);
    if (end == 4) return 0;
    return end == text.size() ? end : end + 1;
  }
  if (text.starts_with(L"\\\\")) return share_root_length(text, 2);
  // C:\x has a root of 3, while the drive-relative C:x has only 2.
  if (is_drive(text, 0)) return text.size() >= 3 && text[2] == L'\\' ? 3 : 2;
  return 0;
}

}  // namespace qora
