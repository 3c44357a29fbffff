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
// size (header, data, padding and the 8-byte CRC64 at its end), its size without the padding,
// and where its decompressed bytes lie in the container.
struct BlockSpan {
  std::size_t offset = 0;
  std::size_t size = 0;
  std::uint64_t unpadded = 0;
  std::uint64_t out_offset = 0;
  std::uint64_t out_size = 0;
};
// Where the stream's index starts: the stream footer records its size.
inline std::size_t index_offset(const std::vector<std::uint8_t>& blob) {
  const std::size_t footer = blob.size() - 12;
  const std::uint32_t backward = blob[footer + 4] | blob[footer + 5] << 8 | blob[footer + 6] << 16 |
                                 static_cast<std::uint32_t>(blob[footer + 7]) << 24;
  return footer - (static_cast<std::size_t>(backward) + 1) * 4;
}
inline std::vector<BlockSpan> blocks_of(const std::vector<std::uint8_t>& blob) {
  const std::size_t footer = blob.size() - 12;
  std::size_t position = index_offset(blob);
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
                   static_cast<std::size_t>(it.block.total_size), it.block.unpadded_size,
                   it.block.uncompressed_file_offset, it.block.uncompressed_size});
  }
  lzma_index_end(index, nullptr);
  return out;
}

// The blob with its index written anew from `blocks` (their unpadded and decompressed sizes) and
// its stream footer made to match, both with right CRC32s: an index that says what a test wants.
inline std::vector<std::uint8_t> with_index(const std::vector<std::uint8_t>& blob, const std::vector<BlockSpan>& blocks) {
  lzma_index* index = lzma_index_init(nullptr);
  if (index == nullptr) throw std::runtime_error("no memory for an index");
  for (const BlockSpan& b : blocks) {
    if (lzma_index_append(index, nullptr, b.unpadded, b.out_size) != LZMA_OK) {
      lzma_index_end(index, nullptr);
      throw std::runtime_error("cannot add a block to the index");
    }
  }
  std::vector<std::uint8_t> out(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(index_offset(blob)));
  const std::size_t at = out.size();
  const lzma_vli size = lzma_index_size(index);
  out.resize(at + size + 12);
  std::size_t position = at;
  const lzma_ret encoded = lzma_index_buffer_encode(index, out.data(), &position, at + size);
  lzma_index_end(index, nullptr);
  if (encoded != LZMA_OK) throw std::runtime_error("cannot write the index");
  lzma_stream_flags flags{};
  flags.version = 0;
  flags.backward_size = size;
  flags.check = static_cast<lzma_check>(blob[7] & 0x0F);
  if (lzma_stream_footer_encode(&flags, out.data() + at + size) != LZMA_OK) throw std::runtime_error("cannot write the footer");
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

// The blob with the dictionary-size property of a block's LZMA2 filter replaced and the block
// header's CRC32 made right again: a block that names another dictionary. `header` is where the
// block starts; the first one by default, just after the stream header.
inline std::vector<std::uint8_t> with_dictionary_property(std::vector<std::uint8_t> blob, std::uint8_t property,
                                                          std::size_t header = 12) {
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
