#include "payload/container.hpp"

#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/json_record.hpp"
#include "payload/path_rule.hpp"

namespace qora {

namespace {

constexpr char damaged[] = "the setup payload is damaged";
constexpr char ends_early[] = "the setup payload ends before its last file";

// The decoder's own description of a failure, with the matching kind.
IoError decoder_error(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR:
      return {IoErrorKind::Other, "not enough memory to decompress the setup payload"};
    case LZMA_MEMLIMIT_ERROR:
      return {IoErrorKind::Other, "decompressing the setup payload needs more memory than allowed"};
    case LZMA_FORMAT_ERROR:
      return {IoErrorKind::InvalidData, "the compressed data is not in the xz format"};
    case LZMA_OPTIONS_ERROR:
      return {IoErrorKind::InvalidData, "the compressed data uses unsupported xz options"};
    case LZMA_UNSUPPORTED_CHECK:
      return {IoErrorKind::InvalidData, "the compressed data uses an unsupported integrity check"};
    case LZMA_DATA_ERROR:
      return {IoErrorKind::InvalidData, "the compressed data is corrupt"};
    case LZMA_BUF_ERROR:
      return {IoErrorKind::UnexpectedEof, "the compressed data ends unexpectedly"};
    case LZMA_PROG_ERROR:
      return {IoErrorKind::Other, "the decompressor was used incorrectly"};
    default:
      return {IoErrorKind::Other,
              "the decompressor failed with code " + std::to_string(static_cast<int>(ret))};
  }
}

// A range of container offsets, [begin, end).
struct ByteRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// Where the container's bytes come from: the xz decoder over the embedded blob (block by block, or
// as one stream), or bytes that are already the decompressed container.
class ContainerSource {
 public:
  virtual ~ContainerSource() = default;
  // Fills the whole buffer with the next container bytes, or fails; a partial fill is a failure.
  virtual IoResult<void> read(std::span<std::uint8_t> buffer) = 0;
  // Passes over the next `length` container bytes; by default decodes and discards them.
  virtual IoResult<void> skip(std::uint64_t length) {
    std::vector<std::uint8_t> scratch(static_cast<std::size_t>(std::min<std::uint64_t>(length, 65536)));
    while (length > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, scratch.size()));
      if (auto r = read(std::span(scratch.data(), n)); !r) return r;
      length -= n;
    }
    return {};
  }
  // The container ranges whose bytes will be read (sorted, not overlapping); the rest will be
  // skipped. `start` says whether decoding ahead may begin now.
  virtual void want(std::span<const ByteRange> ranges, bool start) { (void)ranges, (void)start; }
  // Consumes whatever follows, checking it where the source has an integrity check.
  virtual IoResult<void> finish() = 0;
};

class XzSource final : public ContainerSource {
 public:
  XzSource() = default;
  XzSource(const XzSource&) = delete;
  XzSource& operator=(const XzSource&) = delete;
  ~XzSource() override { lzma_end(&stream_); }

  IoResult<void> start(std::span<const std::uint8_t> blob, const DecoderOptions& options) {
    lzma_mt mt{};
    mt.flags = LZMA_TELL_UNSUPPORTED_CHECK;
    mt.threads = std::clamp<std::uint32_t>(options.threads, 1, 64);  // liblzma refuses absurd counts
    mt.timeout = 0;  // wait for the workers: the whole blob is the input from the start
    mt.memlimit_threading = std::min(options.memlimit_threading, max_decoder_memory);
    // Checked before a block's dictionary is allocated, on whichever thread would decode it.
    mt.memlimit_stop = max_decoder_memory;
    lzma_ret ret = lzma_stream_decoder_mt(&stream_, &mt);
    if (ret != LZMA_OK) return std::unexpected(decoder_error(ret));
    stream_.next_in = blob.data();
    stream_.avail_in = blob.size();
    return {};
  }

  IoResult<void> read(std::span<std::uint8_t> buffer) override {
    stream_.next_out = buffer.data();
    stream_.avail_out = buffer.size();
    while (stream_.avail_out > 0) {
      if (ended_) return io_error(IoErrorKind::UnexpectedEof, ends_early);
      // The whole blob is the input from the start, so every call may finish the stream.
      if (auto r = step(); !r) return r;
    }
    return {};
  }

  // The xz integrity check follows the data, so without decoding to the end a reader that stops
  // after the last file would never learn that the check failed.
  IoResult<void> finish() override {
    std::uint8_t scratch[16384];
    while (!ended_) {
      stream_.next_out = scratch;
      stream_.avail_out = sizeof scratch;
      if (auto r = step(); !r) return r;
    }
    return {};
  }

 private:
  IoResult<void> step() {
    lzma_ret ret = lzma_code(&stream_, LZMA_FINISH);
    if (ret == LZMA_STREAM_END) {
      ended_ = true;
    } else if (ret != LZMA_OK) {
      return std::unexpected(decoder_error(ret));
    }
    return {};
  }

  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool ended_ = false;  // the xz stream is complete; nothing more will come
};

class DecodedSource final : public ContainerSource {
 public:
  explicit DecodedSource(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

  IoResult<void> read(std::span<std::uint8_t> buffer) override {
    if (rest_.size() < buffer.size()) {
      rest_ = {};
      return io_error(IoErrorKind::UnexpectedEof, ends_early);
    }
    std::copy_n(rest_.begin(), buffer.size(), buffer.begin());
    rest_ = rest_.subspan(buffer.size());
    return {};
  }

  IoResult<void> skip(std::uint64_t length) override {
    if (rest_.size() < length) {
      rest_ = {};
      return io_error(IoErrorKind::UnexpectedEof, ends_early);
    }
    rest_ = rest_.subspan(static_cast<std::size_t>(length));
    return {};
  }

  IoResult<void> finish() override {
    rest_ = {};
    return {};
  }

 private:
  std::span<const std::uint8_t> rest_;
};

// Block by block. A stream whose index and block headers agree on every block's sizes lets each
// block be decoded on its own, from its compressed bytes read in place: the blocks that hold
// wanted bytes are decoded ahead on threads of their own, the others only when they are read.

// The index of a payload with thousands of blocks takes well under a megabyte.
constexpr std::uint64_t max_index_memory = std::uint64_t{16} << 20;
// The output a decoding thread produces between two looks at whether the reader is gone.
constexpr std::size_t decode_step = std::size_t{1} << 20;

class LzmaStream {
 public:
  LzmaStream() = default;
  LzmaStream(const LzmaStream&) = delete;
  LzmaStream& operator=(const LzmaStream&) = delete;
  ~LzmaStream() { lzma_end(&stream_); }
  lzma_stream* get() { return &stream_; }
  lzma_stream* operator->() { return &stream_; }

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

struct IndexFree {
  void operator()(lzma_index* index) const { lzma_index_end(index, nullptr); }
};
using IndexPtr = std::unique_ptr<lzma_index, IndexFree>;

// A filter chain whose options liblzma allocates while it reads a block header.
class FilterChain {
 public:
  FilterChain() {
    for (lzma_filter& f : filters_) f = {LZMA_VLI_UNKNOWN, nullptr};
  }
  FilterChain(const FilterChain&) = delete;
  FilterChain& operator=(const FilterChain&) = delete;
  ~FilterChain() { lzma_filters_free(filters_, nullptr); }
  lzma_filter* get() { return filters_; }

 private:
  lzma_filter filters_[LZMA_FILTERS_MAX + 1];
};

// One block as the stream's index records it, and what decoding it takes.
struct BlockSpan {
  std::uint64_t in_offset = 0;   // its header's first byte in the blob
  std::uint64_t in_size = 0;     // header, compressed data, padding and check
  std::uint64_t unpadded = 0;    // the same without the padding
  std::uint64_t out_offset = 0;  // its first byte in the container
  std::uint64_t out_size = 0;
  std::uint64_t memory = 0;      // its decoder's memory
  bool refused = false;          // its header names a decoder beyond max_decoder_memory

  std::uint64_t out_end() const { return out_offset + out_size; }
  // Held while the block is decoded: its bytes and its decoder.
  std::uint64_t need() const { return out_size + memory; }
};

// A block's header, read and compared with the index's record of the block. Not movable: the
// block refers to the filter chain, and the block decoder to the block.
struct BlockHeader {
  lzma_block block{};
  FilterChain filters;
  lzma_ret status = LZMA_OK;    // not LZMA_OK: the header is damaged or disagrees with the index
  bool sizes_recorded = false;  // the header records both sizes (the single-block form does not)

  BlockHeader(std::span<const std::uint8_t> blob, const BlockSpan& span, lzma_check check) {
    const std::uint8_t* in = blob.data() + span.in_offset;
    block.version = 0;
    block.check = check;
    block.filters = filters.get();
    block.header_size = lzma_block_header_size_decode(in[0]);
    if (in[0] == 0x00 || block.header_size > span.in_size) {
      status = LZMA_DATA_ERROR;
      return;
    }
    status = lzma_block_header_decode(&block, nullptr, in);
    if (status != LZMA_OK) return;
    sizes_recorded = block.compressed_size != LZMA_VLI_UNKNOWN && block.uncompressed_size != LZMA_VLI_UNKNOWN;
    if (!sizes_recorded) return;
    if (lzma_block_compressed_size(&block, span.unpadded) != LZMA_OK || block.uncompressed_size != span.out_size) {
      status = LZMA_DATA_ERROR;
    }
  }
  BlockHeader(const BlockHeader&) = delete;
  BlockHeader& operator=(const BlockHeader&) = delete;

  // What the decoder needs as the header names it, then with LZMA2's dictionary no larger than the
  // block: a block is compressed on its own, so no match reaches further back than its own bytes,
  // and a small block after a cut need not take a whole block size's dictionary.
  std::uint64_t declared_memory() { return lzma_raw_decoder_memusage(filters.get()); }
  std::uint64_t fitted_memory(std::uint64_t out_size) {
    lzma_filter* chain = filters.get();
    if (chain[0].id == LZMA_FILTER_LZMA2 && chain[1].id == LZMA_VLI_UNKNOWN && chain[0].options != nullptr) {
      auto* options = static_cast<lzma_options_lzma*>(chain[0].options);
      const std::uint64_t fitted = std::min<std::uint64_t>(out_size, options->dict_size);
      options->dict_size = static_cast<std::uint32_t>(std::max<std::uint64_t>(fitted, LZMA_DICT_SIZE_MIN));
    }
    return lzma_raw_decoder_memusage(chain);
  }
};

class BlockSource final : public ContainerSource {
 public:
  // The source over a blob that is exactly one xz stream, without padding, whose index and block
  // headers record every block's sizes alike, each block small enough to hold whole; null for any
  // other blob, which the streaming decoder then takes on with its own messages.
  static std::unique_ptr<BlockSource> open(std::span<const std::uint8_t> blob, const DecoderOptions& options) {
    if (blob.size() < 2 * LZMA_STREAM_HEADER_SIZE) return nullptr;
    lzma_stream_flags header, footer;
    if (lzma_stream_header_decode(&header, blob.data()) != LZMA_OK) return nullptr;
    const std::size_t footer_at = blob.size() - LZMA_STREAM_HEADER_SIZE;
    if (lzma_stream_footer_decode(&footer, blob.data() + footer_at) != LZMA_OK) return nullptr;
    if (lzma_stream_flags_compare(&header, &footer) != LZMA_OK) return nullptr;
    if (!lzma_check_is_supported(header.check)) return nullptr;
    if (footer.backward_size > footer_at - LZMA_STREAM_HEADER_SIZE) return nullptr;
    std::size_t position = footer_at - static_cast<std::size_t>(footer.backward_size);
    lzma_index* decoded = nullptr;
    std::uint64_t memlimit = max_index_memory;
    if (lzma_index_buffer_decode(&decoded, &memlimit, nullptr, blob.data(), &position, footer_at) != LZMA_OK) {
      return nullptr;
    }
    IndexPtr index(decoded);
    // The index ends at the footer and its blocks fill the blob between header and index: one
    // stream, nothing before, between or after.
    if (position != footer_at || lzma_index_stream_flags(index.get(), &footer) != LZMA_OK ||
        lzma_index_file_size(index.get()) != blob.size()) {
      return nullptr;
    }

    std::unique_ptr<BlockSource> source(new BlockSource(blob, options, header.check));
    lzma_index_iter it;
    lzma_index_iter_init(&it, index.get());
    while (!lzma_index_iter_next(&it, LZMA_INDEX_ITER_BLOCK)) {
      BlockSpan span{it.block.compressed_file_offset, it.block.total_size, it.block.unpadded_size,
                     it.block.uncompressed_file_offset, it.block.uncompressed_size};
      BlockHeader block(blob, span, header.check);
      if (block.status != LZMA_OK || !block.sizes_recorded) return nullptr;
      span.refused = block.declared_memory() > max_decoder_memory;
      span.memory = span.refused ? 0 : block.fitted_memory(span.out_size);
      // A block too large to hold whole is left to the streaming decoder, which needs no buffer
      // of its size; a header that names too large a decoder fails when its block is decoded.
      if (span.need() > max_decoder_memory) return nullptr;
      source->blocks_.push_back(span);
    }
    if (source->blocks_.empty()) return nullptr;
    source->total_ = source->blocks_.back().out_end();
    source->slots_.resize(source->blocks_.size());
    source->advance(0);
    return source;
  }

  BlockSource(const BlockSource&) = delete;
  BlockSource& operator=(const BlockSource&) = delete;

  // Stops the decoding threads within one step of their blocks and waits for them.
  ~BlockSource() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cancel_.store(true);
    changed_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  IoResult<void> read(std::span<std::uint8_t> buffer) override {
    if (data_known_) start();
    while (!buffer.empty()) {
      if (position_ >= total_) return io_error(IoErrorKind::UnexpectedEof, ends_early);
      if (held_ == nullptr) {
        if (auto r = acquire(); !r) return r;
      }
      const BlockSpan& block = blocks_[current_];
      const std::uint64_t at = position_ - block.out_offset;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), block.out_size - at));
      std::memcpy(buffer.data(), held_ + at, n);
      buffer = buffer.subspan(n);
      advance(n);
    }
    return {};
  }

  IoResult<void> skip(std::uint64_t length) override {
    if (data_known_) start();
    if (length > total_ - position_) {
      advance(total_ - position_);
      return io_error(IoErrorKind::UnexpectedEof, ends_early);
    }
    advance(length);
    return {};
  }

  void want(std::span<const ByteRange> ranges, bool start_now) override {
    {
      std::lock_guard lock(mutex_);
      std::size_t r = 0;
      for (std::size_t i = 0; i < blocks_.size(); ++i) {
        const BlockSpan& block = blocks_[i];
        while (r < ranges.size() && ranges[r].end <= block.out_offset) ++r;
        slots_[i].wanted = block.out_size > 0 && r < ranges.size() && ranges[r].begin < block.out_end();
      }
    }
    data_known_ = true;
    if (start_now) start();
  }

  // Every block that was read was decoded whole, its check verified; the index's and the footer's
  // integrity were checked at opening. Blocks that were skipped stay unverified.
  IoResult<void> finish() override { return {}; }

 private:
  enum class State : std::uint8_t { Waiting, Decoding, Ready, Failed, Held, Passed };
  struct Slot {
    State state = State::Waiting;
    bool wanted = false;
    bool abandoned = false;  // passed by the reader while a thread decoded it
    std::unique_ptr<std::uint8_t[]> bytes;
    std::optional<IoError> error;
  };

  BlockSource(std::span<const std::uint8_t> blob, const DecoderOptions& options, lzma_check check)
      : blob_(blob),
        check_(check),
        threads_(std::clamp<std::uint32_t>(options.threads, 1, 64)),
        memlimit_(std::min(options.memlimit_threading, max_decoder_memory)) {}

  // Starts the decoding threads once, as many as there are wanted blocks that fit in the limit,
  // up to the thread count. A thread that cannot start leaves its blocks to the reader.
  void start() {
    if (started_) return;
    started_ = true;
    std::size_t fitting = 0;
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = current_; i < blocks_.size(); ++i) {
        fitting += slots_[i].state == State::Waiting && slots_[i].wanted && blocks_[i].need() <= memlimit_;
      }
    }
    const std::size_t count = std::min<std::size_t>(threads_, fitting);
    for (std::size_t i = 0; i < count; ++i) {
      {
        std::lock_guard lock(mutex_);
        ++running_;
      }
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::exception&) {
        std::lock_guard lock(mutex_);
        --running_;
        break;
      }
    }
  }

  // A decoding thread: takes the wanted blocks in order while they fit in the memory limit, and
  // leaves them Ready (or Failed) for the reader. Only decode() may throw, and it is guarded.
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (next_ < slots_.size() && (slots_[next_].state != State::Waiting || !slots_[next_].wanted)) ++next_;
      if (stopping_ || failed_ || next_ == slots_.size()) {
        --running_;
        changed_.notify_all();  // a reader waiting for this thread decodes the block itself
        return;
      }
      const std::size_t i = next_;
      const BlockSpan& block = blocks_[i];
      if (in_flight_ + block.need() > memlimit_) {
        // Memory comes back as the reader passes blocks; a block that never fits is decoded by
        // the reader when it gets there.
        changed_.wait(lock);
        continue;
      }
      Slot& slot = slots_[i];
      slot.state = State::Decoding;
      ++next_;
      in_flight_ += block.need();
      lock.unlock();
      auto decoded = decode_guarded(i);
      lock.lock();
      in_flight_ -= block.memory;
      if (slot.abandoned || !decoded) {
        in_flight_ -= block.out_size;
        if (slot.abandoned) {
          slot.state = State::Passed;
        } else {
          slot.state = State::Failed;
          slot.error = std::move(decoded.error());
          failed_ = true;
        }
      } else {
        slot.bytes = std::move(*decoded);
        slot.state = State::Ready;
      }
      changed_.notify_all();
    }
  }

  // Makes the current block's bytes available: decoded ahead, awaited while a thread decodes it,
  // or else decoded here and now; the block the reader needs always proceeds, whatever the limit.
  IoResult<void> acquire() {
    const std::size_t i = current_;
    const BlockSpan& block = blocks_[i];
    std::unique_lock lock(mutex_);
    Slot& slot = slots_[i];
    // A block that a decoding thread takes next is left to it: decoding it here as well would run
    // one decoder more than the threads the options allow.
    changed_.wait(lock, [&] {
      return slot.state != State::Decoding && !(slot.state == State::Waiting && thread_takes(i));
    });
    if (slot.state == State::Failed) return std::unexpected(*slot.error);
    if (slot.state != State::Ready) {
      slot.state = State::Decoding;
      in_flight_ += block.need();
      lock.unlock();
      auto decoded = decode_guarded(i);
      lock.lock();
      in_flight_ -= block.memory;
      if (!decoded) {
        in_flight_ -= block.out_size;
        slot.state = State::Failed;
        slot.error = decoded.error();
        changed_.notify_all();
        return std::unexpected(std::move(decoded.error()));
      }
      slot.bytes = std::move(*decoded);
    }
    slot.state = State::Held;
    held_ = slot.bytes.get();
    changed_.notify_all();
    return {};
  }

  // Whether a decoding thread will take block i, the reader's next: it is wanted and fits, no
  // block before it is left for the threads, and one of them still runs. Memory always comes back
  // for it, since the reader holds no other block then. Called with mutex_ held.
  bool thread_takes(std::size_t i) const {
    return running_ > 0 && !failed_ && slots_[i].wanted && blocks_[i].need() <= memlimit_ && next_ <= i;
  }

  // Moves the reader's position on, letting go of every block it has passed.
  void advance(std::uint64_t n) {
    position_ += n;
    while (current_ < blocks_.size() && blocks_[current_].out_end() <= position_) {
      pass(current_);
      ++current_;
      held_ = nullptr;
    }
  }

  void pass(std::size_t i) {
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[i];
    switch (slot.state) {
      case State::Held:
      case State::Ready:
        in_flight_ -= blocks_[i].out_size;
        slot.bytes.reset();
        slot.state = State::Passed;
        changed_.notify_all();
        break;
      case State::Decoding:
        slot.abandoned = true;  // its thread lets go of it
        break;
      case State::Waiting:
        slot.state = State::Passed;
        break;
      case State::Failed:
      case State::Passed:
        break;
    }
  }

  IoResult<std::unique_ptr<std::uint8_t[]>> decode_guarded(std::size_t i) noexcept {
    try {
      return decode(i);
    } catch (const std::bad_alloc&) {
      return std::unexpected(decoder_error(LZMA_MEM_ERROR));
    } catch (...) {
      return io_error(IoErrorKind::Other, "decompressing the setup payload failed unexpectedly");
    }
  }

  // Decodes block i whole from its bytes in the blob; the block decoder verifies its check and
  // that its sizes are the ones its header records, which agree with the index's.
  IoResult<std::unique_ptr<std::uint8_t[]>> decode(std::size_t i) {
    const BlockSpan& span = blocks_[i];
    if (span.refused) return std::unexpected(decoder_error(LZMA_MEMLIMIT_ERROR));
    BlockHeader header(blob_, span, check_);
    if (header.status != LZMA_OK) return std::unexpected(decoder_error(header.status));
    if (!header.sizes_recorded) return std::unexpected(decoder_error(LZMA_DATA_ERROR));
    header.fitted_memory(span.out_size);
    LzmaStream stream;
    if (const lzma_ret ret = lzma_block_decoder(stream.get(), &header.block); ret != LZMA_OK) {
      return std::unexpected(decoder_error(ret));
    }
    auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(span.out_size));
    stream->next_in = blob_.data() + span.in_offset + header.block.header_size;
    stream->avail_in = static_cast<std::size_t>(span.in_size - header.block.header_size);
    std::uint8_t* out = bytes.get();
    auto left = static_cast<std::size_t>(span.out_size);
    // The whole block is the input: a block that wants more is damaged, not cut short.
    const IoError corrupt = decoder_error(LZMA_DATA_ERROR);
    for (;;) {
      if (cancel_.load(std::memory_order_relaxed)) return io_error(IoErrorKind::Interrupted, "the reader was closed");
      const std::size_t step = std::min(left, decode_step);
      const std::size_t in_before = stream->avail_in;
      stream->next_out = out;
      stream->avail_out = step;
      const lzma_ret ret = lzma_code(stream.get(), LZMA_RUN);
      const std::size_t produced = step - stream->avail_out;
      out += produced;
      left -= produced;
      if (ret == LZMA_STREAM_END) break;
      if (ret == LZMA_BUF_ERROR) return std::unexpected(corrupt);
      if (ret != LZMA_OK) return std::unexpected(decoder_error(ret));
      if (produced == 0 && stream->avail_in == in_before) return std::unexpected(corrupt);
    }
    if (left != 0 || stream->avail_in != 0) return std::unexpected(corrupt);
    return bytes;
  }

  const std::span<const std::uint8_t> blob_;
  const lzma_check check_;
  const std::uint32_t threads_;
  const std::uint64_t memlimit_;
  std::vector<BlockSpan> blocks_;  // in stream order, set at opening
  std::uint64_t total_ = 0;        // the container's size

  // Shared with the decoding threads, behind mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;       // one per block
  std::size_t next_ = 0;          // no block before this one is left for a thread
  std::uint64_t in_flight_ = 0;   // the need of blocks being decoded, the bytes of those held
  bool stopping_ = false;
  bool failed_ = false;           // a thread's block failed: the threads take no more
  std::size_t running_ = 0;       // decoding threads that have not ended
  std::atomic<bool> cancel_{false};
  std::vector<std::thread> workers_;

  // The reader's own, touched by the reader's thread alone.
  std::uint64_t position_ = 0;
  std::size_t current_ = 0;                // the block that holds position_
  const std::uint8_t* held_ = nullptr;     // its bytes, once the reader holds them
  bool data_known_ = false;                // the wanted ranges are known: threads may start
  bool started_ = false;
};

}  // namespace

struct PayloadReader::Decoder {
  std::unique_ptr<ContainerSource> source;
  std::uint64_t data_start = 0;    // the container offset of the first file's data
  std::uint64_t remaining = 0;     // file bytes the manifest announces that are not read yet
  std::optional<IoError> failure;  // sticky: a failed reader stays failed

  IoResult<void> fail(IoError error) {
    failure = error;
    return std::unexpected(std::move(error));
  }

  IoResult<void> read(std::span<std::uint8_t> buffer) {
    if (failure) return std::unexpected(*failure);
    if (auto r = source->read(buffer); !r) return fail(std::move(r.error()));
    return {};
  }

  // Consumes what follows the last file's data, discarding it, so that the source's integrity
  // check is seen.
  IoResult<void> verify_to_end() {
    if (failure) return std::unexpected(*failure);
    if (auto r = source->finish(); !r) return fail(std::move(r.error()));
    return {};
  }

  // Reads file data, and checks the source's integrity once the last announced byte is in.
  IoResult<void> read_data(std::span<std::uint8_t> buffer) {
    if (auto r = read(buffer); !r) return r;
    return consumed(buffer.size());
  }

  IoResult<void> skip_data(std::uint64_t length) {
    if (failure) return std::unexpected(*failure);
    if (auto r = source->skip(length); !r) return fail(std::move(r.error()));
    return consumed(length);
  }

  IoResult<void> consumed(std::uint64_t length) {
    if (remaining == 0) return {};  // already verified, or beyond the announced sizes
    remaining -= std::min(remaining, length);
    if (remaining == 0) return verify_to_end();
    return {};
  }
};

PayloadReader::PayloadReader(std::unique_ptr<Decoder> decoder) : decoder_(std::move(decoder)) {}
PayloadReader::PayloadReader(PayloadReader&&) noexcept = default;
PayloadReader& PayloadReader::operator=(PayloadReader&&) noexcept = default;
PayloadReader::~PayloadReader() = default;

IoResult<void> PayloadReader::read_exact(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return {};
  return decoder_->read_data(buffer);
}

IoResult<void> PayloadReader::skip(std::uint64_t length) {
  if (length == 0) return {};
  return decoder_->skip_data(length);
}

void PayloadReader::select(std::span<const bool> wanted) {
  if (wanted.size() != header_.files.size()) return;
  std::vector<ByteRange> ranges;
  std::uint64_t at = decoder_->data_start;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    // Beyond 64 bits no data can be present; reading fails at the missing bytes first.
    const std::uint64_t size = header_.files[i].stored_size();
    const std::uint64_t end = size > UINT64_MAX - at ? UINT64_MAX : at + size;
    if (wanted[i] && end > at) {
      if (!ranges.empty() && ranges.back().end == at) {
        ranges.back().end = end;
      } else {
        ranges.push_back({at, end});
      }
    }
    at = end;
  }
  decoder_->source->want(ranges, true);
}

namespace {

std::unexpected<IoError> invalid_manifest(std::string message) {
  return std::unexpected(IoError{IoErrorKind::InvalidData, std::move(message)});
}

// A member that holds a hash: 64 lowercase hex digits.
IoResult<std::optional<Sha256Digest>> optional_hash(const JsonRecord& record, std::string_view key) {
  auto member = record.optional(key);
  if (!member) return std::unexpected(IoError{IoErrorKind::InvalidData, member.error()});
  if (!*member) return std::optional<Sha256Digest>{};
  const std::string quoted = "\"" + std::string(key) + "\"";
  auto text = json_as_string(**member, quoted);
  if (!text) return std::unexpected(IoError{IoErrorKind::InvalidData, text.error()});
  auto digest = parse_sha256_hex(*text);
  if (!digest) {
    return std::unexpected(IoError{IoErrorKind::InvalidData,
                                   quoted + " is not 64 lowercase hex digits" + json_at((*member)->position)});
  }
  return digest;
}

// The members that an entry of "files" and of "sources" share: its path, size and hash.
struct ListedFile {
  std::string path;
  std::uint64_t size = 0;
  std::optional<Sha256Digest> sha256;
};

IoResult<ListedFile> decode_listed_file(const JsonRecord& record) {
  auto path = record.string("path");
  if (!path) return invalid_manifest(path.error());
  auto size = record.unsigned64("size");
  if (!size) return invalid_manifest(size.error());
  auto hash = optional_hash(record, "sha256");
  if (!hash) return std::unexpected(hash.error());
  return ListedFile{std::move(*path), *size, *hash};
}

// An update payload's own members: the version it updates, the files of it that it reads, and
// each file's operation, all consistent with one another.
IoResult<void> decode_update_members(const JsonRecord& record, const std::vector<JsonValue>& files, Header& header) {
  auto base = record.string("baseVersion");
  if (!base) return invalid_manifest(base.error());
  header.base_version = std::move(*base);
  auto address = record.optional("fullSetupUrl");
  if (!address) return invalid_manifest(address.error());
  if (*address) {
    auto text = json_as_string(**address, "\"fullSetupUrl\"");
    if (!text) return invalid_manifest(text.error());
    // Shown to the user as the address to download from: an https address of printable ASCII.
    const bool printable = std::ranges::all_of(*text, [](char c) { return c > ' ' && c < 0x7F; });
    if (!text->starts_with("https://") || text->size() <= 8 || !printable) {
      return invalid_manifest("\"fullSetupUrl\" is not an https address" + json_at((*address)->position));
    }
    header.full_setup_url = std::move(*text);
  }
  auto sources = record.array("sources");
  if (!sources) return invalid_manifest(sources.error());
  std::map<Sha256Digest, std::size_t> by_hash;
  for (const JsonValue& item : **sources) {
    auto source = JsonRecord::from(item, "an entry of \"sources\"");
    if (!source) return invalid_manifest(source.error());
    auto listed = decode_listed_file(*source);
    if (!listed) return std::unexpected(listed.error());
    if (!listed->sha256) return invalid_manifest("an entry of \"sources\" has no \"sha256\"" + json_at(item.position));
    if (!by_hash.emplace(*listed->sha256, header.sources.size()).second) {
      return invalid_manifest("two entries of \"sources\" have one hash" + json_at(item.position));
    }
    header.sources.push_back(SourceFile{std::move(listed->path), listed->size, *listed->sha256});
  }
  std::size_t index = 0;
  for (const JsonValue& item : files) {
    Entry& entry = header.files[index++];
    auto file = JsonRecord::from(item, "an entry of \"files\"");
    if (!file) return invalid_manifest(file.error());
    if (!entry.sha256) return invalid_manifest("an entry of \"files\" has no \"sha256\"" + json_at(item.position));
    auto op = file->optional("op");
    if (!op) return invalid_manifest(op.error());
    std::string op_name = "add";
    if (*op) {
      auto text = json_as_string(**op, "\"op\"");
      if (!text) return invalid_manifest(text.error());
      op_name = *text;
    }
    auto from = optional_hash(*file, "from");
    if (!from) return std::unexpected(from.error());
    auto filter = file->optional("filter");
    if (!filter) return invalid_manifest(filter.error());
    if (*filter) {
      auto text = json_as_string(**filter, "\"filter\"");
      if (!text) return invalid_manifest(text.error());
      if (*text != "x86" || op_name != "patch") {
        return invalid_manifest("\"filter\" is not \"x86\" on a patched file" + json_at((*filter)->position));
      }
      entry.x86_filter = true;
    }
    if (op_name == "add") {
      if (*from) return invalid_manifest("a file added whole names a \"from\"" + json_at(item.position));
      continue;
    }
    if (op_name != "keep" && op_name != "patch") {
      return invalid_manifest("\"op\" is not \"add\", \"keep\" or \"patch\"" + json_at((*op)->position));
    }
    if (!*from) return invalid_manifest("an entry of \"files\" has no \"from\"" + json_at(item.position));
    const auto found = by_hash.find(**from);
    if (found == by_hash.end()) {
      return invalid_manifest("\"from\" names no entry of \"sources\"" + json_at(item.position));
    }
    entry.from = *from;
    if (op_name == "keep") {
      const SourceFile& source = header.sources[found->second];
      if (**from != *entry.sha256 || source.size != entry.size) {
        return invalid_manifest("a kept file differs from its source" + json_at(item.position));
      }
      entry.op = EntryOp::Keep;
    } else {
      auto patch_size = file->unsigned64("patchSize");
      if (!patch_size) return invalid_manifest(patch_size.error());
      entry.op = EntryOp::Patch;
      entry.patch_size = *patch_size;
    }
  }
  return {};
}

IoResult<Header> decode_manifest(std::string_view text, bool update) {
  const auto invalid = invalid_manifest;
  auto value = parse_json(text);
  if (!value) return invalid(value.error());
  auto record = JsonRecord::from(*value, "the manifest");
  if (!record) return invalid(record.error());
  Header header;
  auto version = record->string("version");
  if (!version) return invalid(version.error());
  header.version = std::move(*version);
  auto files = record->array("files");
  if (!files) return invalid(files.error());
  header.files.reserve((*files)->size());
  for (const JsonValue& item : **files) {
    auto entry = JsonRecord::from(item, "an entry of \"files\"");
    if (!entry) return invalid(entry.error());
    auto listed = decode_listed_file(*entry);
    if (!listed) return std::unexpected(listed.error());
    header.files.push_back(Entry{std::move(listed->path), listed->size, listed->sha256});
  }
  if (update) {
    if (auto members = decode_update_members(*record, **files, header); !members) return std::unexpected(members.error());
  }
  return header;
}

}  // namespace

IoResult<PayloadReader> PayloadReader::open(std::unique_ptr<Decoder> decoder) {
  std::uint8_t fixed[12];
  if (auto r = decoder->read(std::span(fixed, 8)); !r) return std::unexpected(r.error());
  const bool update = std::memcmp(fixed, update_payload_magic, 8) == 0;
  if (!update && std::memcmp(fixed, payload_magic, 8) != 0) return io_error(IoErrorKind::InvalidData, damaged);
  if (auto r = decoder->read(std::span(fixed + 8, 4)); !r) return std::unexpected(r.error());
  const std::uint32_t length = std::uint32_t{fixed[8]} | std::uint32_t{fixed[9]} << 8 |
                               std::uint32_t{fixed[10]} << 16 | std::uint32_t{fixed[11]} << 24;
  // Checked before any manifest byte is read, so a damaged length never sizes an allocation.
  if (length > max_manifest_length) return io_error(IoErrorKind::InvalidData, damaged);

  Header header;
  {
    std::string text(length, '\0');
    auto r = decoder->read(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    if (!r) return std::unexpected(r.error());
    auto decoded = decode_manifest(text, update);
    if (!decoded) return std::unexpected(decoded.error());
    header = std::move(*decoded);
  }
  std::vector<std::string> identities;
  identities.reserve(header.files.size());
  for (const Entry& entry : header.files) {
    auto safe = safe_relative_path(entry.path);
    if (!safe) return std::unexpected(safe.error());
    identities.push_back(*path_identity(entry.path));
  }
  if (const auto clash = find_path_clash(identities)) {
    // Two entries for one file would make the second placement replace the first one's backup,
    // the only copy of the user's earlier file: such a manifest is refused as damaged.
    if (clash->same_file) return io_error(IoErrorKind::InvalidData, damaged);
    // A file that is also a folder on another entry's way cannot be installed: the run would make
    // the folder while a worker places the file, and one of them would lose.
    return io_error(IoErrorKind::InvalidData, "a path in the setup payload is a file and a folder at once: " +
                                                  header.files[clash->file].path + ", " +
                                                  header.files[clash->other].path);
  }
  for (const SourceFile& source : header.sources) {
    if (auto safe = safe_relative_path(source.path); !safe) return std::unexpected(safe.error());
  }
  std::uint64_t total = 0;
  for (const Entry& entry : header.files) {
    // A sum beyond 64 bits cannot be present; reading fails at the missing bytes long before.
    const std::uint64_t stored = entry.stored_size();
    total = stored > UINT64_MAX - total ? UINT64_MAX : total + stored;
  }
  decoder->data_start = 12 + std::uint64_t{length};
  decoder->remaining = total;
  const ByteRange all{decoder->data_start, total > UINT64_MAX - decoder->data_start ? UINT64_MAX : decoder->data_start + total};
  decoder->source->want(std::span(&all, total > 0 ? 1 : 0), false);
  if (total == 0) {
    if (auto r = decoder->verify_to_end(); !r) return std::unexpected(r.error());
  }
  PayloadReader reader(std::move(decoder));
  reader.header_ = std::move(header);
  return reader;
}

DecoderOptions DecoderOptions::for_machine() {
  DecoderOptions options;
  options.threads = std::clamp<std::uint32_t>(lzma_cputhreads(), 1, max_decoder_threads);
  const std::uint64_t memory = lzma_physmem();
  if (memory != 0) options.memlimit_threading = std::min(memory / 4, max_decoder_memory);
  return options;
}

IoResult<PayloadReader> open_payload(std::span<const std::uint8_t> blob, const DecoderOptions& options) {
  auto decoder = std::make_unique<PayloadReader::Decoder>();
  if (auto blocks = BlockSource::open(blob, options)) {
    decoder->source = std::move(blocks);
  } else {
    auto stream = std::make_unique<XzSource>();
    if (auto started = stream->start(blob, options); !started) return std::unexpected(started.error());
    decoder->source = std::move(stream);
  }
  return PayloadReader::open(std::move(decoder));
}

IoResult<PayloadReader> open_container(std::span<const std::uint8_t> container) {
  auto decoder = std::make_unique<PayloadReader::Decoder>();
  decoder->source = std::make_unique<DecodedSource>(container);
  return PayloadReader::open(std::move(decoder));
}

}  // namespace qora
