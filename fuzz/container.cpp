// The container reader over arbitrary decompressed bytes, of either form. Beyond not crashing: an
// opened reader's manifest lies inside the input and names only safe paths, no file twice and no
// file that is also a folder on another path's way (under the same case rules); an update
// payload's operations each name a source it lists, a kept file is its source's bytes, and every
// file has a hash; every read hands out
// exactly the input's next bytes, a read fails exactly where the bytes run out and then stays
// failed, and nothing can be read past the last announced file.
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "fuzz_check.hpp"
#include "payload/container.hpp"
#include "payload/path_rule.hpp"

using qora::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  auto reader = qora::open_container(input);
  if (!reader) {
    require(!reader.error().text.empty(), "a refused container has a message");
    return 0;
  }
  require(size >= 12, "an opened container holds the magic and the length");
  const std::size_t length = data[8] | data[9] << 8 | data[10] << 16 | static_cast<std::size_t>(data[11]) << 24;
  require(length <= qora::max_manifest_length && 12 + length <= size, "the manifest lies inside the input");
  std::unordered_set<std::string> identities;
  for (const qora::Entry& entry : reader->header().files) {
    require(qora::safe_relative_path(entry.path).has_value(), "every manifest path is safe");
    require(identities.insert(qora::path_identity(entry.path).value()).second, "no file is named twice");
    if (entry.sha256) {
      require(qora::parse_sha256_hex(qora::sha256_hex(*entry.sha256)) == entry.sha256, "a hash reads back as written");
    }
  }
  const qora::Header& header = reader->header();
  require(header.is_update() == (std::memcmp(data, qora::update_payload_magic, 8) == 0), "the magic tells the form");
  for (const qora::SourceFile& source : header.sources) {
    require(header.is_update(), "only an update payload has sources");
    require(qora::safe_relative_path(source.path).has_value(), "every source path is safe");
  }
  for (const qora::Entry& entry : header.files) {
    if (!header.is_update()) {
      require(entry.op == qora::EntryOp::Add && entry.stored_size() == entry.size, "a full payload holds files whole");
      continue;
    }
    require(entry.sha256.has_value(), "every file of an update has a hash");
    if (entry.op == qora::EntryOp::Add) continue;
    const qora::SourceFile* source = entry.from ? header.source(*entry.from) : nullptr;
    require(source != nullptr, "keep and patch name a listed source");
    if (entry.op == qora::EntryOp::Keep) {
      require(source->sha256 == *entry.sha256 && source->size == entry.size, "a kept file is its source");
    }
  }
  // Checked the slow way, folder by folder up each path.
  for (const std::string& identity : identities) {
    for (std::size_t at = identity.find('\\'); at != std::string::npos; at = identity.find('\\', at + 1)) {
      require(!identities.contains(identity.substr(0, at)), "no file is also the folder of another");
    }
  }

  // Chunk sizes vary so that reads straddle file and input boundaries in different places.
  constexpr std::size_t chunks[] = {1, 4096, 3, 64, 65536};
  std::vector<std::uint8_t> buffer;
  std::size_t offset = 12 + length;
  std::size_t turn = 0;
  for (const qora::Entry& entry : reader->header().files) {
    std::uint64_t left = entry.stored_size();
    while (left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunks[turn++ % std::size(chunks)]));
      buffer.assign(n, 0);
      auto r = reader->read_exact(buffer);
      const bool available = n <= size - offset;
      require(r.has_value() == available, "a read succeeds exactly when its bytes are in the input");
      if (!r) {
        require(r.error().kind == qora::IoErrorKind::UnexpectedEof, "running out of bytes is an end of data");
        std::uint8_t byte[1];
        require(!reader->read_exact(byte).has_value(), "a failed reader stays failed");
        return 0;
      }
      require(std::memcmp(buffer.data(), data + offset, n) == 0, "a read hands out the input's next bytes");
      offset += n;
      left -= n;
    }
  }
  std::uint8_t byte[1];
  require(!reader->read_exact(byte).has_value(), "nothing is read past the last announced file");
  return 0;
}
