// The registry value codec over arbitrary data of any type (the first byte picks the type). A
// number decodes exactly from four bytes of the two number types and encodes back to the same
// bytes; text decodes only from the three text types, is valid UTF-8, has no NUL left at its end
// (nor any at all in a multi-string), and is a fixed point: encoded and decoded again it stays the
// same.
#include <cstdint>
#include <string>
#include <vector>

#include "common/utf.hpp"
#include "fuzz_check.hpp"
#include "registry/value_codec.hpp"

using qora::fuzz::require;
using qora::RegType;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto type = static_cast<RegType>(data[0] % 13);
  const std::vector<std::uint8_t> bytes(data + 1, data + size);

  const auto number = qora::decode_dword_data(type, bytes);
  const bool number_type = type == RegType::Dword || type == RegType::DwordBigEndian;
  require(number.has_value() == (number_type && bytes.size() == 4), "a number is read from four bytes of a number type");
  if (number) {
    std::vector<std::uint8_t> encoded = qora::encode_dword_data(*number);
    if (type == RegType::DwordBigEndian) encoded = {encoded[3], encoded[2], encoded[1], encoded[0]};
    require(encoded == bytes, "a number encodes back to its bytes");
  }

  const auto text = qora::decode_string_data(type, bytes);
  const bool text_type = type == RegType::String || type == RegType::ExpandString || type == RegType::MultiString;
  require(text.has_value() == text_type, "text is read from the text types only");
  if (!text) return 0;
  require(qora::utf16_to_utf8(qora::utf8_to_utf16(*text)) == *text, "decoded text is valid UTF-8");
  require(text->empty() || text->back() != '\0', "decoded text has no NUL at its end");
  if (type == RegType::MultiString) require(text->find('\0') == std::string::npos, "a multi-string keeps no NUL");
  const auto again = qora::decode_string_data(RegType::String, qora::encode_string_data(qora::utf8_to_utf16(*text)));
  require(again == text, "decoded text encodes and decodes to itself");
  return 0;
}
