#include "update.hpp"

#include <lzma.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "common/sha256.hpp"
#include "common/version_order.hpp"
#include "make_patch.hpp"
#include "pack_steps.hpp"
#include "payload/path_rule.hpp"
#include "payload/x86_filter.hpp"
#include "pe_image.hpp"

namespace qora::packer {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t xz_magic[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr std::string_view payload_resource = "10/QORA_PAYLOAD/";  // RCDATA, any language

// The base's bytes and, inside them, its payload blob.
struct Base {
  std::vector<std::uint8_t> bytes;
  std::span<const std::uint8_t> blob;
};

Result<Base> load_base(const fs::path& path) {
  const std::string name = in_quotes(path.string());
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::unexpected("cannot read the base " + name + ": no such file");
  const auto size = fs::file_size(path, ec);
  std::ifstream in(path, std::ios::binary);
  Base base;
  base.bytes.resize(ec ? 0 : size);
  in.read(reinterpret_cast<char*>(base.bytes.data()), static_cast<std::streamsize>(base.bytes.size()));
  if (ec || !in || in.peek() != std::ifstream::traits_type::eof()) return std::unexpected("cannot read the base " + name);
  const std::span<const std::uint8_t> bytes(base.bytes);
  if (bytes.size() >= sizeof xz_magic && std::equal(std::begin(xz_magic), std::end(xz_magic), bytes.begin())) {
    base.blob = bytes;
    return base;
  }
  if (bytes.size() < 2 || bytes[0] != 'M' || bytes[1] != 'Z') {
    return std::unexpected("the base " + name + " is neither a setup program nor a setup payload (.xz)");
  }
  auto image = release::read_pe_image(bytes);
  if (!image) return std::unexpected("the base " + name + " cannot be read as a setup program: " + image.error());
  const auto found = std::find_if(image->resources.begin(), image->resources.end(),
                                  [](const release::Resource& r) { return r.key.starts_with(payload_resource); });
  if (found == image->resources.end()) return std::unexpected("the base " + name + " carries no setup payload");
  base.blob = found->data;
  return base;
}

// The base's payload opened, checked for what an update needs (hashes, an earlier version).
Result<PayloadReader> open_base(const fs::path& path, std::span<const std::uint8_t> blob, std::string_view version) {
  const std::string name = in_quotes(path.string());
  auto reader = open_payload(blob);
  if (!reader) return std::unexpected("the base " + name + " holds no readable setup payload: " + reader.error().text);
  const Header& header = reader->header();
  if (header.is_update()) {
    return std::unexpected("the base " + name + " is an update, not a full setup: give the full setup (or payload) of the "
                           "earlier version");
  }
  for (const Entry& e : header.files) {
    if (!e.sha256) {
      return std::unexpected("the base " + name + " has no hash for " + in_quotes(e.path) +
                             ": it was packed before payloads carried hashes, so an update cannot tell its files");
    }
  }
  const auto order = compare_versions(header.version, version);
  if (order == 0) {
    return std::unexpected("the base " + name + " is version " + header.version + ", the same as this update's (" +
                           std::string(version) + ")");
  }
  if (order > 0) {
    return std::unexpected("the base " + name + " is version " + header.version + ", later than this update's " +
                           std::string(version));
  }
  return std::move(*reader);
}

// Whether `data` alone, compressed with the container's settings, takes more than `limit` bytes.
// Stops as soon as it does: a small patch is weighed against a few chunks of its file.
Result<bool> compresses_beyond(std::span<const std::uint8_t> data, std::uint64_t limit) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 6)) return std::unexpected(std::string("the xz encoder has no preset 6"));
  options.dict_size = update_dictionary_size;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&stream, filters) != LZMA_OK) {
    return std::unexpected(std::string("cannot start the xz encoder (not enough memory?)"));
  }
  std::unique_ptr<lzma_stream, decltype(&lzma_end)> owner(&stream, &lzma_end);
  std::vector<std::uint8_t> out(1 << 16);
  constexpr std::size_t piece = 256 << 10;
  for (std::size_t at = 0;;) {
    const bool last = data.size() - at <= piece;
    const std::size_t n = last ? data.size() - at : piece;
    stream.next_in = data.data() + at;
    stream.avail_in = n;
    at += n;
    lzma_ret ret = LZMA_OK;
    do {
      stream.next_out = out.data();
      stream.avail_out = out.size();
      ret = lzma_code(&stream, last ? LZMA_FINISH : LZMA_RUN);
      if (ret != LZMA_OK && ret != LZMA_STREAM_END) {
        return std::unexpected("the xz encoder failed with code " + std::to_string(static_cast<int>(ret)));
      }
      if (stream.total_out > limit) return true;
    } while (last ? ret != LZMA_STREAM_END : stream.avail_in > 0);
    if (last) return false;
  }
}

// A's file of B's path in any case, else the first of A's files (in A's order) with B's file
// name: the source a patch is tried from. Identities as the path rule makes them.
class SourceFinder {
 public:
  explicit SourceFinder(const std::vector<Entry>& base) {
    for (std::size_t i = 0; i < base.size(); ++i) {
      const std::string identity = path_identity(base[i].path).value_or(base[i].path);
      by_path_.emplace(identity, i);
      by_name_.emplace(file_name(identity), i);  // the first of a name stays
    }
  }
  std::optional<std::size_t> find(const std::string& path) const {
    const std::string identity = path_identity(path).value_or(path);
    if (auto it = by_path_.find(identity); it != by_path_.end()) return it->second;
    if (auto it = by_name_.find(file_name(identity)); it != by_name_.end()) return it->second;
    return std::nullopt;
  }

 private:
  static std::string file_name(const std::string& identity) {
    const std::size_t slash = identity.find_last_of('\\');
    return slash == std::string::npos ? identity : identity.substr(slash + 1);
  }
  std::map<std::string, std::size_t> by_path_;
  std::map<std::string, std::size_t> by_name_;
};

// Reads the listed files of A (each checked against its hash) in one pass through the payload;
// the others are skipped, and nothing after the last listed one is decoded.
Result<std::map<std::size_t, std::vector<std::uint8_t>>> read_base_files(PayloadReader& reader,
                                                                         const std::set<std::size_t>& wanted,
                                                                         const std::string& name) {
  std::map<std::size_t, std::vector<std::uint8_t>> bytes;
  const auto& files = reader.header().files;
  const auto flags = std::make_unique<bool[]>(files.size());  // all false
  for (std::size_t i : wanted) flags[i] = true;
  reader.select(std::span<const bool>(flags.get(), files.size()));
  for (std::size_t i = 0; i < files.size() && !wanted.empty() && i <= *wanted.rbegin(); ++i) {
    const Entry& e = files[i];
    if (!flags[i]) {
      if (auto r = reader.skip(e.size); !r) return std::unexpected("the base " + name + " is damaged: " + r.error().text);
      continue;
    }
    std::vector<std::uint8_t> data(e.size);
    if (auto r = reader.read_exact(data); !r) return std::unexpected("the base " + name + " is damaged: " + r.error().text);
    if (sha256_of(data) != *e.sha256) {
      return std::unexpected("the base " + name + " is damaged: " + in_quotes(e.path) + " does not match its hash");
    }
    bytes.emplace(i, std::move(data));
  }
  return bytes;
}

// True for the bytes of a Windows program (an "MZ" header): its patch may gain from the x86 filter.
bool is_program(std::span<const std::uint8_t> bytes) { return bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z'; }

// The patch of `target` against `reference`, made through the x86 filter when `x86` says so.
Result<ChosenPatch> patch_with(std::span<const std::uint8_t> reference, std::span<const std::uint8_t> target, bool x86,
                               const PatchSettings& settings) {
  if (!x86) {
    auto plain = make_patch(reference, target, settings);
    if (!plain) return std::unexpected(plain.error());
    return ChosenPatch{std::move(*plain), false};
  }
  std::vector<std::uint8_t> ref(reference.begin(), reference.end());
  std::vector<std::uint8_t> tgt(target.begin(), target.end());
  x86_convert(ref);
  x86_convert(tgt);
  auto filtered = make_patch(ref, tgt, settings);
  if (!filtered) return std::unexpected(filtered.error());
  return ChosenPatch{std::move(*filtered), true};
}

// The patch of `target` against `reference`: a quick one first (a fast level with long matches
// finds what the file kept of its earlier version), kept when it is at most 1/256 of the file, since
// the slow levels could then save less than that and take minutes on a large file that changed
// little (some 60 times as long on the sample's 55 MB program). Between two Windows programs a
// quick patch through the x86 filter is made too (a fifth smaller on some programs, larger on
// others: only measuring tells), and only the smaller form gets make_patch's slow best, so that a
// program costs one slow patch. The smallest patch made is kept.
Result<ChosenPatch> best_patch(std::span<const std::uint8_t> reference, std::span<const std::uint8_t> target) {
  PatchSettings quick;
  quick.level = 9;
  auto chosen = patch_with(reference, target, false, quick);
  if (!chosen) return chosen;
  if (chosen->bytes.size() <= target.size() / 256) return chosen;
  if (is_program(reference) && is_program(target)) {
    auto filtered = patch_with(reference, target, true, quick);
    if (!filtered) return filtered;
    if (filtered->bytes.size() < chosen->bytes.size()) chosen = std::move(filtered);
  }
  auto best = patch_with(reference, target, chosen->x86, PatchSettings{});
  if (!best) return best;
  return best->bytes.size() < chosen->bytes.size() ? std::move(best) : std::move(chosen);
}

Result<std::vector<std::uint8_t>> read_whole(const fs::path& folder, const Entry& e, const PackOptions& options) {
  std::vector<std::uint8_t> data(e.size);
  std::size_t at = 0;
  std::vector<std::uint8_t> buffer(1 << 20);
  auto hash = read_file(folder, e, options, buffer, [&](std::span<const std::uint8_t> chunk) -> Result<void> {
    std::copy(chunk.begin(), chunk.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
    at += chunk.size();
    return {};
  });
  if (!hash) return std::unexpected(hash.error());
  if (*hash != *e.sha256) return std::unexpected(in_quotes(e.path) + " changed while it was packed");
  return data;
}

std::string manifest_text(const UpdateSummary& summary, std::string_view version, std::string_view full_setup_url) {
  nlohmann::ordered_json manifest;
  manifest["version"] = std::string(version);
  manifest["baseVersion"] = summary.base_version;
  if (!full_setup_url.empty()) manifest["fullSetupUrl"] = std::string(full_setup_url);
  manifest["sources"] = nlohmann::ordered_json::array();
  for (const Entry& e : summary.sources) {
    nlohmann::ordered_json item;
    item["path"] = e.path;
    item["size"] = e.size;
    item["sha256"] = sha256_hex(*e.sha256);
    manifest["sources"].push_back(std::move(item));
  }
  manifest["files"] = nlohmann::ordered_json::array();
  for (const UpdateFile& f : summary.files) {
    nlohmann::ordered_json item;
    item["path"] = f.entry.path;
    item["size"] = f.entry.size;
    item["sha256"] = sha256_hex(*f.entry.sha256);
    if (f.op != UpdateOp::add) {
      item["op"] = f.op == UpdateOp::keep ? "keep" : "patch";
      item["from"] = sha256_hex(*summary.sources[f.source].sha256);
    }
    if (f.op == UpdateOp::patch) item["patchSize"] = f.stored;
    if (f.op == UpdateOp::patch && f.x86) item["filter"] = "x86";
    manifest["files"].push_back(std::move(item));
  }
  return manifest.dump();
}

Result<void> write_update(std::FILE* file, const fs::path& folder, const std::string& manifest,
                          UpdateSummary& summary, const std::vector<std::vector<std::uint8_t>>& patches,
                          const PackOptions& options) {
  PackOptions form;
  form.block_size = update_dictionary_size;
  form.threads = options.threads;
  auto writer = std::make_unique<XzWriter>();
  if (auto r = writer->start(file, form); !r) return r;
  std::uint8_t fixed[12];
  std::copy_n(update_payload_magic, 8, fixed);
  const auto n = static_cast<std::uint32_t>(manifest.size());
  for (int i = 0; i < 4; ++i) fixed[8 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  if (auto r = writer->write(fixed, sizeof fixed); !r) return r;
  if (auto r = writer->write(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()); !r) return r;
  if (auto r = writer->end_block(); !r) return r;

  std::vector<std::uint8_t> buffer(1 << 20);
  for (std::size_t i = 0; i < summary.files.size(); ++i) {
    const UpdateFile& f = summary.files[i];
    if (f.op == UpdateOp::patch) {
      if (auto r = writer->write(patches[i].data(), patches[i].size()); !r) return r;
    } else if (f.op == UpdateOp::add) {
      auto hash = read_file(folder, f.entry, options, buffer, [&](std::span<const std::uint8_t> chunk) {
        return writer->write(chunk.data(), chunk.size());
      });
      if (!hash) return std::unexpected(hash.error());
      if (*hash != *f.entry.sha256) return std::unexpected(in_quotes(f.entry.path) + " changed while it was packed");
    }
  }
  if (auto r = writer->finish(); !r) return r;
  summary.compressed = writer->written();
  return {};
}

}  // namespace

Result<std::string> check_base(const fs::path& base_path, std::string_view version) {
  auto base = load_base(base_path);
  if (!base) return std::unexpected(base.error());
  auto reader = open_base(base_path, base->blob, version);
  if (!reader) return std::unexpected(reader.error());
  return reader->header().version;
}

Result<UpdateSummary> pack_update(const fs::path& base_path, const fs::path& folder, std::string_view version,
                                  const fs::path& out, const PackOptions& options, std::string_view full_setup_url) {
  const std::string name = in_quotes(base_path.string());
  if (!full_setup_url.empty()) {
    // The setup shows it as the address to download from, and refuses any other.
    const bool printable = std::ranges::all_of(full_setup_url, [](char c) { return c > ' ' && c < 0x7F; });
    if (!full_setup_url.starts_with("https://") || full_setup_url.size() <= 8 || !printable) {
      return std::unexpected("the full setup's address must be an https address without blanks: " +
                             in_quotes(std::string(full_setup_url)));
    }
  }
  auto base = load_base(base_path);
  if (!base) return std::unexpected(base.error());
  auto reader = open_base(base_path, base->blob, version);
  if (!reader) return std::unexpected(reader.error());
  const std::vector<Entry> a = reader->header().files;

  auto files = packed_entries(folder, options);
  if (!files) return std::unexpected(files.error());
  if (auto hashed = hash_files(folder, *files, options); !hashed) return std::unexpected(hashed.error());

  UpdateSummary summary;
  summary.base_version = reader->header().version;
  // For each hash of A, the first of A's files (in A's order) that holds it: the one source that
  // the manifest lists for those bytes.
  std::map<Sha256Digest, std::size_t> first_with_hash;
  for (std::size_t i = 0; i < a.size(); ++i) first_with_hash.emplace(*a[i].sha256, i);
  const SourceFinder finder(a);

  // A's file each of B's files is made from (keep or patch candidate), by index in A.
  std::vector<std::optional<std::size_t>> made_from(files->size());
  std::set<std::size_t> to_read;
  for (std::size_t i = 0; i < files->size(); ++i) {
    const Entry& e = (*files)[i];
    summary.bytes += e.size;
    summary.files.push_back(UpdateFile{e, UpdateOp::add, 0, e.size});
    if (auto it = first_with_hash.find(*e.sha256); it != first_with_hash.end() && a[it->second].size == e.size) {
      summary.files[i].op = UpdateOp::keep;
      summary.files[i].stored = 0;
      made_from[i] = it->second;
      continue;
    }
    const auto candidate = e.size == 0 ? std::nullopt : finder.find(e.path);
    if (candidate && a[*candidate].size > 0) {
      made_from[i] = first_with_hash.at(*a[*candidate].sha256);
      to_read.insert(*made_from[i]);
    }
  }

  auto sources = read_base_files(*reader, to_read, name);
  if (!sources) return std::unexpected(sources.error());
  std::vector<std::vector<std::uint8_t>> patches(files->size());
  for (std::size_t i = 0; i < files->size(); ++i) {
    UpdateFile& f = summary.files[i];
    if (f.op != UpdateOp::add || !made_from[i]) continue;
    auto target = read_whole(folder, f.entry, options);
    if (!target) return std::unexpected(target.error());
    auto patch = best_patch(sources->at(*made_from[i]), *target);
    if (!patch) return std::unexpected("cannot make a patch for " + in_quotes(f.entry.path) + ": " + patch.error());
    auto larger = compresses_beyond(*target, patch->bytes.size());
    if (!larger) return std::unexpected(larger.error());
    if (*larger) {
      f.op = UpdateOp::patch;
      f.stored = patch->bytes.size();
      f.x86 = patch->x86;
      patches[i] = std::move(patch->bytes);
    } else {
      made_from[i].reset();  // added whole: it reads no source
    }
  }

  // The sources that some keep or patch reads, in A's order.
  std::map<std::size_t, std::size_t> source_index;
  for (const auto& from : made_from) {
    if (from) source_index.emplace(*from, 0);
  }
  for (auto& [at, index] : source_index) {
    index = summary.sources.size();
    summary.sources.push_back(a[at]);
  }
  for (std::size_t i = 0; i < files->size(); ++i) {
    if (made_from[i]) summary.files[i].source = source_index.at(*made_from[i]);
  }

  std::string manifest;
  try {
    manifest = manifest_text(summary, version, full_setup_url);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(std::string("the version is not valid UTF-8 text"));
  }
  if (manifest.size() > max_manifest_length) {
    return std::unexpected("the manifest would be " + std::to_string(manifest.size()) + " bytes long, more than the " +
                           std::to_string(max_manifest_length) + " bytes that the setup accepts");
  }
  auto written = write_replacing(out, [&](std::FILE* file) {
    return write_update(file, folder, manifest, summary, patches, options);
  });
  if (!written) return std::unexpected(written.error());
  return summary;
}

}  // namespace qora::packer
