#pragma once
// UTF-8 / UTF-16 conversion for the platform-free code. Invalid input never fails: each invalid
// sequence (a lone surrogate, a malformed or overlong UTF-8 sequence) becomes U+FFFD.
#include <string>
#include <string_view>

namespace qora {

std::string utf16_to_utf8(std::u16string_view text);
std::u16string utf8_to_utf16(std::string_view text);

// Decodes the code point at `pos` and advances `pos`; invalid bytes yield U+FFFD one byte at a time.
char32_t next_code_point(std::string_view text, std::size_t& pos);
// True when the text is well-formed UTF-8 (an encoded U+FFFD counts; an invalid sequence does not).
bool is_valid_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t cp);

}  // namespace qora
