/*
 * Adds up the disk space an install takes and words the refusal when it does not fit. Each size is
 * rounded to whole clusters before it is added, since files do not share clusters. Sums stick at
 * the largest 64-bit value, so an absurd size cannot wrap round to a small need.
 */
#include "install/disk_space.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "common/product.hpp"

namespace qora {
namespace {

constexpr std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();

// Compares against the room left above b, because testing a + b itself would come after the wrap.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > max_bytes - b ? max_bytes : a + b; }

}  // namespace

std::uint64_t cluster_rounded(std::uint64_t bytes, std::uint64_t cluster_bytes) {
  if (cluster_bytes <= 1 || bytes % cluster_bytes == 0) return bytes;
  const std::uint64_t down = bytes - bytes % cluster_bytes;
  // With 4096-byte clusters, 4097 goes down to 4096 and then up to 8192.
  return saturating_add(down, cluster_bytes);
}

std::uint64_t install_space_needed(std::span<const std::uint64_t> file_sizes, std::optional<std::uint64_t> legacy_copy,
                                   std::uint64_t record_bytes, std::uint64_t cluster_bytes) {
  std::uint64_t total = cluster_rounded(record_bytes, cluster_bytes);
  for (const std::uint64_t size : file_sizes) total = saturating_add(total, cluster_rounded(size, cluster_bytes));
  if (legacy_copy) total = saturating_add(total, cluster_rounded(*legacy_copy, cluster_bytes));
  return total;
}

std::string format_bytes(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  constexpr const char* units[] = {"KB", "MB", "GB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // Stops at the last unit, so 1024 GB stays in GB.
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[64];
  // As the pages show it: whole numbers from 100 on, else one decimal, rounded half up.
  if (value >= 100) {
    std::snprintf(text, sizeof text, "%.0f %s", std::round(value), units[unit]);
  } else {
    // The branch was chosen before rounding, so 99.98 KB prints as "100.0 KB", not "100 KB".
    std::snprintf(text, sizeof text, "%.1f %s", std::round(value * 10) / 10, units[unit]);
  }
  return text;
}

std::string not_enough_space_text(std::string_view folder, std::uint64_t needed, std::uint64_t free_bytes) {
  std::string need_text = format_bytes(needed);
  std::string free_text = format_bytes(free_bytes);
  if (need_text == free_text) {
    need_text += " (" + std::to_string(needed) + " bytes)";
    free_text += " (" + std::to_string(free_bytes) + " bytes)";
  }
  return "There is not enough free space for " + std::string(product::short_name) + " in " + std::string(folder) +
         ": it needs " + need_text + ", and " + free_text + " is free. Free some space or choose another folder.";
}

}  // namespace qora
