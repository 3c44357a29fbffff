#include "payload/container.hpp"

#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <optional>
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

// Where the container's bytes come from: the xz decoder over the embedded blob, or bytes that are
// already the decompressed container.
class ContainerSource {
 public:
  virtual ~ContainerSource() = default;
  // Fills the whole buffer with the next container bytes, or fails; a partial fill is a failure.
  virtual IoResult<void> read(std::span<std::uint8_t> buffer) = 0;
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

  IoResult<void> finish() override {
    rest_ = {};
    return {};
  }

 private:
  std::span<const std::uint8_t> rest_;
};

}  // namespace

struct PayloadReader::Decoder {
  std::unique_ptr<ContainerSource> source;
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
    if (remaining == 0) return {};  // already verified, or reading beyond the announced sizes
    remaining -= std::min<std::uint64_t>(remaining, buffer.size());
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

void PayloadReader::select(std::span<const bool>) {}

IoResult<void> PayloadReader::skip(std::uint64_t length) {
  std::vector<std::uint8_t> scratch(static_cast<std::size_t>(std::min<std::uint64_t>(length, 65536)));
  while (length > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, scratch.size()));
    if (auto r = decoder_->read_data(std::span(scratch.data(), n)); !r) return r;
    length -= n;
  }
  return {};
}

namespace {

IoResult<Header> decode_manifest(std::string_view text) {
  auto invalid = [](std::string message) { return io_error(IoErrorKind::InvalidData, std::move(message)); };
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
    auto path = entry->string("path");
    if (!path) return invalid(path.error());
    auto size = entry->unsigned64("size");
    if (!size) return invalid(size.error());
    std::optional<Sha256Digest> sha256;
    auto hash = entry->optional("sha256");
    if (!hash) return invalid(hash.error());
    if (*hash) {
      auto text = json_as_string(**hash, "\"sha256\"");
      if (!text) return invalid(text.error());
      sha256 = parse_sha256_hex(*text);
      if (!sha256) return invalid("\"sha256\" is not 64 lowercase hex digits" + json_at((*hash)->position));
    }
    header.files.push_back(Entry{std::move(*path), *size, sha256});
  }
  return header;
}

}  // namespace

IoResult<PayloadReader> PayloadReader::open(std::unique_ptr<Decoder> decoder) {
  std::uint8_t fixed[12];
  if (auto r = decoder->read(std::span(fixed, 8)); !r) return std::unexpected(r.error());
  if (std::memcmp(fixed, payload_magic, 8) != 0) return io_error(IoErrorKind::InvalidData, damaged);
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
    auto decoded = decode_manifest(text);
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
  std::uint64_t total = 0;
  for (const Entry& entry : header.files) {
    // A sum beyond 64 bits cannot be present; reading fails at the missing bytes long before.
    total = entry.size > UINT64_MAX - total ? UINT64_MAX : total + entry.size;
  }
  decoder->remaining = total;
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
  auto source = std::make_unique<XzSource>();
  if (auto started = source->start(blob, options); !started) return std::unexpected(started.error());
  auto decoder = std::make_unique<PayloadReader::Decoder>();
  decoder->source = std::move(source);
  return PayloadReader::open(std::move(decoder));
}

IoResult<PayloadReader> open_container(std::span<const std::uint8_t> container) {
  auto decoder = std::make_unique<PayloadReader::Decoder>();
  decoder->source = std::make_unique<DecodedSource>(container);
  return PayloadReader::open(std::move(decoder));
}

}  // namespace qora
