#include "pack.hpp"

#include <lzma.h>
#include <unistd.h>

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
#include "payload/path_rule.hpp"

namespace qora::packer {

namespace fs = std::filesystem;

namespace {

std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

bool is_utf8(const std::string& text) { return utf16_to_utf8(utf8_to_utf16(text)) == text; }

// Streams bytes through the xz encoder into an open file.
class XzWriter {
 public:
  ~XzWriter() { lzma_end(&stream_); }

  Result<void> start(std::FILE* file, const PackOptions& pack) {
    file_ = file;
    blocks_ = pack.block_size != 0;
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, 6)) return std::unexpected(std::string("the xz encoder has no preset 6"));
    options.dict_size = pack.block_size == 0 ? dictionary_size : std::max(pack.block_size, LZMA_DICT_SIZE_MIN);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_ret ret;
    if (pack.block_size == 0) {
      // The single-threaded stream encoder writes one block whose header carries no sizes.
      ret = lzma_stream_encoder(&stream_, filters, LZMA_CHECK_CRC64);
    } else {
      // Each block is compressed on its own from a fixed cut of the input, so the bytes do not
      // depend on the number of threads; the threaded encoder records the sizes in each header.
      lzma_mt mt{};
      mt.threads = pack.threads != 0 ? pack.threads : std::max<std::uint32_t>(lzma_cputhreads(), 1);
      mt.block_size = pack.block_size;
      mt.timeout = 0;
      mt.filters = filters;
      mt.check = LZMA_CHECK_CRC64;
      ret = lzma_stream_encoder_mt(&stream_, &mt);
    }
    if (ret != LZMA_OK) return std::unexpected(std::string("cannot start the xz encoder (not enough memory?)"));
    return {};
  }

  Result<void> write(const std::uint8_t* data, std::size_t size) {
    stream_.next_in = data;
    stream_.avail_in = size;
    while (stream_.avail_in > 0) {
      if (auto r = step(LZMA_RUN); !r) return std::unexpected(r.error());
    }
    in_block_ += size;
    return {};
  }

  // Ends the current block here, so that the next bytes start a block of their own, which the
  // setup can decode, or leave undecoded, on its own. The cut depends only on where it is made,
  // so the bytes stay the same however many threads compress. The single-block form has no cuts.
  Result<void> end_block() {
    if (!blocks_ || in_block_ == 0) return {};
    stream_.avail_in = 0;
    for (;;) {
      auto r = step(LZMA_FULL_FLUSH);
      if (!r) return std::unexpected(r.error());
      if (*r) break;
    }
    in_block_ = 0;
    return {};
  }

  Result<void> finish() {
    for (;;) {
      auto r = step(LZMA_FINISH);
      if (!r) return std::unexpected(r.error());
      if (*r) return {};
    }
  }

  std::uint64_t written() const { return written_; }

 private:
  // One encoder call; true when the stream is complete.
  Result<bool> step(lzma_action action) {
    stream_.next_out = out_;
    stream_.avail_out = sizeof out_;
    const lzma_ret ret = lzma_code(&stream_, action);
    if (ret != LZMA_OK && ret != LZMA_STREAM_END) {
      return std::unexpected("the xz encoder failed with code " + std::to_string(static_cast<int>(ret)));
    }
    const std::size_t n = sizeof out_ - stream_.avail_out;
    if (n > 0 && std::fwrite(out_, 1, n, file_) != n) {
      return std::unexpected(std::string("cannot write the payload (disk full?)"));
    }
    written_ += n;
    return ret == LZMA_STREAM_END;
  }

  lzma_stream stream_ = LZMA_STREAM_INIT;
  std::FILE* file_ = nullptr;
  std::uint64_t written_ = 0;
  bool blocks_ = false;         // the multi-block form
  std::uint64_t in_block_ = 0;  // bytes written since the last cut
  std::uint8_t out_[1 << 16];
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

bool is_top_level_uninstaller(std::string_view path) {
  constexpr std::string_view name = "uninstall.exe";
  if (path.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = path[i] >= 'A' && path[i] <= 'Z' ? static_cast<char>(path[i] + 32) : path[i];
    if (c != name[i]) return false;
  }
  return true;
}

fs::path source_of(const fs::path& folder, const Entry& e, const PackOptions& options) {
  const bool replaced = options.uninstaller && e.path == "uninstall.exe";
  return replaced ? *options.uninstaller : folder / fs::path(e.path);
}

// Reads the entry's file in chunks, handing each to `take` (which may fail), and returns the
// SHA-256 of its bytes; fails, naming the file, when it cannot be opened or is shorter than its
// entry says, or as `take` fails.
template <typename Take>
Result<Sha256Digest> read_file(const fs::path& folder, const Entry& e, const PackOptions& options,
                               std::vector<std::uint8_t>& buffer, Take take) {
  std::ifstream in(source_of(folder, e, options), std::ios::binary);
  if (!in) return std::unexpected("cannot open " + in_quotes(e.path));
  Sha256 hash;
  std::uint64_t left = e.size;
  while (left > 0) {
    const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(left, buffer.size()));
    in.read(reinterpret_cast<char*>(buffer.data()), want);
    const std::streamsize got = in.gcount();
    if (got != want) return std::unexpected(in_quotes(e.path) + " became shorter while it was packed");
    const std::span<const std::uint8_t> chunk(buffer.data(), static_cast<std::size_t>(got));
    if (auto r = take(chunk); !r) return std::unexpected(r.error());
    hash.update(chunk);
    left -= static_cast<std::uint64_t>(got);
  }
  if (in.peek() != std::ifstream::traits_type::eof()) return std::unexpected(in_quotes(e.path) + " grew while it was packed");
  return hash.finish();
}

// Gives every entry the SHA-256 of its file's bytes: the manifest, which carries the hashes, comes
// before the files in the payload.
Result<void> hash_files(const fs::path& folder, std::vector<Entry>& files, const PackOptions& options) {
  std::vector<std::uint8_t> buffer(1 << 20);
  for (Entry& e : files) {
    auto hash = read_file(folder, e, options, buffer, [](std::span<const std::uint8_t>) -> Result<void> { return {}; });
    if (!hash) return std::unexpected(hash.error());
    e.sha256 = *hash;
  }
  return {};
}

Result<void> write_payload(std::FILE* file, const fs::path& folder, std::string_view version,
                           const std::vector<Entry>& files, const PackOptions& options, std::uint64_t& compressed) {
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
  compressed = writer->written();
  return {};
}

// Refuses what the setup's reader refuses beyond the case duplicates that the listing names
// itself: two paths that Windows resolves to one file (a trailing dot or blank), and a file whose
// name is a folder on another's way, which a case-sensitive folder can hold ("a" and "A/x").
Result<void> refuse_clashes(const std::vector<Entry>& files) {
  std::vector<std::string> identities;
  identities.reserve(files.size());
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
  const auto at = std::lower_bound(files->begin(), files->end(), uninstaller,
                                   [](const Entry& a, const Entry& b) { return a.path < b.path; });
  files->insert(at, std::move(uninstaller));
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

  fs::path temporary = out;
  temporary += ".partial-" + std::to_string(::getpid());
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(temporary.c_str(), "wb"));
  if (!file) return std::unexpected("cannot create " + in_quotes(temporary.string()));
  auto written = write_payload(file.get(), folder, version, summary.files, options, summary.compressed);
  const bool closed = std::fclose(file.release()) == 0;
  std::error_code ec;
  if (written && !closed) written = std::unexpected(std::string("cannot write the payload (disk full?)"));
  if (written) {
    fs::rename(temporary, out, ec);
    if (ec) written = std::unexpected("cannot rename the payload to " + in_quotes(out.string()) + ": " + ec.message());
  }
  if (!written) {
    fs::remove(temporary, ec);
    return std::unexpected(written.error());
  }
  return summary;
}

}  // namespace qora::packer
