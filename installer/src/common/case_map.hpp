#pragma once
#include <string>
#include <string_view>

namespace qora {

// The text lower-cased with the full Unicode mapping (not only ASCII; "İ" becomes "i̇").
// Invalid UTF-8 is replaced by U+FFFD first.
std::string to_lower_full(std::string_view utf8);

}  // namespace qora
