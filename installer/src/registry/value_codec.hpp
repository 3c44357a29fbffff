#pragma once
// Platform-free encoding and decoding of registry value data, so that the byte rules can be
// tested natively.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qora {

// The registry's value type numbers (the same numbers as Windows' REG_* constants).
enum class RegType : std::uint32_t {
  None = 0,
  String = 1,        // REG_SZ
  ExpandString = 2,  // REG_EXPAND_SZ
  Binary = 3,        // REG_BINARY
  Dword = 4,         // REG_DWORD (little-endian)
  DwordBigEndian = 5,
  MultiString = 7,
  Qword = 11,
};

// REG_SZ data: the text as UTF-16LE followed by one NUL character.
std::vector<std::uint8_t> encode_string_data(std::u16string_view text);
// REG_DWORD data: four bytes, little-endian.
std::vector<std::uint8_t> encode_dword_data(std::uint32_t number);

// A 32-bit number from REG_DWORD or REG_DWORD_BIG_ENDIAN data of exactly four bytes; nothing for
// any other type or length.
std::optional<std::uint32_t> decode_dword_data(RegType type, const std::vector<std::uint8_t>& bytes);

// Text from REG_SZ, REG_EXPAND_SZ (left unexpanded) or REG_MULTI_SZ (strings joined by line
// feeds) data, read as UTF-16LE with unpaired surrogates replaced and trailing NULs removed; an
// odd last byte is ignored. Nothing for any other type.
std::optional<std::string> decode_string_data(RegType type, const std::vector<std::uint8_t>& bytes);

}  // namespace qora
