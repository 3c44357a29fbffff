/*
 * Lower-cases UTF-8 one code point at a time: ASCII by arithmetic, the rest through a sorted
 * table, with unlisted code points kept.
 */
#include "common/case_map.hpp"

#include <algorithm>
#include <iterator>

#include "common/utf.hpp"

namespace qora {

namespace {

struct LowerMapping {
  char32_t from;
  char32_t first;
  char32_t second;
};

constexpr LowerMapping lower_table[] = {
#include "common/lower_table.inc"
};

// The binary search below needs this order, so an unsorted table stops the build.
static_assert(std::ranges::is_sorted(lower_table, {}, &LowerMapping::from));

}  // namespace

std::string to_lower_full(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) {
    const char32_t cp = next_code_point(utf8, pos);
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
      continue;
    }
    const auto it = std::ranges::lower_bound(lower_table, cp, {}, &LowerMapping::from);
    if (it != std::end(lower_table) && it->from == cp) {
      append_utf8(out, it->first);
      // Zero means a one-character result; "İ" needs both, "i" and then a combining dot.
      if (it->second != 0) append_utf8(out, it->second);
    } else {
      append_utf8(out, cp);
    }
  }
  return out;
}

}  // namespace qora
