#include "payload/patch.hpp"

// Stable output buffers and the frame header parser are in zstd's advanced API, which is stable
// within the pinned library version that the programs link statically.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace qora {
namespace {

constexpr char damaged[] = "the update's patch for a file is damaged";

std::unexpected<IoError> patch_damaged(const char* why) {
  return io_error(IoErrorKind::InvalidData, std::string(damaged) + " (" + why + ")");
}

struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using DCtx = std::unique_ptr<ZSTD_DCtx, DCtxFree>;

bool set(ZSTD_DCtx* d, ZSTD_dParameter p, int value) { return !ZSTD_isError(ZSTD_DCtx_setParameter(d, p, value)); }

}  // namespace

IoResult<void> apply_patch(std::span<const std::uint8_t> reference, std::span<std::uint8_t> output,
                           std::uint64_t patch_size, const PatchInput& input) {
  // The frame header is the first bytes: read them before anything else is set up.
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(patch_size, patch_input_chunk)));
  std::uint64_t remaining = patch_size;
  auto read_next = [&](ZSTD_inBuffer& in) -> IoResult<void> {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, chunk.size()));
    if (auto r = input(std::span(chunk.data(), n)); !r) return r;
    remaining -= n;
    in = ZSTD_inBuffer{chunk.data(), n, 0};
    return {};
  };
  ZSTD_inBuffer in{chunk.data(), 0, 0};
  if (patch_size == 0) return patch_damaged("it is empty");
  if (auto r = read_next(in); !r) return r;

  ZSTD_frameHeader header{};
  const std::size_t need = ZSTD_getFrameHeader(&header, in.src, in.size);
  if (ZSTD_isError(need) || header.frameType != ZSTD_frame) return patch_damaged("no patch header");
  if (need != 0) return patch_damaged("it ends inside its header");
  if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) return patch_damaged("no file size");
  if (header.frameContentSize != output.size()) return patch_damaged("another file size than the entry's");
  if (header.dictID != 0) return patch_damaged("a dictionary ID");
  if (header.windowSize > (std::uint64_t{1} << max_patch_window_log)) return patch_damaged("too large a window");

  DCtx dctx(ZSTD_createDCtx());
  if (!dctx) return io_error(IoErrorKind::Other, "not enough memory to apply the update's patch for a file");
  // The output is the whole file in one buffer that stays put, so the decoder keeps no window of
  // its own: matches are read from the output and the reference where they are.
  if (!set(dctx.get(), ZSTD_d_windowLogMax, static_cast<int>(max_patch_window_log)) ||
      !set(dctx.get(), ZSTD_d_stableOutBuffer, 1)) {
    return io_error(IoErrorKind::Other, "the patch decoder refused its settings");
  }
  if (!reference.empty() && ZSTD_isError(ZSTD_DCtx_refPrefix(dctx.get(), reference.data(), reference.size()))) {
    return io_error(IoErrorKind::Other, "not enough memory to apply the update's patch for a file");
  }

  // An empty output still needs an address that stays the same from call to call.
  std::uint8_t no_bytes = 0;
  ZSTD_outBuffer out{output.empty() ? &no_bytes : output.data(), output.size(), 0};
  for (;;) {
    if (in.pos == in.size) {
      if (remaining == 0) return patch_damaged("it ends early");
      if (auto r = read_next(in); !r) return r;
    }
    const std::size_t in_before = in.pos;
    const std::size_t out_before = out.pos;
    const std::size_t ret = ZSTD_decompressStream(dctx.get(), &out, &in);
    if (ZSTD_isError(ret)) return patch_damaged(ZSTD_getErrorName(ret));
    if (ret == 0) break;
    // Input left over and nothing consumed or written: the frame cannot go on.
    if (in.pos == in_before && out.pos == out_before && in.pos != in.size) return patch_damaged("it does not progress");
  }
  if (in.pos != in.size || remaining != 0) return patch_damaged("bytes after its end");
  if (out.pos != out.size) return patch_damaged("it makes a shorter file");
  return {};
}

}  // namespace qora
