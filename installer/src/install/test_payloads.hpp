#pragma once
// Test support: small payloads packed in the test itself, and reading a folder back.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sha256.hpp"
#include "common/win_text.hpp"
#include "install/scratch_folder.hpp"
#include "payload/test_packing.hpp"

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
