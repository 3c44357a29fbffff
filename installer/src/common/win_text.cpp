/*
 * Routes text through the shared UTF-8 and UTF-16 converters, with the path functions layered on
 * the text ones.
 */
#include "common/win_text.hpp"

#include "common/utf.hpp"

namespace qora {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows text is UTF-16");

std::wstring to_wide(std::string_view utf8) {
  const std::u16string wide = utf8_to_utf16(utf8);
  return std::wstring(wide.begin(), wide.end());
}

std::string to_utf8(std::wstring_view wide) {
  // Reinterprets the units in place without copying, which needs the equal sizes asserted above.
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

std::string path_to_utf8(const WidePath& path) { return to_utf8(path.native()); }

WidePath path_from_utf8(std::string_view utf8) { return WidePath(to_wide(utf8)); }

}  // namespace qora
