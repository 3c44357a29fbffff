#include "install/background_hasher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace qora {
namespace {

// Catches chunks hashed out of order, a buffer reused before its hash was taken, a digest that
// leaks into the next file's, and a producer that deadlocks once every buffer is queued (three
// buffers for many chunks).
TEST(BackgroundHasher, GivesEachFilesDigestWhateverTheChunks) {
  BackgroundHasher hasher(1000, 3);
  const std::size_t sizes[] = {0, 1, 999, 1000, 1001, 64 * 1000 + 17};
  for (const std::size_t size : sizes) {
    std::vector<std::uint8_t> file(size);
    for (std::size_t i = 0; i < size; ++i) file[i] = static_cast<std::uint8_t>(i * 7 + size);
    std::size_t at = 0;
    for (std::size_t step = 1; at < size; step = step % 997 + 13) {
      const std::span<std::uint8_t> buffer = hasher.acquire();
      ASSERT_EQ(buffer.size(), 1000u);
      const std::size_t length = std::min({step, size - at, buffer.size()});
      std::memcpy(buffer.data(), file.data() + at, length);
      hasher.submit(buffer, length);
      at += length;
    }
    // A buffer taken and given back unused changes nothing.
    hasher.release(hasher.acquire());
    EXPECT_EQ(hasher.finish(), sha256_of(file)) << size;
  }
}

}  // namespace
}  // namespace qora
