#pragma once
// Platform-free path comparison text.
#include <string>
#include <string_view>

namespace qora {

// The path as comparison text: every "/" turned into "\", trailing "\" removed, then lower-cased
// with the full Unicode mapping. Two spellings of one path (separator kind, case, a trailing
// separator) give the same text.
std::string normalized_path_text(std::string_view utf8_path);

}  // namespace qora
