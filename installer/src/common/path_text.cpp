/*
 * Builds path comparison keys by text steps alone; even a root loses its separator, "C:/" giving
 * "c:".
 */
#include "common/path_text.hpp"

#include <algorithm>

#include "common/case_map.hpp"

namespace qora {

std::string normalized_path_text(std::string_view utf8_path) {
  std::string text(utf8_path);
  std::ranges::replace(text, '/', '\\');
  while (!text.empty() && text.back() == '\\') text.pop_back();
  return to_lower_full(text);
}

}  // namespace qora
