/*
 * Formats 16 bytes as a version-4 identifier in hex.
 */
#include "common/random_id.hpp"

namespace qora {

std::string format_random_id(std::array<std::uint8_t, 16> bytes) {
  // The low four bits survive: 0xFF becomes 0x4F here, and 0xBF in byte 8.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

}  // namespace qora
