#pragma once
// Test helpers: build containers byte by byte and compress them with liblzma's encoder, so that
// each test states exactly the bytes it feeds the reader.
#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qora::testing {

// Magic, little-endian length, manifest, data; `length` overrides the length field.
inline std::string raw_container(std::string_view manifest, std::string_view data,
                                 std::int64_t length = -1, std::string_view magic = "QORAPAY1") {
  const auto n = static_cast<std::uint32_t>(length < 0 ? manifest.size() : length);
  std::string out(magic);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out += manifest;
  out += data;
  return out;
}

// One xz stream of one block with no sizes in its header, the given check and a small dictionary:
// the packer's single-block form, in miniature.
inline std::vector<std::uint8_t> xz(std::string_view bytes, lzma_check check = LZMA_CHECK_CRC64) {
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_easy_encoder(&stream, 1, check) != LZMA_OK) throw std::runtime_error("cannot start the xz encoder");
  std::vector<std::uint8_t> out(lzma_stream_buffer_bound(bytes.size()));
  stream.next_in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  stream.avail_in = bytes.size();
  stream.next_out = out.data();
  stream.avail_out = out.size();
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK) ret = lzma_code(&stream, LZMA_FINISH);
  out.resize(out.size() - stream.avail_out);
  lzma_end(&stream);
  if (ret != LZMA_STREAM_END) throw std::runtime_error("xz encoding failed");
  return out;
}

// One xz stream of blocks of `block_size` decompressed bytes each (the last one shorter), with
// their sizes in the block headers, CRC64 and LZMA2 with a dictionary the size of one block: the
// form the packer writes by default, in miniature.
inline std::vector<std::uint8_t> xz_blocks(std::string_view bytes, std::uint32_t block_size) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 1)) throw std::runtime_error("no xz preset 1");
  options.dict_size = std::max<std::uint32_t>(block_size, LZMA_DICT_SIZE_MIN);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_mt mt{};
  mt.threads = 2;
  mt.block_size = block_size;
  mt.filters = filters;
  mt.check = LZMA_CHECK_CRC64;
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_stream_encoder_mt(&stream, &mt) != LZMA_OK) throw std::runtime_error("cannot start the xz encoder");
  std::vector<std::uint8_t> out(lzma_stream_buffer_bound(bytes.size()) + 64 * (bytes.size() / block_size + 1));
  stream.next_in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  stream.avail_in = bytes.size();
  stream.next_out = out.data();
  stream.avail_out = out.size();
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK) ret = lzma_code(&stream, LZMA_FINISH);
  out.resize(out.size() - stream.avail_out);
  lzma_end(&stream);
  if (ret != LZMA_STREAM_END) throw std::runtime_error("xz encoding failed");
  return out;
}

// Where each block of a stream lies, read from its index: the block's first byte and its whole
// size (header, data, padding and the 8-byte CRC64 at its end).
struct BlockSpan {
  std::size_t offset = 0;
  std::size_t size = 0;
};
inline std::vector<BlockSpan> blocks_of(const std::vector<std::uint8_t>& blob) {
  const std::size_t footer = blob.size() - 12;
  const std::uint32_t backward = blob[footer + 4] | blob[footer + 5] << 8 | blob[footer + 6] << 16 |
                                 static_cast<std::uint32_t>(blob[footer + 7]) << 24;
  std::size_t position = footer - (static_cast<std::size_t>(backward) + 1) * 4;
  lzma_index* index = nullptr;
  std::uint64_t memlimit = UINT64_MAX;
  if (lzma_index_buffer_decode(&index, &memlimit, nullptr, blob.data(), &position, footer) != LZMA_OK) {
    throw std::runtime_error("cannot read the stream's index");
  }
  std::vector<BlockSpan> out;
  lzma_index_iter it;
  lzma_index_iter_init(&it, index);
  while (!lzma_index_iter_next(&it, LZMA_INDEX_ITER_BLOCK)) {
    out.push_back({static_cast<std::size_t>(it.block.compressed_file_offset),
                   static_cast<std::size_t>(it.block.total_size)});
  }
  lzma_index_end(index, nullptr);
  return out;
}

// Offset of the block's integrity check in a single-block stream: the 8 bytes (CRC64) just before
// the index, whose size the stream footer records.
inline std::size_t check_offset(const std::vector<std::uint8_t>& blob) {
  const std::size_t footer = blob.size() - 12;
  const std::uint32_t backward = blob[footer + 4] | blob[footer + 5] << 8 | blob[footer + 6] << 16 |
                                 static_cast<std::uint32_t>(blob[footer + 7]) << 24;
  const std::size_t index = footer - (static_cast<std::size_t>(backward) + 1) * 4;
  return index - 8;
}

// The blob with the dictionary-size property of its first block's LZMA2 filter replaced and the
// block header's CRC32 made right again: a block that names another dictionary.
inline std::vector<std::uint8_t> with_dictionary_property(std::vector<std::uint8_t> blob, std::uint8_t property) {
  const std::size_t header = 12;  // the stream header's size
  const std::size_t size = (static_cast<std::size_t>(blob.at(header)) + 1) * 4;
  const std::uint8_t flags = blob.at(header + 1);
  std::size_t at = header + 2;
  // The optional compressed and uncompressed sizes, each a variable-length integer.
  for (std::uint8_t field : {0x40, 0x80}) {
    if ((flags & field) == 0) continue;
    while (blob.at(at) & 0x80) ++at;
    ++at;
  }
  // One filter: id 0x21 (LZMA2) with one property byte.
  if ((flags & 0x03) != 0 || blob.at(at) != 0x21 || blob.at(at + 1) != 1) {
    throw std::runtime_error("not the block header that xz() writes");
  }
  blob[at + 2] = property;
  const std::uint32_t crc = lzma_crc32(blob.data() + header, size - 4, 0);
  for (std::size_t i = 0; i < 4; ++i) blob[header + size - 4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  return blob;
}

}  // namespace qora::testing
