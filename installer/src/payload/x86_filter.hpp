#pragma once
// The x86 branch filter of executable patches: the operands of relative calls and jumps (E8/E9
// followed by a 32-bit displacement) become absolute positions in the file, so that a function's
// callers keep the same operand bytes when code before them moves between versions and the patch
// finds longer matches. Only displacements within +/-16 MiB (top byte 00 or FF) are converted,
// modulo 2^25, so the result again has a top byte of 00 or FF; the four bytes after an E8/E9 are
// skipped either way. So unconvert() makes the same choices: unconvert(convert(x)) == x for every
// x, executable or not.
#include <cstdint>
#include <span>

namespace qora {

// `bytes` are the file's bytes from its start; both work in place and allocate nothing.
void x86_convert(std::span<std::uint8_t> bytes);
void x86_unconvert(std::span<std::uint8_t> bytes);

}  // namespace qora
