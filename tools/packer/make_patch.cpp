/*
 * Compresses a target file with zstd against a reference file, so that runs the two share shrink
 * to back-references. The three-argument make_patch does the work: it sizes the window, sets the
 * parameters, attaches the reference as a prefix and compresses in one call. make_patch_x86 takes
 * the same path over converted copies, and make_smaller_patch tries both and keeps the shorter
 * result.
 */
#include "make_patch.hpp"

#include <zstd.h>

#include "payload/x86_filter.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <memory>
#include <utility>

namespace qora::packer {
namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
using CCtx = std::unique_ptr<ZSTD_CCtx, CCtxFree>;

constexpr unsigned max_window_log = 31;

}  // namespace

unsigned patch_window_log(std::uint64_t reference_size, std::uint64_t target_size, unsigned min_window_log) {
  // bit_width(n) is the smallest log with 2^log > n: the window reaches from the target's last
  // byte back to the reference's first.
  const auto needed = static_cast<unsigned>(std::bit_width(reference_size + target_size));
  // For 100 MiB and 100 MiB the sum is 209715200, which gives 28; two files of 11 MiB give 25 and
  // are raised to a minimum of 27. A sum of exactly 2 GiB gives 32 and is brought down to 31.
  return std::min(std::max(needed, min_window_log), max_window_log);
}

std::expected<std::vector<std::uint8_t>, std::string> make_patch(std::span<const std::uint8_t> reference,
                                                                 std::span<const std::uint8_t> target,
                                                                 const PatchSettings& settings) {
  // Beyond a 2 GiB window matches could not reach the reference's start.
  if (reference.size() + target.size() > (std::uint64_t{1} << max_window_log)) {
    return std::unexpected("a file and its earlier version together are too large for a patch (2 GiB at most)");
  }
  CCtx cctx(ZSTD_createCCtx());
  if (!cctx) return std::unexpected("not enough memory to make a patch");
  auto set = [&](ZSTD_cParameter p, int value) { return !ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), p, value)); };
  const bool ok =
      set(ZSTD_c_compressionLevel, settings.level) &&
      set(ZSTD_c_windowLog,
          static_cast<int>(patch_window_log(reference.size(), target.size(), settings.min_window_log))) &&
      set(ZSTD_c_enableLongDistanceMatching, settings.long_matches ? 1 : 0) && set(ZSTD_c_contentSizeFlag, 1) &&
      set(ZSTD_c_checksumFlag, 0) && set(ZSTD_c_dictIDFlag, 0);
  if (!ok) return std::unexpected("the patch settings were refused by the compressor");
  // zstd keeps a reference to the prefix, not a copy, and uses it for the next frame alone, so
  // these bytes must stay in place until ZSTD_compress2 returns.
  if (!reference.empty()) {
    if (const auto r = ZSTD_CCtx_refPrefix(cctx.get(), reference.data(), reference.size()); ZSTD_isError(r)) {
      return std::unexpected(std::string("making a patch failed: ") + ZSTD_getErrorName(r));
    }
  }
  // zstd drops the part of a reference that the input overlaps in memory (it takes the input for
  // newer data of the same window): such a target is compressed from a copy.
  std::vector<std::uint8_t> copy;
  const auto* ref_begin = reference.data();
  const auto* ref_end = ref_begin + reference.size();
  // std::less orders pointers even into unrelated arrays, where a bare < is unspecified. Ranges
  // that merely touch, one ending where the other starts, do not count as overlapping.
  if (!target.empty() && !reference.empty() && std::less<>{}(target.data(), ref_end) &&
      std::less<>{}(ref_begin, target.data() + target.size())) {
    copy.assign(target.begin(), target.end());
    target = copy;
  }
  // The bound covers incompressible input, so a single call has room for the whole frame; the
  // vector is cut to the real size afterwards.
  std::vector<std::uint8_t> patch(ZSTD_compressBound(target.size()));
  // An empty target still needs a valid source address.
  static const std::uint8_t no_bytes = 0;
  const auto size = ZSTD_compress2(cctx.get(), patch.data(), patch.size(), target.empty() ? &no_bytes : target.data(),
                                   target.size());
  if (ZSTD_isError(size)) return std::unexpected(std::string("making a patch failed: ") + ZSTD_getErrorName(size));
  patch.resize(size);
  return patch;
}

std::expected<std::vector<std::uint8_t>, std::string> make_patch(std::span<const std::uint8_t> reference,
                                                                 std::span<const std::uint8_t> target) {
  return make_patch(reference, target, PatchSettings{});
}

std::expected<std::vector<std::uint8_t>, std::string> make_patch_x86(std::span<const std::uint8_t> reference,
                                                                     std::span<const std::uint8_t> target) {
  // x86_convert works in place and the inputs are read-only views, so both sides are converted as
  // copies.
  std::vector<std::uint8_t> ref(reference.begin(), reference.end());
  std::vector<std::uint8_t> tgt(target.begin(), target.end());
  x86_convert(ref);
  x86_convert(tgt);
  return make_patch(ref, tgt);
}

std::expected<ChosenPatch, std::string> make_smaller_patch(std::span<const std::uint8_t> reference,
                                                           std::span<const std::uint8_t> target) {
  auto plain = make_patch(reference, target);
  if (!plain) return std::unexpected(plain.error());
  auto filtered = make_patch_x86(reference, target);
  if (!filtered) return std::unexpected(filtered.error());
  // The flag has to match the bytes it travels with: a filtered patch rebuilds the converted
  // target, not the target itself.
  if (filtered->size() < plain->size()) return ChosenPatch{std::move(*filtered), true};
  return ChosenPatch{std::move(*plain), false};
}

}  // namespace qora::packer
