/*
 * Turns a folder into one compressed payload: a fixed header, a JSON manifest, then the files'
 * bytes in the manifest's order. pack_folder gets the sorted and checked entries from
 * packed_entries, which builds on list_files, hashes each file in a first pass and then lets
 * write_payload read them again while compressing. The entry list is the thread through these
 * steps: its order fixes both the manifest and the data, and its sizes and hashes are what the
 * second reading is checked against.
 */
#include "pack.hpp"

#include <lzma.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/path_text.hpp"
#include "common/sha256.hpp"
#include "common/utf.hpp"
#include "pack_steps.hpp"
#include "payload/path_rule.hpp"

namespace qora::packer {

namespace fs = std::filesystem;

namespace {

// The text passes only if the trip through UTF-16 gives back the same bytes, so whatever the
// conversion replaces or drops shows as a difference.
bool is_utf8(const std::string& text) { return utf16_to_utf8(utf8_to_utf16(text)) == text; }

// Folds ASCII letters alone, whatever the locale: 'U' is 85 and becomes 117, 'u'. The length is
// compared first, so "sub/uninstall.exe", with 17 characters against 13, is no match and stays an
// ordinary file.
bool is_top_level_uninstaller(std::string_view path) {
  constexpr std::string_view name = "uninstall.exe";
  if (path.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = path[i] >= 'A' && path[i] <= 'Z' ? static_cast<char>(path[i] + 32) : path[i];
    if (c != name[i]) return false;
  }
  return true;
}

Result<void> write_payload(std::FILE* file, const fs::path& folder, std::string_view version,
                           const std::vector<Entry>& files, const PackOptions& options, std::uint64_t& compressed) {
  // ordered_json keeps the keys in the order they are set, so the same entries give the same text.
  nlohmann::ordered_json manifest;
  manifest["version"] = std::string(version);
  manifest["files"] = nlohmann::ordered_json::array();
  for (const Entry& e : files) {
    nlohmann::ordered_json item;
    item["path"] = e.path;
    item["size"] = e.size;
    if (e.sha256) item["sha256"] = sha256_hex(*e.sha256);
    manifest["files"].push_back(std::move(item));
  }
  std::string text;
  try {
    // dump throws on invalid UTF-8. The paths were checked by list_files, which leaves the version
    // as the text at fault.
    text = manifest.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(std::string("the version is not valid UTF-8 text"));
  }
  if (text.size() > max_manifest_length) {
    return std::unexpected("the manifest would be " + std::to_string(text.size()) +
                           " bytes long, more than the " + std::to_string(max_manifest_length) +
                           " bytes that the setup accepts");
  }

  auto writer = std::make_unique<XzWriter>();
  if (auto r = writer->start(file, options); !r) return r;
  std::uint8_t fixed[12];
  std::copy_n(payload_magic, 8, fixed);
  const auto n = static_cast<std::uint32_t>(text.size());
  // The length follows the 8-byte magic, lowest byte first whatever the machine's byte order: 300
  // is 0x12C and is stored as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) fixed[8 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  if (auto r = writer->write(fixed, sizeof fixed); !r) return r;
  if (auto r = writer->write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()); !r) return r;
  // The setup decodes the manifest's block at every opening: it holds nothing else.
  if (auto r = writer->end_block(); !r) return r;

  std::vector<std::uint8_t> buffer(1 << 20);
  for (const Entry& e : files) {
    // A large file starts a block of its own, so that a run that needs only some files leaves
    // the others' blocks undecoded; small files share blocks, which costs less size.
    if (e.size >= own_block_size) {
      // Does nothing while the block is still empty, as for a first file right after the manifest.
      // No cut is asked for after a large file, so a small one that follows can share its block.
      if (auto r = writer->end_block(); !r) return r;
    }
    auto hash = read_file(folder, e, options, buffer, [&](std::span<const std::uint8_t> chunk) {
      return writer->write(chunk.data(), chunk.size());
    });
    if (!hash) return std::unexpected(hash.error());
    // The manifest's hash was taken in a first pass: the bytes packed must be those bytes.
    if (e.sha256 && *hash != *e.sha256) return std::unexpected(in_quotes(e.path) + " changed while it was packed");
  }
  if (auto r = writer->finish(); !r) return r;
  // Read after finish, which still writes out the encoder's last bytes.
  compressed = writer->written();
  return {};
}

// Refuses what the setup's reader refuses beyond the case duplicates that the listing names
// itself: two paths that Windows resolves to one file (a trailing dot or blank), and a file whose
// name is a folder on another's way, which a case-sensitive folder can hold ("a" and "A/x").
Result<void> refuse_clashes(const std::vector<Entry>& files) {
  std::vector<std::string> identities;
  identities.reserve(files.size());
  // One identity per entry at the same index, so the positions in the clash lead back to the paths
  // as written.
  for (const Entry& e : files) identities.push_back(path_identity(e.path).value_or(e.path));
  const auto clash = find_path_clash(identities);
  if (!clash) return {};
  const std::string& file = files[clash->file].path;
  const std::string& other = files[clash->other].path;
  if (clash->same_file) {
    return std::unexpected("refusing " + in_quotes(other) + ": Windows would write it and " + in_quotes(file) +
                           " to one file");
  }
  return std::unexpected("refusing " + in_quotes(other) + ": a folder on its way has the name of the file " +
                         in_quotes(file) + ", and Windows cannot hold both");
}

}  // namespace

Result<std::vector<Entry>> list_files(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::unexpected(in_quotes(folder.string()) + " is not a folder");
  struct Found {
    std::string rel;
    fs::file_status status;
    std::uint64_t size = 0;
  };
  std::vector<Found> found;
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec) return std::unexpected("cannot list " + in_quotes(folder.string()) + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected("cannot list " + in_quotes(folder.string()) + ": " + ec.message());
    // symlink_status does not follow links, so a link shows as itself and is refused below instead
    // of being packed as its target.
    Found f{it->path().lexically_relative(folder).generic_string(), it->symlink_status(ec)};
    if (ec) return std::unexpected("cannot examine " + in_quotes(f.rel) + ": " + ec.message());
    if (fs::is_regular_file(f.status)) {
      f.size = it->file_size(ec);
      if (ec) return std::unexpected("cannot examine " + in_quotes(f.rel) + ": " + ec.message());
    }
    found.push_back(std::move(f));
  }
  // Sorted first, so that both the order and the first complaint are the same on every run.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.rel < b.rel; });

  std::vector<Entry> files;
  std::map<std::string, std::string> by_normalized;
  for (const Found& f : found) {
    const std::string& rel = f.rel;
    // Folder names go through this check and the next one too, as both come before directories are
    // skipped; a folder without files leaves no entry.
    if (!is_utf8(rel)) return std::unexpected("refusing " + in_quotes(rel) + ": its name is not UTF-8 text");
    if (rel.find('\\') != std::string::npos) {
      return std::unexpected("refusing " + in_quotes(rel) + ": a backslash in a name would split it on Windows");
    }
    if (fs::is_directory(f.status)) continue;
    if (!fs::is_regular_file(f.status)) {
      return std::unexpected("refusing " + in_quotes(rel) + ": it is not a regular file or folder");
    }
    if (auto safe = safe_relative_path(rel); !safe) {
      return std::unexpected("refusing " + in_quotes(rel) + ": " + safe.error().text);
    }
    // emplace leaves an existing key alone, so at->second is the path met first. Upper case sorts
    // first in bytes: with "Readme" and "readme" the message refuses "readme" and names "Readme"
    // as the other.
    if (auto [at, fresh] = by_normalized.emplace(normalized_path_text(rel), rel); !fresh) {
      return std::unexpected("refusing " + in_quotes(rel) + ": it differs from " + in_quotes(at->second) +
                             " only in case, and Windows would write both to one file");
    }
    files.push_back(Entry{rel, f.size});
  }
  if (auto r = refuse_clashes(files); !r) return std::unexpected(r.error());
  return files;
}

Result<std::vector<Entry>> packed_entries(const fs::path& folder, const PackOptions& options, bool sizes) {
  auto files = list_files(folder);
  if (!files || !options.uninstaller) return files;
  std::erase_if(*files, [](const Entry& e) { return is_top_level_uninstaller(e.path); });
  std::uint64_t size = 0;
  if (sizes) {
    std::error_code ec;
    size = fs::file_size(*options.uninstaller, ec);
    if (ec) return std::unexpected("cannot read the uninstaller " + in_quotes(options.uninstaller->string()) + ": " + ec.message());
  }
  Entry uninstaller{"uninstall.exe", size};
  // erase_if keeps the order, so the list is still sorted and lower_bound finds the place that
  // keeps it so, for example after "readme.txt" and before "vendor/a.dll".
  const auto at = std::lower_bound(files->begin(), files->end(), uninstaller,
                                   [](const Entry& a, const Entry& b) { return a.path < b.path; });
  files->insert(at, std::move(uninstaller));
  // list_files checked the list without this entry, so the check is repeated.
  if (auto r = refuse_clashes(*files); !r) return std::unexpected(r.error());
  return files;
}

Result<PackSummary> pack_folder(const fs::path& folder, std::string_view version, const fs::path& out,
                                const PackOptions& options) {
  auto files = packed_entries(folder, options);
  if (!files) return std::unexpected(files.error());
  PackSummary summary;
  summary.files = std::move(*files);
  for (const Entry& e : summary.files) summary.bytes += e.size;
  if (auto hashed = hash_files(folder, summary.files, options); !hashed) return std::unexpected(hashed.error());

  // write_payload sets summary.compressed through a reference when it succeeds, so the summary is
  // complete only after write_replacing returns.
  auto written = write_replacing(out, [&](std::FILE* file) {
    return write_payload(file, folder, version, summary.files, options, summary.compressed);
  });
  if (!written) return std::unexpected(written.error());
  return summary;
}

}  // namespace qora::packer
