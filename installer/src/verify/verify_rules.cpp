/*
 * Decides from values alone whether recorded files are intact. files_to_verify turns the install
 * record into a checked list, needs_hash tells whether a found file must be read, and classify
 * turns what was found into a problem or none. log_verification then writes the damaged files and
 * the totals from summarize.
 */
#include "verify/verify_rules.hpp"

#include "payload/path_rule.hpp"

namespace qora {

std::string_view problem_text(FileProblem problem) {
  switch (problem) {
    case FileProblem::Missing: return "missing";
    case FileProblem::OtherSize: return "other size";
    case FileProblem::OtherContent: return "other content";
    case FileProblem::Unreadable: return "unreadable";
    case FileProblem::NotAPlainFile: return "a folder or link in its place";
  }
  return "unreadable";
}

Result<std::vector<RecordedFile>> files_to_verify(const InstalledFiles& record, std::string_view record_name) {
  // Hashes pair with files by index, so unequal counts refuse the record. The empty test also
  // stops a record with no files, where 0 equals 0 and nothing would be checked.
  if (record.sha256.empty() || record.sha256.size() != record.files.size()) {
    return std::unexpected("The install record " + std::string(record_name) +
                           " holds no file hashes, so the installation cannot be verified. Run the setup again to "
                           "record them.");
  }
  // Sizes are optional: two files with one size drop both sizes, leaving the hashes to decide.
  const bool sized = record.sizes.size() == record.files.size();
  std::vector<RecordedFile> out;
  out.reserve(record.files.size());
  for (std::size_t i = 0; i < record.files.size(); ++i) {
    auto relative = safe_relative_path(record.files[i]);
    // One unsafe path refuses the whole record, including entries already gathered.
    if (!relative) {
      return std::unexpected("The install record " + std::string(record_name) + " names \"" + record.files[i] +
                             "\", which is not a file in the install folder, so the installation cannot be "
                             "verified.");
    }
    out.push_back({record.files[i], std::move(*relative), record.sha256[i],
                   sized ? std::optional<std::uint64_t>(record.sizes[i]) : std::nullopt});
  }
  return out;
}

bool needs_hash(const RecordedFile& file, std::uint64_t size) { return !file.size || *file.size == size; }

std::optional<FileProblem> classify(const RecordedFile& file, const FileFound& found) {
  switch (found.kind) {
    case FileFound::Kind::Nothing: return FileProblem::Missing;
    case FileFound::Kind::NotAPlainFile: return FileProblem::NotAPlainFile;
    case FileFound::Kind::Unreadable: return FileProblem::Unreadable;
    case FileFound::Kind::PlainFile: break;
  }
  // With 5 recorded and 3 found, this returns before the hash is looked at, so the caller may
  // leave it unset.
  if (!needs_hash(file, found.size)) return FileProblem::OtherSize;
  // A plain file without a hash counts as damaged, so an unread file never passes as intact.
  if (!found.sha256 || *found.sha256 != file.sha256) return FileProblem::OtherContent;
  return std::nullopt;
}

VerifySummary summarize(std::span<const VerifiedFile> files) {
  VerifySummary summary;
  summary.files = files.size();
  for (const VerifiedFile& file : files) {
    if (file.problem) ++summary.damaged;
  }
  return summary;
}

void log_verification(const LogWrite& write, std::span<const VerifiedFile> files) {
  for (const VerifiedFile& file : files) {
    if (!file.problem) continue;
    LogFields fields;
    fields["path"] = file.path;
    fields["problem"] = std::string(problem_text(*file.problem));
    if (*file.problem == FileProblem::Unreadable && !file.error.empty()) fields["error"] = file.error;
    write("verifyFile", std::move(fields));
  }
  // Written even when nothing is damaged; the file count includes the intact ones skipped above.
  const VerifySummary summary = summarize(files);
  LogFields fields;
  fields["files"] = summary.files;
  fields["damaged"] = summary.damaged;
  write("verified", std::move(fields));
}

}  // namespace qora
