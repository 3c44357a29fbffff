#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace qora {

// A version-4 identifier made from 16 random bytes (the version and variant bits are set),
// written as 32 lowercase hexadecimal digits without separators.
std::string format_random_id(std::array<std::uint8_t, 16> bytes);

}  // namespace qora
