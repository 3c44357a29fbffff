#pragma once
// Whether an update payload applies to the installation in a folder, and what the update must
// build: decided from the install record's hashes and from the disk, before anything changes. An
// update never trusts a hash that nothing installed holds: every file of the installed version
// that it reads must be listed by the record with the hash the update expects, and hold it on disk.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/sha256.hpp"
#include "install/install_record.hpp"
#include "payload/container.hpp"

namespace qora {

// Where the bytes of a file of the installed version may stand after a run that ended early.
enum class FileVariant {
  Itself,     // under its own name
  Backup,     // its ".qora-old" backup: the file was moved aside for the new one
  Temporary,  // its ".qora-new" temporary file: a new file that was not yet put in place
};

// One question to the disk: the SHA-256 of `path` (relative, as a manifest spells it) in the given
// variant, when it is a plain file of exactly `size` bytes.
struct FileProbe {
  const std::string* path = nullptr;
  std::uint64_t size = 0;
  FileVariant variant = FileVariant::Itself;
};
// Answers each probe (in order): the file's hash, or none when it is missing, not a plain file of
// its own, of another size, unreadable or reached through a link. May hash on several threads.
using HashProbes = std::function<std::vector<std::optional<Sha256Digest>>(std::span<const FileProbe> probes)>;

// What the update does with each file of the new version.
enum class UpdateStep {
  Done,   // its file already holds the new bytes: only its hash was checked
  Ready,  // its ".qora-new" temporary file holds the new bytes (a run that ended early made it)
  Build,  // made anew from the payload and, for keep and patch, from its source file
};

struct UpdatePlan {
  std::vector<UpdateStep> steps;  // one per entry of the payload's files
  // One per entry of the payload's sources: where the bytes of a source that a Build step reads
  // stand (Itself or Backup); none for a source that nothing built reads.
  std::vector<std::optional<FileVariant>> sources;
};

// Why an update does not apply. Nothing was changed when it is given.
enum class UpdateRefusalReason { NotInstalled, OtherVersion, NoHashes, SourceDiffers };

struct UpdateRefusal {
  UpdateRefusalReason reason = UpdateRefusalReason::NotInstalled;
  std::string text;                // a sentence for the user and the log
  std::vector<std::string> files;  // SourceDiffers: the first files that differ (at most 10)
};

// The log's name of the reason: "notInstalled", "otherVersion", "noHashes", "sourceDiffers".
std::string_view update_refusal_name(UpdateRefusalReason reason);

// Decides from the record (none: no installation) and the disk whether the update payload
// `header` applies. It applies when the record's version is the payload's base version, the
// record holds hashes, and every source that a file to build reads is listed by the record with
// its hash and holds it on disk, under its name or as its backup. A folder that already holds the
// new version whole (a run that ended after writing the record) applies too: only the steps after
// the files are left. `header` must be an update payload's.
std::expected<UpdatePlan, UpdateRefusal> plan_update(const Header& header, const std::optional<InstalledFiles>& record,
                                                     const HashProbes& hash);

}  // namespace qora
