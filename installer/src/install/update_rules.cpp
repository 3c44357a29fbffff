/*
 * Decides whether an update fits what stands in an install folder and, if it does, how each file
 * of the new version is to be obtained. plan_update compares the update's header with the install
 * record, then checks the disk through the `hash` callback, first for new files already there and
 * then for the old files that the remaining builds read. It changes no file itself. The outcome is
 * either a plan, with a step per new file and a place to read each needed source from, or a
 * refusal carrying a reason and a text.
 */
#include "install/update_rules.hpp"

#include <expected>
#include <map>
#include <unordered_map>

#include "common/product.hpp"
#include "payload/path_rule.hpp"

namespace qora {

namespace {

// Limits the names in both the refusal's text and its file list; the number quoted in the text
// stays the full one.
constexpr std::size_t max_named_files = 10;

UpdateRefusal refusal(UpdateRefusalReason reason, std::string text, std::vector<std::string> files = {}) {
  return UpdateRefusal{reason, std::move(text), std::move(files)};
}

// Asks the disk about every entry of `header` under one variant; `which` picks the entries.
std::vector<std::optional<Sha256Digest>> probe_entries(const Header& header, const std::vector<bool>& which,
                                                       FileVariant variant, const HashProbes& hash) {
  // The probes are packed without gaps, so `index` remembers which entry each one belongs to. With
  // entries 0 and 2 of three picked, answers[1] lands in out[2] and out[1] stays empty.
  std::vector<FileProbe> probes;
  std::vector<std::size_t> index;
  for (std::size_t i = 0; i < header.files.size(); ++i) {
    if (!which[i]) continue;
    probes.push_back(FileProbe{&header.files[i].path, header.files[i].size, variant});
    index.push_back(i);
  }
  std::vector<std::optional<Sha256Digest>> answers = probes.empty() ? std::vector<std::optional<Sha256Digest>>{}
                                                                    : hash(probes);
  std::vector<std::optional<Sha256Digest>> out(header.files.size());
  // An answer list shorter than the probes leaves the remaining entries empty, which callers treat
  // as no match.
  for (std::size_t k = 0; k < index.size() && k < answers.size(); ++k) out[index[k]] = answers[k];
  return out;
}

}  // namespace

std::string_view update_refusal_name(UpdateRefusalReason reason) {
  switch (reason) {
    case UpdateRefusalReason::NotInstalled: return "notInstalled";
    case UpdateRefusalReason::OtherVersion: return "otherVersion";
    case UpdateRefusalReason::NoHashes: return "noHashes";
    case UpdateRefusalReason::SourceDiffers: return "sourceDiffers";
  }
  // Reached only by a value outside the enumerators above.
  return "unknown";
}

// The checks run from cheap to costly: the record alone first, then at most four batches of
// hashing, each asking only about what the earlier ones left open. Sources that fail are gathered,
// so one refusal covers them all.
std::expected<UpdatePlan, UpdateRefusal> plan_update(const Header& header, const std::optional<InstalledFiles>& record,
                                                     const HashProbes& hash) {
  // The const reference keeps the temporary from value_or alive until the function returns.
  const std::string& base = header.base_version.value_or(std::string());
  if (!record) {
    return std::unexpected(refusal(UpdateRefusalReason::NotInstalled,
                                   "no installation of " + std::string(product::short_name) + " was found in the folder"));
  }
  const std::size_t count = header.files.size();
  UpdatePlan plan;
  // Build is the starting assumption; a file leaves it only when its new bytes are found on disk.
  // A source left at nullopt in a returned plan is one that no step needs to read.
  plan.steps.assign(count, UpdateStep::Build);
  plan.sources.assign(header.sources.size(), std::nullopt);
  const std::vector<bool> all(count, true);
  const auto holds_new = [&](const std::vector<std::optional<Sha256Digest>>& found, std::size_t i) {
    // An entry without a hash in the header, or without an answer from disk, never counts as
    // present.
    return found[i] && header.files[i].sha256 && *found[i] == *header.files[i].sha256;
  };

  if (record->version != base) {
    // A run that wrote the record and ended before registering: the folder is the new version
    // already, and finishing it changes no file.
    if (record->version == header.version) {
      const auto found = probe_entries(header, all, FileVariant::Itself, hash);
      bool whole = true;
      for (std::size_t i = 0; i < count && whole; ++i) whole = holds_new(found, i);
      if (whole) {
        // The sources stay unset here, since nothing is left to build.
        plan.steps.assign(count, UpdateStep::Done);
        return plan;
      }
    }
    return std::unexpected(refusal(UpdateRefusalReason::OtherVersion, "the installed version is " + record->version +
                                                                          "; this update is for version " + base));
  }
  // Equal lengths are also what makes indexing `sha256` by a file's position valid further down.
  if (record->sha256.size() != record->files.size() || record->files.empty()) {
    return std::unexpected(refusal(UpdateRefusalReason::NoHashes,
                                   "the installation's record holds no file hashes to check it against"));
  }

  // What already stands: the new bytes under the file's name, or in its temporary file.
  const auto in_place = probe_entries(header, all, FileVariant::Itself, hash);
  std::vector<bool> open(count, false);
  for (std::size_t i = 0; i < count; ++i) {
    if (holds_new(in_place, i)) {
      plan.steps[i] = UpdateStep::Done;
    } else {
      open[i] = true;
    }
  }
  const auto prepared = probe_entries(header, open, FileVariant::Temporary, hash);
  for (std::size_t i = 0; i < count; ++i) {
    if (open[i] && holds_new(prepared, i)) plan.steps[i] = UpdateStep::Ready;
  }

  // The sources that the files still to build read.
  std::map<Sha256Digest, std::size_t> source_of;
  // Where sources share a hash, emplace keeps the first, so only that one can become needed.
  for (std::size_t s = 0; s < header.sources.size(); ++s) source_of.emplace(header.sources[s].sha256, s);
  std::vector<bool> needed(header.sources.size(), false);
  for (std::size_t i = 0; i < count; ++i) {
    const Entry& entry = header.files[i];
    // Files that are Done or Ready read no source, so an old file that only they came from may be
    // changed or missing without causing a refusal.
    if (plan.steps[i] != UpdateStep::Build || entry.op == EntryOp::Add || !entry.from) continue;
    if (const auto found = source_of.find(*entry.from); found != source_of.end()) needed[found->second] = true;
  }

  // Each needed source must be one the record lists with that hash (and size, when it has sizes).
  std::unordered_map<std::string, std::size_t> recorded;
  // Both sides are looked up by path_identity rather than by raw text, so that paths are matched
  // under one rule.
  for (std::size_t r = 0; r < record->files.size(); ++r) {
    if (auto identity = path_identity(record->files[r])) recorded.emplace(std::move(*identity), r);
  }
  std::unordered_map<std::string, std::pair<std::uint64_t, std::optional<Sha256Digest>>> in_place_by_path;
  for (std::size_t i = 0; i < count; ++i) {
    if (auto identity = path_identity(header.files[i].path)) {
      in_place_by_path.emplace(std::move(*identity), std::pair(header.files[i].size, in_place[i]));
    }
  }
  std::vector<std::string> differ;
  std::vector<FileProbe> probes;
  std::vector<std::size_t> probed;
  for (std::size_t s = 0; s < header.sources.size(); ++s) {
    if (!needed[s]) continue;
    const SourceFile& source = header.sources[s];
    const auto identity = path_identity(source.path);
    const auto at = identity ? recorded.find(*identity) : recorded.end();
    // The order matters: the end() test guards both uses of at->second. Sizes count only when the
    // record has one for each file.
    const bool listed = at != recorded.end() && record->sha256[at->second] == source.sha256 &&
                        (record->sizes.size() != record->files.size() || record->sizes[at->second] == source.size);
    if (!listed) {
      differ.push_back(source.path);
      needed[s] = false;
      continue;
    }
    // A source under the path of a file of the new version was read already when that file was,
    // if it has the same size: its hash need not be computed twice.
    if (const auto seen = in_place_by_path.find(*identity);
        seen != in_place_by_path.end() && seen->second.first == source.size && seen->second.second) {
      // For example, a file whose old and new versions are both 500 bytes was hashed under its own
      // name above; if that gave the old hash, the source is confirmed without another read.
      if (*seen->second.second == source.sha256) {
        plan.sources[s] = FileVariant::Itself;
        continue;
      }
    }
    probes.push_back(FileProbe{&source.path, source.size, FileVariant::Itself});
    probed.push_back(s);
  }
  auto itself = probes.empty() ? std::vector<std::optional<Sha256Digest>>{} : hash(probes);
  std::vector<FileProbe> backups;
  std::vector<std::size_t> backed;
  for (std::size_t k = 0; k < probed.size(); ++k) {
    const std::size_t s = probed[k];
    // A missing answer counts as a mismatch, and the source then gets a second chance through its
    // backup.
    if (k < itself.size() && itself[k] && *itself[k] == header.sources[s].sha256) {
      plan.sources[s] = FileVariant::Itself;
    } else {
      backups.push_back(FileProbe{&header.sources[s].path, header.sources[s].size, FileVariant::Backup});
      backed.push_back(s);
    }
  }
  auto aside = backups.empty() ? std::vector<std::optional<Sha256Digest>>{} : hash(backups);
  for (std::size_t k = 0; k < backed.size(); ++k) {
    const std::size_t s = backed[k];
    if (k < aside.size() && aside[k] && *aside[k] == header.sources[s].sha256) {
      plan.sources[s] = FileVariant::Backup;
    } else {
      // Neither place holds the old bytes, so the new file cannot be built from this source.
      differ.push_back(header.sources[s].path);
    }
  }
  if (!differ.empty()) {
    std::string text = differ.size() == 1 ? "an installed file differs from version " + base + ": "
                                          : std::to_string(differ.size()) + " installed files differ from version " +
                                                base + ": ";
    // The total is taken before the cut: with 12 files the text says 12, names ten and ends in ",
    // ...".
    const std::size_t total = differ.size();
    if (total > max_named_files) differ.resize(max_named_files);
    for (std::size_t k = 0; k < differ.size(); ++k) text += (k ? ", " : "") + differ[k];
    if (total > max_named_files) text += ", ...";
    return std::unexpected(refusal(UpdateRefusalReason::SourceDiffers, std::move(text), std::move(differ)));
  }
  return plan;
}

}  // namespace qora
