#pragma once
// Packs an update payload: the files of a folder (version B) as changes from the files of an
// earlier full payload (version A), for a setup that turns an installation of A into one of B.
// One xz stream (CRC64, LZMA2 alone, a dictionary of 8 MiB so that decoding needs little memory)
// holding update_payload_magic ("QORAUPD1"), the manifest length, the JSON manifest, then each file's stored bytes in
// manifest order: an added file's bytes, a patched file's zstd patch against its source, nothing
// for a kept file. A block ends after the manifest. The same inputs give the same bytes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "pack.hpp"
#include "payload/container.hpp"

namespace qora::packer {

inline constexpr std::uint32_t update_dictionary_size = 8u << 20;

enum class UpdateOp { add, keep, patch };

struct UpdateFile {
  Entry entry;  // B's path, size and SHA-256
  UpdateOp op = UpdateOp::add;
  std::size_t source = 0;    // keep and patch: the index in UpdateSummary::sources it is made from
  std::uint64_t stored = 0;  // bytes in the container: the size (add), the patch's size (patch), 0 (keep)
};

struct UpdateSummary {
  std::string base_version;
  std::vector<Entry> sources;     // the files of A that some keep or patch reads, in A's order
  std::vector<UpdateFile> files;  // B's files in manifest order
  std::uint64_t bytes = 0;        // B's file contents
  std::uint64_t compressed = 0;   // size of the blob written
};

// Writes to `out` the update payload from the full payload that `base` carries (a setup program
// with the RCDATA resource "QORA_PAYLOAD", or the payload's .xz file itself) to the folder's files
// as `version`, with options.uninstaller shipping as "uninstall.exe" as in pack_folder.
// Refuses, naming the base: a file it cannot read or that is no setup program or payload, a
// damaged payload, an update payload, a payload with a file that has no "sha256", a payload whose
// version is the same as or later than `version` (compare_versions); and the folder as
// pack_folder does. Per file of B: keep when a file of A has B's hash, wherever it lies; else a
// patch from the file of A at B's path (in any case), else from the first of A's files with B's
// file name, when the patch is smaller than the file's own xz size; else add. The blob is
// written under a temporary name and renamed at the end: on failure `out` is untouched.
// Only options.uninstaller and options.threads are used.
// `full_setup_url`, when not empty, is where the full setup of `version` is published: the
// manifest's "fullSetupUrl", which the setup names when the update does not apply. It must be an
// https address of printable ASCII without blanks.
Result<UpdateSummary> pack_update(const std::filesystem::path& base, const std::filesystem::path& folder,
                                  std::string_view version, const std::filesystem::path& out,
                                  const PackOptions& options = {}, std::string_view full_setup_url = {});

// The refusals of pack_update that concern the base alone, without reading the folder or any
// file's bytes: on success, the base's version (A).
Result<std::string> check_base(const std::filesystem::path& base, std::string_view version);

}  // namespace qora::packer
