#pragma once
// The space an install run needs on its folder's volume, checked before anything is copied.
// Platform-free arithmetic; the volume's figures come from the caller.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qora {

// What the volume of the install folder offers.
struct VolumeSpace {
  std::uint64_t free_bytes = 0;    // free to this user (quotas applied)
  std::uint64_t cluster_bytes = 0;  // the allocation unit; 0 when unknown (then bytes count as they are)
};

// Bytes rounded up to whole clusters (saturating).
std::uint64_t cluster_rounded(std::uint64_t bytes, std::uint64_t cluster_bytes);

// The space a run takes: every payload file, the copy of the main executable under the legacy name
// when that is refreshed, and the install record, each rounded up to whole clusters. The files it
// replaces are moved aside and still hold their space until the run has finished, so they count
// for nothing here. Saturates instead of wrapping.
std::uint64_t install_space_needed(std::span<const std::uint64_t> file_sizes, std::optional<std::uint64_t> legacy_copy,
                                   std::uint64_t record_bytes, std::uint64_t cluster_bytes);

// The pages' number format: "512 B", "1.5 KB", "65.9 MB", "120 GB" (units of 1,024).
std::string format_bytes(std::uint64_t bytes);

// The refusal when `needed` exceeds `free_bytes`, naming the folder as supplied; both amounts are
// given exactly in bytes too when their short forms would read the same.
std::string not_enough_space_text(std::string_view folder, std::uint64_t needed, std::uint64_t free_bytes);

}  // namespace qora
