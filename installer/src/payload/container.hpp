#pragma once
// The payload container: one xz stream whose decompressed bytes are the magic "QORAPAY1", a 32-bit
// little-endian manifest length N, N bytes of JSON manifest, then every file's bytes back to back
// in manifest order. An update payload has the magic "QORAUPD1" and the same layout; its manifest
// also names the version it updates and the files of that version it reads, and each file's
// stored bytes are its whole bytes ("add"), a patch against one of those files ("patch"), or
// nothing ("keep": a copy of one of them). The reader goes forward through it once; it holds the manifest, the
// decoders' state and the blocks in flight (bounded by DecoderOptions), never the decompressed
// payload.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/sha256.hpp"

namespace qora {

inline constexpr char payload_magic[] = "QORAPAY1";  // 8 bytes in the container, no terminator
inline constexpr char update_payload_magic[] = "QORAUPD1";
// A manifest with a hash per entry takes some 140 bytes a file: 4 MiB holds well over 20,000 files.
inline constexpr std::uint32_t max_manifest_length = 4u << 20;
// The most memory the xz decoder may use. The packer's 64 MiB dictionary and the decoder's own
// state fit with room to spare; a block that names a larger dictionary (up to 4 GiB, a few damaged
// bits away) is refused before anything is allocated for it.
inline constexpr std::uint64_t max_decoder_memory = std::uint64_t{128} << 20;
// The most blocks decoded at once: a few threads already keep the writing side busy.
inline constexpr std::uint32_t max_decoder_threads = 4;

// How a payload whose blocks record their sizes is decoded: the wanted blocks are decoded ahead on
// up to `threads` threads while the blocks in flight (their decompressed bytes and each decoder's
// memory) stay within `memlimit_threading`; a block that does not fit is decoded on the calling
// thread when it is reached, so a machine short of memory decodes slower rather than failing. A
// block without recorded sizes (the single-block form) is always decoded on the calling thread.
// max_decoder_memory bounds every way of decoding.
struct DecoderOptions {
  std::uint32_t threads = 1;  // 0 counts as 1
  std::uint64_t memlimit_threading = max_decoder_memory;

  // The machine's processor threads up to max_decoder_threads (one when they cannot be learnt),
  // and a quarter of its memory up to max_decoder_memory (that limit when it cannot be learnt).
  static DecoderOptions for_machine();
};

// How an update payload makes a file ("op"); a full payload holds every file whole.
enum class EntryOp { Add, Keep, Patch };

struct Entry {
  std::string path;  // as written in the manifest; safe_relative_path accepts it
  std::uint64_t size = 0;
  // The file's SHA-256 ("sha256", 64 lowercase hex digits); none in a payload packed before the
  // packer wrote hashes. Every file of an update payload has one.
  std::optional<Sha256Digest> sha256 = std::nullopt;
  EntryOp op = EntryOp::Add;
  // Keep and Patch: the hash of the source file it is made from ("from"), one of Header::sources.
  std::optional<Sha256Digest> from = std::nullopt;
  std::uint64_t patch_size = 0;  // Patch: the bytes of its patch stream ("patchSize")
  // Patch: the patch was made between the x86-filtered source and file ("filter": "x86"), so the
  // setup filters the source, applies the patch and unfilters the result.
  bool x86_filter = false;

  // How many bytes of the container's data it takes.
  std::uint64_t stored_size() const {
    return op == EntryOp::Add ? size : op == EntryOp::Patch ? patch_size : 0;
  }

  friend bool operator==(const Entry&, const Entry&) = default;
};

// A file of the installed version that an update payload reads ("sources").
struct SourceFile {
  std::string path;  // its path in that version's payload
  std::uint64_t size = 0;
  Sha256Digest sha256{};

  friend bool operator==(const SourceFile&, const SourceFile&) = default;
};

struct Header {
  std::string version;
  std::vector<Entry> files;  // in the order in which their bytes follow the manifest
  // An update payload: the version it updates ("baseVersion") and the files of it that it reads,
  // one per distinct hash. None and empty for a full payload.
  std::optional<std::string> base_version = std::nullopt;
  std::vector<SourceFile> sources = {};
  // An update payload: where the full setup of `version` is published ("fullSetupUrl", an https
  // address), named when the update does not apply; none when the release had no address.
  std::optional<std::string> full_setup_url = std::nullopt;

  bool is_update() const { return base_version.has_value(); }
  // The source with this hash, or null.
  const SourceFile* source(const Sha256Digest& sha256) const {
    for (const SourceFile& s : sources) {
      if (s.sha256 == sha256) return &s;
    }
    return nullptr;
  }

  friend bool operator==(const Header&, const Header&) = default;
};

// An opened payload, positioned at the next unread byte of file data. Used by one thread at a
// time; dropping it releases the decoder.
class PayloadReader {
 public:
  PayloadReader(PayloadReader&&) noexcept;
  PayloadReader& operator=(PayloadReader&&) noexcept;
  ~PayloadReader();

  const Header& header() const { return header_; }

  // Names the files (one flag per entry of header().files, in manifest order) whose bytes the
  // caller will read; it will skip the others. Call it once, after opening and before any file
  // byte is read: the reader then decodes ahead only the blocks that hold wanted bytes. Without a
  // call every file is wanted. A span of another size is ignored. Reading a file that was not
  // selected still gives its bytes, decoded on the calling thread.
  void select(std::span<const bool> wanted);

  // Fills the whole buffer with the next decompressed bytes, or fails; a partial fill is a
  // failure. After a failure every further call fails with the same error.
  IoResult<void> read_exact(std::span<std::uint8_t> buffer);

  // Passes over the next `length` bytes of file data (the caller's use: a whole unwanted file;
  // for an update payload, the stored bytes of an entry).
  // Reading and skipping together go forward through the files in manifest order. Blocks that
  // hold only skipped bytes are not decoded and their integrity checks not verified; where the
  // payload cannot be decoded block by block, the bytes are decoded and discarded. Fails as
  // read_exact does when the data ends early; failures are as sticky.
  IoResult<void> skip(std::uint64_t length);

 private:
  struct Decoder;
  explicit PayloadReader(std::unique_ptr<Decoder> decoder);
  // Checks the magic and the manifest length, decodes the manifest and checks every path.
  static IoResult<PayloadReader> open(std::unique_ptr<Decoder> decoder);
  friend IoResult<PayloadReader> open_payload(std::span<const std::uint8_t> blob, const DecoderOptions& options);
  friend IoResult<PayloadReader> open_container(std::span<const std::uint8_t> container);

  std::unique_ptr<Decoder> decoder_;
  Header header_;
};

// Starts a decoder over the blob (read in place; it must outlive the reader), checks the magic and
// the manifest length, decodes the manifest and checks every path with the path rule. The first
// failure ends the opening. Blocks are decoded as `options` allow; the bytes and every failure's
// text are the same whatever they say. A blob that is exactly one xz stream whose index and block
// headers record every block's sizes alike is decoded block by block: the block that holds the
// manifest is decoded and checked before the reader is returned, and skipped blocks are never
// decoded. Any other blob (the single-block form, stream padding, several streams, a damaged index
// or footer, a block too large to hold whole) is decoded as one stream, with that decoder's texts.
IoResult<PayloadReader> open_payload(std::span<const std::uint8_t> blob,
                                     const DecoderOptions& options = DecoderOptions::for_machine());

// The same reader over bytes that already are the decompressed container (read in place; they must
// outlive the reader), for tools and tests that hold the container itself. Bytes after the last
// file are ignored; too few bytes fail as in a complete xz stream that holds too few.
IoResult<PayloadReader> open_container(std::span<const std::uint8_t> container);

}  // namespace qora
