#pragma once
// Per-file patches of the update setups: one zstd frame that rebuilds a file of the new version
// with a file of the installed version as its reference prefix. The frame records the new file's
// size and no dictionary ID; a checksum, if present, is checked, but the installer checks the new
// file's SHA-256 in any case.
#include <cstdint>
#include <functional>
#include <span>

#include "common/error.hpp"

namespace qora {

// The bytes of a patch are read in chunks of at most this many bytes.
inline constexpr std::size_t patch_input_chunk = std::size_t{128} << 10;
// The largest window a patch may name: reference and new file together (2 GiB).
inline constexpr unsigned max_patch_window_log = 31;

// Supplies the next bytes of a patch stream: fills the whole buffer or fails.
using PatchInput = std::function<IoResult<void>(std::span<std::uint8_t>)>;

// Writes into `output` (exactly the target's size, e.g. a mapped view of the new file) the file
// that the `patch_size` bytes read through `input` make of `reference` (e.g. a mapped view of the
// source file). The decoder writes straight into `output` and reads matches from `reference` and
// `output` in place: besides the decoder's fixed state and one input chunk nothing is allocated,
// whatever the files' sizes. Fails (InvalidData) on any damage: a frame that does not fill
// `output` exactly, a content size other than output.size(), a dictionary ID, trailing bytes,
// bytes missing. An error of `input` is passed on unchanged. `output` holds undefined bytes after
// a failure.
IoResult<void> apply_patch(std::span<const std::uint8_t> reference, std::span<std::uint8_t> output,
                           std::uint64_t patch_size, const PatchInput& input);

}  // namespace qora
