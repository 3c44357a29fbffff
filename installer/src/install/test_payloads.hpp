#pragma once
// Test support: small payloads packed in the test itself, and reading a folder back.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <nlohmann/json.hpp>

#include "common/sha256.hpp"
#include "common/win_text.hpp"
#include "install/scratch_folder.hpp"
#include "payload/test_packing.hpp"
#include "payload/x86_filter.hpp"

namespace qora::testing {

using Files = std::vector<std::pair<std::string, std::string>>;  // manifest path, content

// The SHA-256 of a text's bytes.
inline Sha256Digest sha256_of_text(std::string_view bytes) {
  return sha256_of(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

enum class Hashes { with, without };

// The payload of the files, in the multi-block form that the packer writes, with blocks of 64 KiB
// so that even a small payload is decoded on several threads. Each entry carries its file's hash
// as the packer writes it, unless `hashes` says otherwise (a payload from before hashes); a hash in
// `claimed` (by manifest path) stands in for the real one.
inline std::vector<std::uint8_t> pack(const Files& files, std::string_view version = "9.1.0",
                                      Hashes hashes = Hashes::with,
                                      const std::map<std::string, std::string>& claimed = {}) {
  nlohmann::ordered_json manifest;
  manifest["version"] = version;
  manifest["files"] = nlohmann::ordered_json::array();
  std::string data;
  for (const auto& [path, bytes] : files) {
    nlohmann::ordered_json entry = {{"path", path}, {"size", bytes.size()}};
    if (hashes == Hashes::with) {
      const auto stand_in = claimed.find(path);
      entry["sha256"] = stand_in != claimed.end() ? stand_in->second : sha256_hex(sha256_of_text(bytes));
    }
    manifest["files"].push_back(std::move(entry));
    data += bytes;
  }
  return xz_blocks(raw_container(manifest.dump(), data), 65536);
}

// A zstd frame that makes `target` from `reference` (the patch form of update payloads), at a fast
// level: the tests need correct patches, not small ones.
inline std::string zstd_patch(std::string_view reference, std::string_view target) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  int window = 10;
  while (window < 31 && (std::size_t{1} << window) < reference.size() + target.size()) ++window;
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_dictIDFlag, 0);
  ZSTD_CCtx_refPrefix(cctx, reference.data(), reference.size());
  std::string out(ZSTD_compressBound(target.size()), '\0');
  const std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), target.data(), target.size());
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// How pack_update made each file of the new version.
enum class UpdateOp { keep, patch, add };

// The update payload from `old_files` (version `base`) to `new_files` (version `version`), made the
// way the packer chooses: a file of the old version with the same bytes is kept (whatever its
// path), a file with an old one under the same path (ASCII case ignored) is patched against it
// unless `adds` names it, any other file is added whole. `claimed` stands in for a new file's
// real hash (by path). `ops`, when given, receives each file's operation. `full_setup_url`, when
// given, is the manifest's address of the full setup. The files that `x86` names are patched
// through the x86 filter.
inline std::vector<std::uint8_t> pack_update(const Files& old_files, const Files& new_files, std::string_view base,
                                             std::string_view version, const std::set<std::string>& adds = {},
                                             std::vector<UpdateOp>* ops = nullptr,
                                             const std::map<std::string, std::string>& claimed = {},
                                             std::string_view full_setup_url = {},
                                             const std::set<std::string>& x86 = {}) {
  const auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
  };
  std::vector<bool> used(old_files.size(), false);
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  std::string data;
  for (const auto& [path, bytes] : new_files) {
    const std::string hash = sha256_hex(sha256_of_text(bytes));
    const auto stand_in = claimed.find(path);
    nlohmann::ordered_json entry = {{"path", path}, {"size", bytes.size()},
                                    {"sha256", stand_in != claimed.end() ? stand_in->second : hash}};
    UpdateOp op = UpdateOp::add;
    for (std::size_t i = 0; i < old_files.size() && op == UpdateOp::add; ++i) {
      if (old_files[i].second == bytes) {
        // The first old file with these bytes is the source of them all.
        for (std::size_t j = 0; j < i; ++j) {
          if (old_files[j].second == bytes) i = j;
        }
        used[i] = true;
        entry["op"] = "keep";
        entry["from"] = hash;
        op = UpdateOp::keep;
      }
    }
    for (std::size_t i = 0; i < old_files.size() && op == UpdateOp::add && !adds.contains(path); ++i) {
      if (lower(old_files[i].first) != lower(path)) continue;
      std::size_t source = i;
      for (std::size_t j = 0; j < i; ++j) {
        if (old_files[j].second == old_files[i].second) source = j;
      }
      used[source] = true;
      std::string reference = old_files[source].second;
      std::string target = bytes;
      const bool filter = x86.contains(path);
      if (filter) {
        x86_convert(std::span(reinterpret_cast<std::uint8_t*>(reference.data()), reference.size()));
        x86_convert(std::span(reinterpret_cast<std::uint8_t*>(target.data()), target.size()));
      }
      const std::string patch = zstd_patch(reference, target);
      entry["op"] = "patch";
      entry["from"] = sha256_hex(sha256_of_text(old_files[source].second));
      entry["patchSize"] = patch.size();
      if (filter) entry["filter"] = "x86";
      data += patch;
      op = UpdateOp::patch;
    }
    if (op == UpdateOp::add) data += bytes;
    if (ops) ops->push_back(op);
    entries.push_back(std::move(entry));
  }
  nlohmann::ordered_json sources = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < old_files.size(); ++i) {
    if (!used[i]) continue;
    sources.push_back({{"path", old_files[i].first},
                       {"size", old_files[i].second.size()},
                       {"sha256", sha256_hex(sha256_of_text(old_files[i].second))}});
  }
  nlohmann::ordered_json manifest;
  manifest["version"] = version;
  manifest["baseVersion"] = base;
  if (!full_setup_url.empty()) manifest["fullSetupUrl"] = full_setup_url;
  manifest["sources"] = std::move(sources);
  manifest["files"] = std::move(entries);
  return xz_blocks(raw_container(manifest.dump(), data, -1, "QORAUPD1"), 65536);
}

// Bytes that differ per seed, `size` long.
inline std::string content(std::string_view seed, std::size_t size) {
  std::string out;
  out.reserve(size);
  std::uint32_t x = 2166136261u;
  for (char c : seed) x = (x ^ static_cast<unsigned char>(c)) * 16777619u;
  while (out.size() < size) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    out += static_cast<char>('a' + x % 26);
  }
  return out;
}

// A package tree of `count` small text files (200 bytes to 8 KB, most near 2 KB) in nested folders,
// after two executables larger than one write chunk: the shape of an application that ships a
// script runtime. Another `edition` changes nine files in ten, leaves the rest as they were, and
// drops and adds a few, as an update does.
inline Files package_tree(int count, int edition = 1) {
  Files files = {{"QORA.exe", content("exe" + std::to_string(edition), 600000)},
                 {"tools/helper.exe", content("helper" + std::to_string(edition), 300000)}};
  std::uint32_t x = 12345u;
  const auto next = [&x] {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    return x;
  };
  for (int i = 0; i < count; ++i) {
    const std::uint32_t spread = next() % 1000;
    const std::size_t size = 200 + (spread < 900 ? spread * 3 : (spread - 900) * 60);
    // Every 40th file exists in one edition only: dropped by the next, new in it.
    if (i % 40 == 39 && (i / 40) % 2 != edition % 2) continue;
    const std::string path = "runtime/lib/pkg" + std::to_string(i / 200) + "/mod" + std::to_string(i / 20 % 10) +
                             (i % 3 == 0 ? "/sub/deep/" : "/") + "f" + std::to_string(i) + ".py";
    const std::string seed = i % 10 == 0 ? path : path + "#" + std::to_string(edition);
    files.emplace_back(path, content(seed, size));
  }
  return files;
}

// Every file below the folder, relative with backslashes, with its bytes.
inline std::map<std::string, std::string> folder_files(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(folder)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      out[path_to_utf8(std::filesystem::relative(entry.path(), folder))] = read_file(entry.path());
    }
  }
  return out;
}

// The files as `folder_files` would report them once installed.
inline std::map<std::string, std::string> expected_files(const Files& files) {
  std::map<std::string, std::string> out;
  for (const auto& [path, bytes] : files) {
    std::string key = path;
    std::replace(key.begin(), key.end(), '/', '\\');
    out[key] = bytes;
  }
  return out;
}

}  // namespace qora::testing
