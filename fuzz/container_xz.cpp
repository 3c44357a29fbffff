// The container reader through xz, fed arbitrary compressed bytes. Most inputs stop at the xz
// checks; those that decode are compared with a decoder of our own here: the reader hands out
// exactly the bytes that the stream decodes to, and when the whole stream decodes, the reader
// agrees with the reader over the decompressed container on the manifest and on every read.
// A second reader selects and skips files by the input's last byte (on threads, when the blob
// can be decoded block by block): what it reads must be the same bytes at the same places.
#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "fuzz_check.hpp"
#include "payload/container.hpp"

using qora::fuzz::require;

namespace {

// Decoding stops here: a few kilobytes of input can stand for many megabytes of output.
constexpr std::size_t decoded_cap = 4 << 20;

struct Decoded {
  std::vector<std::uint8_t> bytes;  // what the stream decodes to, up to the first failure or the cap
  bool complete = false;            // the stream ended with every check passed
  bool capped = false;              // decoding stopped at the cap
};

Decoded decode(std::span<const std::uint8_t> input) {
  Decoded out;
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&stream, qora::max_decoder_memory, LZMA_TELL_UNSUPPORTED_CHECK) != LZMA_OK) return out;
  stream.next_in = input.data();
  stream.avail_in = input.size();
  std::uint8_t chunk[16384];
  while (true) {
    stream.next_out = chunk;
    stream.avail_out = sizeof chunk;
    const lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
    out.bytes.insert(out.bytes.end(), chunk, chunk + (sizeof chunk - stream.avail_out));
    if (ret == LZMA_STREAM_END) {
      out.complete = true;
      break;
    }
    if (ret != LZMA_OK) break;
    if (out.bytes.size() >= decoded_cap) {
      out.capped = true;
      break;
    }
  }
  lzma_end(&stream);
  return out;
}

// Reads every announced file in 4 KiB pieces, up to the cap; the bytes read, and whether every
// read succeeded.
std::pair<std::vector<std::uint8_t>, bool> read_files(qora::PayloadReader& reader) {
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[4096];
  for (const qora::Entry& entry : reader.header().files) {
    std::uint64_t left = entry.size;
    while (left > 0) {
      if (out.size() >= decoded_cap) return {std::move(out), false};
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof chunk));
      if (!reader.read_exact(std::span(chunk, n))) return {std::move(out), false};
      out.insert(out.end(), chunk, chunk + n);
      left -= n;
    }
  }
  return {std::move(out), true};
}

// Reads the files whose bit in `pattern` is set (file i takes bit i % 7) and skips the others,
// after selecting them the same way or (bit 7 set) the opposite ones; the files' bytes as the
// decoded stream holds them at their places, skipped ones as zeros, and whether every call
// succeeded.
std::pair<std::vector<std::uint8_t>, bool> read_some(qora::PayloadReader& reader, std::uint8_t pattern) {
  const auto& files = reader.header().files;
  const bool opposite = pattern & 0x80;
  const std::unique_ptr<bool[]> wanted(new bool[files.size()]);
  for (std::size_t i = 0; i < files.size(); ++i) wanted[i] = ((pattern >> (i % 7)) & 1) != opposite;
  reader.select(std::span<const bool>(wanted.get(), files.size()));
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[4096];
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::uint64_t left = files[i].size;
    // The same bound as read_files, which stops at the first chunk that starts at the cap.
    if (out.size() + left > decoded_cap + sizeof chunk) return {std::move(out), false};
    if (((pattern >> (i % 7)) & 1) == 0) {
      if (!reader.skip(left)) return {std::move(out), false};
      out.resize(out.size() + static_cast<std::size_t>(left));
      continue;
    }
    while (left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof chunk));
      if (!reader.read_exact(std::span(chunk, n))) return {std::move(out), false};
      out.insert(out.end(), chunk, chunk + n);
      left -= n;
    }
  }
  return {std::move(out), true};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const Decoded decoded = decode(input);
  auto reader = qora::open_payload(input);
  if (!reader) {
    require(!reader.error().text.empty(), "a refused payload has a message");
    if (decoded.complete) {
      auto plain = qora::open_container(decoded.bytes);
      require(!plain.has_value() && plain.error() == reader.error(),
              "a whole stream is refused as its decompressed container is");
    }
    return 0;
  }
  require(!decoded.bytes.empty(), "an opened payload decodes to something");
  const std::size_t length = decoded.bytes.size() >= 12
                                 ? (decoded.bytes[8] | decoded.bytes[9] << 8 | decoded.bytes[10] << 16 |
                                    static_cast<std::size_t>(decoded.bytes[11]) << 24)
                                 : 0;
  require(decoded.capped || 12 + length <= decoded.bytes.size(), "the manifest was decoded from the stream");
  const std::size_t data_start = 12 + length;

  const auto [got, all_read] = read_files(*reader);
  if (all_read) {
    require(decoded.complete || decoded.capped, "a reader that read every file saw the whole stream verified");
  }
  const std::size_t comparable = std::min(got.size(), decoded.bytes.size() - std::min(decoded.bytes.size(), data_start));
  require(std::equal(got.begin(), got.begin() + comparable, decoded.bytes.begin() + data_start),
          "the reader hands out the stream's decoded bytes");

  if (decoded.complete) {
    auto plain = qora::open_container(decoded.bytes);
    require(plain.has_value() && plain->header() == reader->header(),
            "a whole stream opens as its decompressed container does");
    const auto [plain_got, plain_all_read] = read_files(*plain);
    require(plain_got == got && plain_all_read == all_read, "both readers read the same bytes");
  }

  // The same blob, some files skipped: the files read hold the stream's bytes at their places.
  // Every other file, the other half with the opposite selected, and a choice that follows the
  // input's bytes.
  std::uint8_t mixed = 0;
  for (std::size_t i = 0; i < size; ++i) mixed = static_cast<std::uint8_t>(mixed * 31 + data[i]);
  for (const std::uint8_t pattern : {std::uint8_t{0x55}, std::uint8_t{0xAA}, mixed}) {
    auto some = qora::open_payload(input, qora::DecoderOptions{2, qora::max_decoder_memory});
    require(some.has_value() && some->header() == reader->header(), "a second opening gives the same manifest");
    const auto [some_got, some_all] = read_some(*some, pattern);
    for (std::size_t i = 0, at = 0; i < some->header().files.size() && at < some_got.size(); ++i) {
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(some->header().files[i].size, some_got.size() - at));
      if ((pattern >> (i % 7)) & 1) {
        const std::size_t known = std::min(n, decoded.bytes.size() - std::min(decoded.bytes.size(), data_start + at));
        require(std::equal(some_got.begin() + at, some_got.begin() + at + known, decoded.bytes.begin() + data_start + at),
                "a file read among skipped ones holds the stream's bytes");
      }
      at += n;
    }
    if (all_read) require(some_all, "skipping files of a payload whose every file reads never fails");
  }
  return 0;
}
