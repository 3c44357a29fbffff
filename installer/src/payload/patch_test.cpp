#include "payload/patch.hpp"

#include <gtest/gtest.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "make_patch.hpp"
#include "payload/x86_filter.hpp"

namespace qora {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes that do not compress on their own, the same on every run.
Bytes noise(std::size_t size, std::uint64_t seed) {
  Bytes out(size);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// `base` with a few runs of bytes replaced and some bytes inserted: a file's next version.
Bytes edited(Bytes base) {
  for (std::size_t at = 1000; at + 64 < base.size(); at += 37'000) {
    const Bytes patch = noise(48, at);
    std::copy(patch.begin(), patch.end(), base.begin() + static_cast<std::ptrdiff_t>(at));
  }
  const Bytes inserted = noise(3000, 77);
  base.insert(base.begin() + static_cast<std::ptrdiff_t>(base.size() / 2), inserted.begin(), inserted.end());
  return base;
}

// Reads a patch from memory as the setup reads it from the payload; records the sizes asked for
// and refuses to read past the patch's end.
struct MemoryInput {
  explicit MemoryInput(const Bytes& b) : bytes(b) {}

  const Bytes& bytes;
  std::size_t pos = 0;
  std::vector<std::size_t> reads;

  PatchInput reader() {
    return [this](std::span<std::uint8_t> buffer) -> IoResult<void> {
      reads.push_back(buffer.size());
      if (buffer.size() > bytes.size() - pos) return io_error(IoErrorKind::UnexpectedEof, "read past the patch");
      std::memcpy(buffer.data(), bytes.data() + pos, buffer.size());
      pos += buffer.size();
      return {};
    };
  }
};

Bytes make(const Bytes& reference, const Bytes& target) {
  auto patch = packer::make_patch(reference, target);
  EXPECT_TRUE(patch.has_value()) << patch.error();
  return patch.value_or(Bytes{});
}

IoResult<Bytes> apply(const Bytes& reference, const Bytes& patch, std::size_t output_size,
                      std::uint64_t patch_size) {
  Bytes output(output_size);
  MemoryInput input{patch};
  auto r = apply_patch(reference, output, patch_size, input.reader());
  if (!r) return std::unexpected(r.error());
  return output;
}

IoResult<Bytes> apply(const Bytes& reference, const Bytes& patch, std::size_t output_size) {
  return apply(reference, patch, output_size, patch.size());
}

TEST(Patch, RoundTrips) {
  const Bytes base = noise(400'000, 1);
  const struct {
    const char* name;
    Bytes reference;
    Bytes target;
  } cases[] = {
      {"empty reference", {}, noise(5000, 2)},
      {"both empty", {}, {}},
      {"target empty", base, {}},
      {"identical", base, base},
      {"edited", base, edited(base)},
      {"target a part of the reference", base, Bytes(base.begin() + 100'000, base.begin() + 150'000)},
      {"unrelated and larger than a chunk", noise(1000, 3), noise(300'000, 4)},
      {"one byte", Bytes{7}, Bytes{8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes patch = make(c.reference, c.target);
    Bytes output(c.target.size());
    MemoryInput input{patch};
    ASSERT_TRUE(apply_patch(c.reference, output, patch.size(), input.reader()));
    EXPECT_EQ(output, c.target);
    // Every byte read once, in chunks the size of the contract's bound.
    EXPECT_EQ(input.pos, patch.size());
    for (std::size_t n : input.reads) EXPECT_LE(n, patch_input_chunk);
  }
}

TEST(Patch, ReadsTheReference) {
  // A patch made against the earlier version is a small fraction of the file; without the
  // reference it would be the file's size.
  const Bytes base = noise(1'000'000, 5);
  const Bytes next = edited(base);
  const Bytes same = make(base, base);
  const Bytes changed = make(base, next);
  EXPECT_LT(same.size(), 200u);
  EXPECT_LT(changed.size(), 10'000u);
  // The same patch against another reference does not rebuild the file.
  auto other = apply(noise(1'000'000, 6), changed, next.size());
  EXPECT_TRUE(!other || *other != next);
}

TEST(Patch, FrameHoldsTheSizeAndNothingElse) {
  const Bytes base = noise(50'000, 8);
  const Bytes patch = make(base, edited(base));
  ZSTD_frameHeader header{};
  ASSERT_EQ(ZSTD_getFrameHeader(&header, patch.data(), patch.size()), 0u);
  EXPECT_EQ(header.frameContentSize, edited(base).size());
  EXPECT_EQ(header.dictID, 0u);
  EXPECT_EQ(header.checksumFlag, 0u);
}

TEST(Patch, WindowCoversReferenceAndTarget) {
  const struct {
    std::uint64_t reference, target;
    unsigned expected;
  } cases[] = {
      {0, 0, 27},
      {1000, 1000, 27},
      {std::uint64_t{100} << 20, std::uint64_t{100} << 20, 28},
      {std::uint64_t{1} << 30, (std::uint64_t{1} << 30) - 1, 31},
      {std::uint64_t{3} << 30, std::uint64_t{3} << 30, 31},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(packer::patch_window_log(c.reference, c.target, 27), c.expected) << c.reference << " + " << c.target;
  }
}

// A zstd frame of `target` against `reference` with the given frame options.
Bytes raw_frame(const Bytes& reference, const Bytes& target, bool content_size, bool checksum) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, content_size ? 1 : 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  if (!reference.empty()) ZSTD_CCtx_refPrefix(cctx, reference.data(), reference.size());
  Bytes out(ZSTD_compressBound(target.size()));
  const std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), target.data(), target.size());
  ZSTD_freeCCtx(cctx);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// The same frame with a one-byte dictionary ID in its header.
Bytes with_dictionary_id(Bytes frame) {
  std::uint8_t& descriptor = frame[4];
  EXPECT_EQ(descriptor & 3, 0);
  descriptor |= 1;
  const bool single_segment = (descriptor & 0x20) != 0;
  frame.insert(frame.begin() + (single_segment ? 5 : 6), std::uint8_t{42});
  return frame;
}

TEST(Patch, RefusesDamage) {
  const Bytes reference = noise(60'000, 9);
  const Bytes target = edited(reference);
  const Bytes good = make(reference, target);
  ASSERT_TRUE(apply(reference, good, target.size()));

  constexpr std::uint64_t whole = ~std::uint64_t{0};  // all the bytes given
  Bytes two_frames = good;
  two_frames.insert(two_frames.end(), good.begin(), good.end());
  Bytes skippable = {0x50, 0x2A, 0x4D, 0x18, 4, 0, 0, 0, 1, 2, 3, 4};
  skippable.insert(skippable.end(), good.begin(), good.end());
  const struct {
    const char* name;
    Bytes patch;
    std::size_t output_size;
    std::uint64_t patch_size;  // of the bytes given, read through the input
  } cases[] = {
      {"output one byte longer", good, target.size() + 1, good.size()},
      {"output one byte shorter", good, target.size() - 1, good.size()},
      {"no patch bytes", good, target.size(), 0},
      {"header cut", good, target.size(), 4},
      {"last byte missing", good, target.size(), good.size() - 1},
      {"half missing", good, target.size(), good.size() / 2},
      {"a trailing byte", [&] { Bytes p = good; p.push_back(0); return p; }(), target.size(), good.size() + 1},
      {"a second frame", two_frames, target.size(), two_frames.size()},
      {"a skippable frame first", skippable, target.size(), skippable.size()},
      {"no content size", raw_frame(reference, target, false, false), target.size(), whole},
      {"a dictionary ID", with_dictionary_id(raw_frame(reference, target, true, false)), target.size(), whole},
      {"not zstd", noise(500, 10), target.size(), 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t patch_size = c.patch_size == whole ? c.patch.size() : c.patch_size;
    auto r = apply(reference, c.patch, c.output_size, patch_size);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData) << r.error().text;
    EXPECT_TRUE(r.error().text.starts_with("the update's patch for a file is damaged")) << r.error().text;
  }
}

TEST(Patch, ChecksumIsCheckedWhenPresent) {
  const Bytes reference = noise(20'000, 11);
  const Bytes target = edited(reference);
  Bytes frame = raw_frame(reference, target, true, true);
  ASSERT_TRUE(apply(reference, frame, target.size()));
  frame.back() ^= 1;  // the checksum's last byte
  auto r = apply(reference, frame, target.size());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
}

TEST(Patch, FlippedBytesAreRefusedOrGiveAFileOfTheRightSize) {
  // Without a checksum some flips only change the output (the setup's SHA-256 check catches
  // those); none may read or write outside the buffers (the sanitizers watch) or fail otherwise.
  const Bytes reference = noise(8000, 12);
  Bytes target = edited(reference);
  target.resize(9000);
  const Bytes good = make(reference, target);
  std::size_t refused = 0;
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (std::uint8_t bit : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
      Bytes bad = good;
      bad[i] ^= bit;
      auto r = apply(reference, bad, target.size());
      if (!r) {
        ++refused;
        EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData) << "byte " << i << ": " << r.error().text;
      }
    }
  }
  // The header's flips (magic, sizes) are refused at least.
  EXPECT_GE(refused, 4u);
}

TEST(Patch, InputErrorsPassThrough) {
  const Bytes reference = noise(300'000, 13);
  const Bytes target = noise(300'000, 14);
  const Bytes patch = make(reference, target);
  ASSERT_GT(patch.size(), patch_input_chunk);
  for (int failing_read : {0, 1}) {
    SCOPED_TRACE(failing_read);
    int reads = 0;
    std::size_t pos = 0;
    Bytes output(target.size());
    auto r = apply_patch(reference, output, patch.size(), [&](std::span<std::uint8_t> buffer) -> IoResult<void> {
      if (reads++ == failing_read) return io_error(IoErrorKind::Other, "the disk went away");
      std::memcpy(buffer.data(), patch.data() + pos, buffer.size());
      pos += buffer.size();
      return {};
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (IoError{IoErrorKind::Other, "the disk went away"}));
  }
}

// Code that calls a table of functions placed before it: `shift` filler bytes between the table
// and the callers, as when a function in between grows.
Bytes calls_after(std::size_t shift) {
  Bytes code = noise(20'000, 15);  // the functions
  code.resize(code.size() + shift, 0xCC);
  std::uint64_t x = 99;
  for (int call = 0; call < 6000; ++call) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    const auto target = static_cast<std::uint32_t>((x >> 33) % 20'000);
    code.push_back(0xE8);
    const auto rel = static_cast<std::uint32_t>(target - (code.size() + 4));
    for (int k = 0; k < 4; ++k) code.push_back(static_cast<std::uint8_t>(rel >> (8 * k)));
    code.push_back(0x90);
  }
  return code;
}

TEST(Patch, X86FilteredPatchRoundTrips) {
  // The callers moved, their targets did not: the filter turns every call into the same bytes as
  // before, so its patch is chosen, and the setup's steps give back the new file.
  const Bytes reference = calls_after(0);
  const Bytes target = calls_after(700);
  auto chosen = packer::make_smaller_patch(reference, target);
  ASSERT_TRUE(chosen) << chosen.error();
  auto plain = packer::make_patch(reference, target);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(chosen->x86);
  EXPECT_LT(chosen->bytes.size(), plain->size());

  Bytes converted = reference;
  x86_convert(converted);
  auto output = apply(converted, chosen->bytes, target.size());
  ASSERT_TRUE(output) << output.error().text;
  x86_unconvert(*output);
  EXPECT_EQ(*output, target);
}

}  // namespace
}  // namespace qora
