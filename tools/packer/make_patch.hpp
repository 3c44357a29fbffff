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
struct PatchSettings {
  int level = 22;             // zstd's compression level (20 to 22 are its "ultra" levels)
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

}  // namespace qora::packer
