#pragma once
// Packs a folder into a setup payload: one xz stream (CRC64 check, a single block, LZMA2 alone
// with a 64 MiB dictionary, no size fields in the block header) holding "QORAPAY1", the manifest
// length, the JSON manifest and every file's bytes in manifest order.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "payload/container.hpp"

namespace qora::packer {

inline constexpr std::uint32_t dictionary_size = 64u << 20;

// The folder's regular files as manifest entries: paths relative to the folder with "/"
// separators, sorted by their bytes. Fails, naming the file, on anything the setup could not
// install as written: a path the path rule refuses, a name holding a backslash (Windows would
// split it), a name that is not UTF-8, two paths that differ only in case, or an entry that is
// neither a folder nor a regular file (links included).
Result<std::vector<Entry>> list_files(const std::filesystem::path& folder);

struct PackSummary {
  std::vector<Entry> files;
  std::uint64_t bytes = 0;       // file contents
  std::uint64_t compressed = 0;  // size of the blob written
};

// Writes the payload of `folder` to `out`. The blob is written under a temporary name beside
// `out` and renamed at the end: on failure `out` is untouched and the temporary is removed.
Result<PackSummary> pack_folder(const std::filesystem::path& folder, std::string_view version,
                                const std::filesystem::path& out);

}  // namespace qora::packer
