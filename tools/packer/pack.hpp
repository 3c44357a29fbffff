#pragma once
// Packs a folder into a setup payload: one xz stream (CRC64 check, LZMA2 alone) holding
// "QORAPAY1", the manifest length, the JSON manifest and every file's bytes in manifest order.
// By default the stream is cut into blocks of at most block_size decompressed bytes, each with its
// sizes in its block header and a dictionary of one block, and a block ends after the manifest and
// before every large file, so that the setup decodes several blocks at once and can leave out the
// blocks of files it does not need; the single-block form has one block with a 64 MiB dictionary
// and no sizes in its header.
// Either form is the same bytes for the same folder, however many threads compress it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "payload/container.hpp"

namespace qora::packer {

inline constexpr std::uint32_t dictionary_size = 64u << 20;  // of the single-block form
// Chosen by measuring the sample payload: larger blocks gain little size and leave a 2-core
// machine with too few blocks to share; smaller ones cost more size than the decoding gains.
inline constexpr std::uint32_t default_block_size = 16u << 20;
// In the multi-block form a block ends after the manifest and before every file of this size or
// more, besides every block_size bytes.
inline constexpr std::uint64_t own_block_size = 1u << 20;

struct PackOptions {
  std::uint32_t block_size = default_block_size;  // 0: the single-block form
  std::uint32_t threads = 0;                      // compressing threads; 0: the machine's
  // When set, this file is packed as the top-level "uninstall.exe", and the folder's own
  // "uninstall.exe" (in any case) is left out: the build's uninstaller always ships.
  std::optional<std::filesystem::path> uninstaller;
};

// The folder's regular files as manifest entries: paths relative to the folder with "/"
// separators, sorted by their bytes. Fails, naming the file, on anything the setup could not
// install as written: a path the path rule refuses, a name holding a backslash (Windows would
// split it), a name that is not UTF-8, two paths that differ only in case or that Windows
// resolves to one file, a file whose name is a folder on another's way in another case ("a" and
// "A/x"), or an entry that is neither a folder nor a regular file (links included).
Result<std::vector<Entry>> list_files(const std::filesystem::path& folder);

// The entries that `pack_folder` packs: `list_files`, with the folder's own "uninstall.exe"
// replaced by `options.uninstaller` when that is set (its size read from the file, which must then
// exist unless `sizes` is false), in manifest order. Fails, naming the file, when a folder of
// the folder's own has the uninstaller's name.
Result<std::vector<Entry>> packed_entries(const std::filesystem::path& folder, const PackOptions& options,
                                          bool sizes = true);

struct PackSummary {
  std::vector<Entry> files;
  std::uint64_t bytes = 0;       // file contents
  std::uint64_t compressed = 0;  // size of the blob written
};

// Writes the payload of `folder` to `out`. The blob is written under a temporary name beside
// `out` and renamed at the end: on failure `out` is untouched and the temporary is removed.
Result<PackSummary> pack_folder(const std::filesystem::path& folder, std::string_view version,
                                const std::filesystem::path& out, const PackOptions& options = {});

}  // namespace qora::packer
