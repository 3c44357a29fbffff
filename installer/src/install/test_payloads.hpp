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

#include "common/win_text.hpp"
#include "install/scratch_folder.hpp"
#include "payload/test_packing.hpp"

namespace qora::testing {

using Files = std::vector<std::pair<std::string, std::string>>;  // manifest path, content

// The payload of the files, in the multi-block form that the packer writes, with blocks of 64 KiB
// so that even a small payload is decoded on several threads.
inline std::vector<std::uint8_t> pack(const Files& files, std::string_view version = "9.1.0") {
  nlohmann::ordered_json manifest;
  manifest["version"] = version;
  manifest["files"] = nlohmann::ordered_json::array();
  std::string data;
  for (const auto& [path, bytes] : files) {
    manifest["files"].push_back({{"path", path}, {"size", bytes.size()}});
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
