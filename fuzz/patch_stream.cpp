// apply_patch over arbitrary patch bytes against a fixed small reference. Input: the output's
// size (2 bytes, little-endian, up to 16 KiB), then the patch. Beyond not crashing: the decoder
// writes nothing outside the output (it ends where a guard page begins, the bytes before it are
// checked), never writes into the reference (mapped read-only), reads the patch only in chunks
// of at most 128 KiB and never past its end, refuses with InvalidData, and what it accepts is
// exactly what zstd's one-shot decoder makes of the same frame.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "fuzz_check.hpp"
#include "payload/patch.hpp"

using qora::fuzz::require;

namespace {

constexpr std::size_t max_output = 16 << 10;
constexpr std::uint8_t canary = 0xA5;

// The reference: lines of text, so that patches made against it (the seeds) copy from it.
std::string reference_text() {
  std::string text;
  for (int line = 0; text.size() < 4096; ++line) text += "QORA patch reference line " + std::to_string(line) + "\n";
  text.resize(4096);
  return text;
}

// A region of whole pages followed by an inaccessible page: a buffer placed at its end faults on
// the first byte past it.
struct Guarded {
  std::uint8_t* base = nullptr;
  std::size_t size = 0;  // accessible bytes

  explicit Guarded(std::size_t bytes) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    size = (bytes + page - 1) / page * page + page;  // one spare page for the canary before
    void* p = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    require(p != MAP_FAILED, "the guarded region is mapped");
    base = static_cast<std::uint8_t*>(p);
    require(mprotect(base + size, page, PROT_NONE) == 0, "the guard page is set");
  }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  ~Guarded() { munmap(base, size + static_cast<std::size_t>(sysconf(_SC_PAGESIZE))); }

  // `bytes` at the very end of the accessible pages.
  std::span<std::uint8_t> tail(std::size_t bytes) const { return {base + size - bytes, bytes}; }
};

struct Buffers {
  std::string text = reference_text();
  Guarded reference{text.size()};
  Guarded output{max_output};
  std::span<const std::uint8_t> ref;

  Buffers() {
    auto r = reference.tail(text.size());
    std::memcpy(r.data(), text.data(), text.size());
    require(mprotect(reference.base, reference.size, PROT_READ) == 0, "the reference is read-only");
    ref = r;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Buffers buffers;
  if (size < 2) return 0;
  const std::size_t output_size = (data[0] | data[1] << 8) % (max_output + 1);
  const std::span<const std::uint8_t> patch(data + 2, size - 2);

  std::memset(buffers.output.base, canary, buffers.output.size);
  const std::span<std::uint8_t> output = buffers.output.tail(output_size);
  std::size_t pos = 0;
  bool over_read = false;
  bool large_read = false;
  auto input = [&](std::span<std::uint8_t> chunk) -> qora::IoResult<void> {
    large_read |= chunk.size() > qora::patch_input_chunk;
    if (chunk.size() > patch.size() - pos) {
      over_read = true;
      return qora::io_error(qora::IoErrorKind::UnexpectedEof, "read past the patch");
    }
    std::memcpy(chunk.data(), patch.data() + pos, chunk.size());
    pos += chunk.size();
    return {};
  };
  auto result = qora::apply_patch(buffers.ref, output, patch.size(), input);

  require(!over_read, "the patch is never read past its end");
  require(!large_read, "the patch is read in chunks of at most 128 KiB");
  const std::uint8_t* before = buffers.output.base;
  const std::uint8_t* start = output.data();
  for (const std::uint8_t* p = before; p < start; ++p) require(*p == canary, "nothing is written before the output");
  if (!result) {
    require(result.error().kind == qora::IoErrorKind::InvalidData, "a damaged patch is refused as invalid data");
    require(!result.error().text.empty(), "a refusal has a message");
    return 0;
  }
  require(pos == patch.size(), "an applied patch was read to its end");

  // The same frame decoded in one call into a buffer of its own.
  std::vector<std::uint8_t> expected(output_size + 1);
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, 31);
  ZSTD_DCtx_refPrefix(dctx, buffers.ref.data(), buffers.ref.size());
  const std::size_t n = ZSTD_decompressDCtx(dctx, expected.data(), expected.size(), patch.data(), patch.size());
  ZSTD_freeDCtx(dctx);
  require(!ZSTD_isError(n) && n == output_size, "an applied patch is a frame of the output's size");
  require(std::memcmp(expected.data(), output.data(), output_size) == 0, "an applied patch gives zstd's own output");
  return 0;
}
