/*
 * Runs bytes through liblzma into an open file and controls how an output file comes into being.
 * An XzWriter is used in the order start, then write and end_block as often as needed, then
 * finish; the last three loop over step, which makes one encoder call and writes out what it
 * produced. hash_files fills in the digests through read_file, and write_replacing lends a
 * temporary file to a callback and renames it once the callback and the close have both succeeded.
 */
#include "pack_steps.hpp"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <system_error>

namespace qora::packer {

namespace fs = std::filesystem;

Result<void> XzWriter::start(std::FILE* file, const PackOptions& pack) {
  file_ = file;
  blocks_ = pack.block_size != 0;
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 6)) return std::unexpected(std::string("the xz encoder has no preset 6"));
  // A block cannot refer back beyond its own start, so a dictionary of one block is enough; a
  // block size of 1 KiB still gets liblzma's minimum of 4 KiB.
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
    // lzma_cputhreads returns 0 when it cannot tell, and the encoder refuses 0 as a thread count.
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

Result<void> XzWriter::write(const std::uint8_t* data, std::size_t size) {
  stream_.next_in = data;
  stream_.avail_in = size;
  // The encoder must take all the input before this returns, because callers refill the same
  // buffer for the next chunk.
  while (stream_.avail_in > 0) {
    if (auto r = step(LZMA_RUN); !r) return std::unexpected(r.error());
  }
  in_block_ += size;
  return {};
}

Result<void> XzWriter::end_block() {
  if (!blocks_ || in_block_ == 0) return {};
  stream_.avail_in = 0;
  for (;;) {
    // For a full flush, the stream-end result means that the flush is complete; the stream itself
    // stays open for more input.
    auto r = step(LZMA_FULL_FLUSH);
    if (!r) return std::unexpected(r.error());
    if (*r) break;
  }
  in_block_ = 0;
  return {};
}

Result<void> XzWriter::finish() {
  for (;;) {
    auto r = step(LZMA_FINISH);
    if (!r) return std::unexpected(r.error());
    if (*r) return {};
  }
}

Result<bool> XzWriter::step(lzma_action action) {
  stream_.next_out = out_;
  stream_.avail_out = sizeof out_;
  const lzma_ret ret = lzma_code(&stream_, action);
  if (ret != LZMA_OK && ret != LZMA_STREAM_END) {
    return std::unexpected("the xz encoder failed with code " + std::to_string(static_cast<int>(ret)));
  }
  // Each call starts with the whole 64 KiB buffer free, so the space used up is exactly what has
  // to be written.
  const std::size_t n = sizeof out_ - stream_.avail_out;
  if (n > 0 && std::fwrite(out_, 1, n, file_) != n) {
    return std::unexpected(std::string("cannot write the payload (disk full?)"));
  }
  written_ += n;
  return ret == LZMA_STREAM_END;
}

fs::path source_of(const fs::path& folder, const Entry& e, const PackOptions& options) {
  const bool replaced = options.uninstaller && e.path == "uninstall.exe";
  return replaced ? *options.uninstaller : folder / fs::path(e.path);
}

Result<void> hash_files(const fs::path& folder, std::vector<Entry>& files, const PackOptions& options) {
  std::vector<std::uint8_t> buffer(1 << 20);
  for (Entry& e : files) {
    auto hash = read_file(folder, e, options, buffer, [](std::span<const std::uint8_t>) -> Result<void> { return {}; });
    if (!hash) return std::unexpected(hash.error());
    e.sha256 = *hash;
  }
  return {};
}

namespace {
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
}  // namespace

Result<void> write_replacing(const fs::path& out, const std::function<Result<void>(std::FILE*)>& write) {
  fs::path temporary = out;
  // Beside the target, the rename stays within one directory; the process ID keeps two packers
  // running at once apart.
  temporary += ".partial-" + std::to_string(::getpid());
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(temporary.c_str(), "wb"));
  if (!file) return std::unexpected("cannot create " + in_quotes(temporary.string()));
  auto written = write(file.get());
  // fclose flushes the last buffered bytes, so a full disk may show only here. The pointer is
  // released first, or the deleter would close the file again.
  const bool closed = std::fclose(file.release()) == 0;
  std::error_code ec;
  if (written && !closed) written = std::unexpected(std::string("cannot write the payload (disk full?)"));
  if (written) {
    fs::rename(temporary, out, ec);
    if (ec) written = std::unexpected("cannot rename the payload to " + in_quotes(out.string()) + ": " + ec.message());
  }
  if (!written) fs::remove(temporary, ec);
  return written;
}

}  // namespace qora::packer
