#pragma once
// Conversions between the program's UTF-8 text and Windows' UTF-16 text and paths.
#include <string>
#include <string_view>

#include "common/wide_path.hpp"

namespace qora {

std::wstring to_wide(std::string_view utf8);
// Invalid UTF-16 (a lone surrogate) becomes U+FFFD.
std::string to_utf8(std::wstring_view wide);
std::string path_to_utf8(const WidePath& path);
WidePath path_from_utf8(std::string_view utf8);

}  // namespace qora
