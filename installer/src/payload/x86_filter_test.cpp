#include "payload/x86_filter.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qora {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Random bytes rich in the filter's opcodes and in 00/FF top bytes, so that forms overlap each
// other and the buffer's end in every way.
Bytes opcode_soup(std::size_t size, std::uint64_t seed) {
  static constexpr std::uint8_t pick[] = {0xE8, 0xE9, 0x0F, 0x85, 0x48, 0x4C, 0x8D, 0x8B, 0x05,
                                          0x0D, 0x3D, 0x83, 0x80, 0x00, 0xFF, 0x00, 0xFF, 0x12};
  Bytes out(size);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = (x & 0x100) ? pick[(x >> 16) % sizeof pick] : static_cast<std::uint8_t>(x >> 32);
  }
  return out;
}

TEST(X86Filter, UnconvertRestoresEveryInput) {
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    const Bytes original = opcode_soup(seed % 50 == 0 ? 100'000 : seed % 40, seed);
    Bytes bytes = original;
    x86_convert(bytes);
    if (original.size() > 1000) {
      EXPECT_NE(bytes, original) << "seed " << seed;
    }
    x86_unconvert(bytes);
    ASSERT_EQ(bytes, original) << "seed " << seed;
  }
}

TEST(X86Filter, BranchesToOneTargetGetOneOperand) {
  // The same target reached from three places by a call, a conditional jump and a RIP-relative
  // lea: after the filter each operand holds the target's position, whatever the caller's.
  const std::uint32_t target = 0x2000;
  Bytes code(0x3000, 0x90);
  auto put = [&](std::size_t at, std::initializer_list<std::uint8_t> opcode) {
    std::size_t i = at;
    for (std::uint8_t b : opcode) code[i++] = b;
    const auto rel = static_cast<std::uint32_t>(target - (i + 4));
    for (int k = 0; k < 4; ++k) code[i + k] = static_cast<std::uint8_t>(rel >> (8 * k));
    return i;
  };
  const std::size_t ops[] = {put(0x100, {0xE8}), put(0x700, {0x0F, 0x84}), put(0x2500, {0x48, 0x8D, 0x05}),
                             put(0x2600, {0x83, 0x3D})};
  x86_convert(code);
  for (std::size_t at : ops) {
    const std::uint32_t v = code[at] | code[at + 1] << 8 | code[at + 2] << 16 | std::uint32_t{code[at + 3]} << 24;
    EXPECT_EQ(v, target) << "operand at " << at;
  }
}

TEST(X86Filter, FarOperandsStay) {
  // A displacement beyond +/-16 MiB is not a near branch; it is left as it is.
  Bytes code = {0x90, 0xE8, 0x00, 0x00, 0x00, 0x40, 0x90, 0x90, 0x90};
  const Bytes original = code;
  x86_convert(code);
  EXPECT_EQ(code, original);
}

}  // namespace
}  // namespace qora
