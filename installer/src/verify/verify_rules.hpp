#pragma once
// The check of an installation against its install record, on values only: which files are
// checked, what a file's state means, and the log records of the outcome. Platform-free: the
// Windows layer that looks at the files lives apart (verify_run).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/sha256.hpp"
#include "install/install_record.hpp"
#include "runlog/log_record.hpp"

namespace qora {

// Why a recorded file is not intact.
enum class FileProblem {
  Missing,        // nothing at its place, or a folder on its way is missing or a file
  OtherSize,      // a plain file of another length than recorded
  OtherContent,   // a plain file whose bytes hash otherwise
  Unreadable,     // it could not be opened or read (held by another program, no access)
  NotAPlainFile,  // a folder, or a link or junction, at its place or on its way: never followed
};

// The log's words: "missing", "other size", "other content", "unreadable", "a folder or link in
// its place".
std::string_view problem_text(FileProblem problem);

// A file as the record names it, and what it must be.
struct RecordedFile {
  std::string path;        // as the record spells it
  std::string relative;    // its safe relative path, backslash-separated
  Sha256Digest sha256{};
  std::optional<std::uint64_t> size;  // none when the record holds no sizes
};

// The record's files to check, or why the record cannot serve (the text names `record_name`): it
// holds no hashes (an older setup wrote it, or nothing was installed from a payload with hashes),
// or it names a path that is not a safe relative path.
Result<std::vector<RecordedFile>> files_to_verify(const InstalledFiles& record, std::string_view record_name);

// What stands at a recorded file's place, as the platform layer found it.
struct FileFound {
  enum class Kind { Nothing, NotAPlainFile, Unreadable, PlainFile };
  Kind kind = Kind::Nothing;
  std::uint64_t size = 0;               // PlainFile: its length
  std::optional<Sha256Digest> sha256;   // PlainFile: its hash; none when it was not read
  std::string error;                    // Unreadable: what the system said
};

// True when a plain file of `size` bytes must still be read: its length alone does not already
// tell that it differs from the record.
bool needs_hash(const RecordedFile& file, std::uint64_t size);

// The problem of the file found at a recorded file's place, or none when it is intact. The size
// decides before the hash.
std::optional<FileProblem> classify(const RecordedFile& file, const FileFound& found);

// One checked file: the record's spelling, its problem (none: intact) and, when unreadable, what
// the system said.
struct VerifiedFile {
  std::string path;
  std::optional<FileProblem> problem;
  std::string error;

  friend bool operator==(const VerifiedFile&, const VerifiedFile&) = default;
};

struct VerifySummary {
  std::size_t files = 0;    // the recorded files checked
  std::size_t damaged = 0;  // of these, the ones not intact

  friend bool operator==(const VerifySummary&, const VerifySummary&) = default;
};

VerifySummary summarize(std::span<const VerifiedFile> files);

// Writes "verifyFile" (path, problem and, for an unreadable file, error) for each file that is
// not intact, in the given order, then "verified" with the summary's files and damaged.
void log_verification(const LogWrite& write, std::span<const VerifiedFile> files);

}  // namespace qora
