#include "payload/x86_filter.hpp"

namespace qora {
namespace {

// The opcodes that take a ModRM byte and no immediate; with a REX prefix and ModRM 00 xxx 101 they
// address memory relative to the next instruction (x86-64's RIP-relative form). None of them is
// the first byte of another form, which keeps the scan reversible (see filter()).
constexpr bool rip_relative_opcode(std::uint8_t op) {
  switch (op) {
    case 0x8B: case 0x8D: case 0x89: case 0x3B: case 0x39: case 0x03: case 0x01: case 0x2B: case 0x29:
    case 0x33: case 0x31: case 0x0B: case 0x09: case 0x23: case 0x21: case 0x85: case 0x87: case 0x63:
      return true;
    default:
      return false;
  }
}

// The length of the opcode bytes of a form with a 32-bit displacement that starts at bytes[i]:
// E8/E9 (call, jmp), 0F 80..8F (conditional jump), REX op ModRM (RIP-relative); 0 for none.
std::size_t form_at(std::span<const std::uint8_t> bytes, std::size_t i) {
  const std::uint8_t b = bytes[i];
  if (b == 0xE8 || b == 0xE9) return 1;
  if (b == 0x0F) return (bytes[i + 1] & 0xF0) == 0x80 ? 2 : 0;
  // cmp dword/byte [rip+x], imm8 (83 /7, 80 /7): a flag test that compiled code repeats often.
  if (b == 0x83 || b == 0x80) return bytes[i + 1] == 0x3D ? 2 : 0;
  if ((b & 0xF0) == 0x40 && rip_relative_opcode(bytes[i + 1]) && (bytes[i + 2] & 0xC7) == 0x05) return 3;
  return 0;
}

// The scan visits positions from the start; at a form it reads only the form's opcode bytes and
// its displacement's top byte, changes only the displacement, and goes on after it. A failed match
// at i reads bytes that start no form (the second byte of a form is never a first byte), so no
// later change touches a byte that an earlier choice read. Both directions therefore visit the
// same positions and make the same choices.
template <bool Encode>
void filter(std::span<std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i + 7 <= n) {
    const std::size_t k = form_at(bytes, i);
    if (k == 0) {
      ++i;
      continue;
    }
    const std::size_t at = i + k;  // the displacement
    i = at + 4;
    const std::uint8_t top = bytes[at + 3];
    // Only near targets (+/-16 MiB) are converted, modulo 2^25, so the result again has a top
    // byte of 00 or FF.
    if (top != 0x00 && top != 0xFF) continue;
    std::uint32_t v = std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
                      std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{top} << 24;
    const auto next = static_cast<std::uint32_t>(at + 4);
    v = Encode ? v + next : v - next;
    v &= 0x01FFFFFFu;
    if (v & 0x01000000u) v |= 0xFE000000u;
    bytes[at] = static_cast<std::uint8_t>(v);
    bytes[at + 1] = static_cast<std::uint8_t>(v >> 8);
    bytes[at + 2] = static_cast<std::uint8_t>(v >> 16);
    bytes[at + 3] = static_cast<std::uint8_t>(v >> 24);
  }
}

}  // namespace

void x86_convert(std::span<std::uint8_t> bytes) { filter<true>(bytes); }
void x86_unconvert(std::span<std::uint8_t> bytes) { filter<false>(bytes); }

}  // namespace qora
