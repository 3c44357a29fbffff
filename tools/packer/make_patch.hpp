#pragma once
// The update packer's per-file patches: one zstd frame that rebuilds `target` with `reference`
// (the installed version's file) as its reference prefix, in the form that the setup's
// apply_patch reads (payload/patch.hpp): the target's size in the frame header, no dictionary ID,
// no checksum (the setup checks the new file's SHA-256).
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qora::packer {

// How a patch is made; make_patch uses the defaults.
// Measured on two neighbouring releases of an 11 MB executable: level 22 made the patch 0.6%
// smaller than 19 for half again the time, and long distance matching 0.1% smaller.
struct PatchSettings {
  int level = 19;             // zstd's compression level (20 to 22 are its "ultra" levels)
  bool long_matches = true;   // long distance matching: finds the reference's far-away runs
  unsigned min_window_log = 27;
};

// The window (log2 of its size) a patch of these sizes needs: reference and target together,
// at least `min_window_log`, at most 31 (the setup's limit).
unsigned patch_window_log(std::uint64_t reference_size, std::uint64_t target_size, unsigned min_window_log);

// The smallest patch that the packer's settings make of `target` against `reference`.
std::expected<std::vector<std::uint8_t>, std::string> make_patch(std::span<const std::uint8_t> reference,
                                                                 std::span<const std::uint8_t> target);
std::expected<std::vector<std::uint8_t>, std::string> make_patch(std::span<const std::uint8_t> reference,
                                                                 std::span<const std::uint8_t> target,
                                                                 const PatchSettings& settings);

// The patch of an entry with "filter": "x86": made between x86_convert()ed copies of both files
// (payload/x86_filter.hpp). The setup applies it against the converted source and then
// unconverts the output in place. Whether it is smaller depends on the program: a fifth smaller
// on one measured executable, a third larger on another (where callers and callees mostly moved
// together, so that unchanged relative operands became changed absolute ones).
std::expected<std::vector<std::uint8_t>, std::string> make_patch_x86(std::span<const std::uint8_t> reference,
                                                                     std::span<const std::uint8_t> target);

// For an executable: both patches, and the smaller kept (the plain one on a tie).
struct ChosenPatch {
  std::vector<std::uint8_t> bytes;
  bool x86 = false;  // the entry then carries "filter": "x86"
};
std::expected<ChosenPatch, std::string> make_smaller_patch(std::span<const std::uint8_t> reference,
                                                           std::span<const std::uint8_t> target);

}  // namespace qora::packer
