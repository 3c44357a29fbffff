/*
 * Converts between registry value bytes and C++ numbers or text. The byte order is spelled out
 * with shifts, so the result does not depend on the machine's own order. The decoders answer an
 * unsuitable type or number length with nullopt instead of failing.
 */
#include "registry/value_codec.hpp"

#include "common/utf.hpp"

namespace qora {

std::vector<std::uint8_t> encode_string_data(std::u16string_view text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve((text.size() + 1) * 2);
  // The low byte goes first: U+20AC is stored as AC 20.
  for (char16_t unit : text) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  // The terminator is a whole UTF-16 unit, so even an empty text gives two bytes.
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

std::vector<std::uint8_t> encode_dword_data(std::uint32_t number) {
  return {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
          static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)};
}

std::optional<std::uint32_t> decode_dword_data(RegType type, const std::vector<std::uint8_t>& b) {
  // This check also guards the fixed indexes below.
  if (b.size() != 4) return std::nullopt;
  if (type == RegType::Dword) {
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
  }
  if (type == RegType::DwordBigEndian) {
    return std::uint32_t(b[3]) | std::uint32_t(b[2]) << 8 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[0]) << 24;
  }
  return std::nullopt;
}

std::optional<std::string> decode_string_data(RegType type, const std::vector<std::uint8_t>& bytes) {
  if (type != RegType::String && type != RegType::ExpandString && type != RegType::MultiString) {
    return std::nullopt;
  }
  std::u16string units;
  units.reserve(bytes.size() / 2);
  // Comparing i + 1 avoids the unsigned underflow that size() - 1 would have on empty data.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
  }
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  if (type == RegType::MultiString) {
    // The strings of a multi-string are separated by single NULs once the final ones are gone.
    for (char16_t& unit : units) {
      if (unit == u'\0') unit = u'\n';
    }
  }
  // Data that is empty or all NULs gives an empty string, which differs from the nullopt for a
  // wrong type.
  return utf16_to_utf8(units);
}

}  // namespace qora
