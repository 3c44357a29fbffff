#include "install/disk_space.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace qora {
namespace {

constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();

// Catches sizes not rounded up to whole clusters (a 1-byte file takes a whole 4 KiB cluster), an
// empty file charged a cluster, the legacy copy or the record left out, and sums that wrap.
TEST(InstallSpaceNeeded, RoundsEachFileToClustersAndSaturates) {
  struct Case {
    std::vector<std::uint64_t> files;
    std::optional<std::uint64_t> legacy;
    std::uint64_t record;
    std::uint64_t cluster;
    std::uint64_t needed;
  };
  const Case cases[] = {
      {{}, std::nullopt, 0, 4096, 0},
      {{1}, std::nullopt, 0, 4096, 4096},
      {{0, 4096, 4097}, std::nullopt, 0, 4096, 4096 + 8192},
      {{1, 1, 1}, std::nullopt, 300, 4096, 4 * 4096},
      {{300000}, 300000, 120, 4096, 2 * 303104 + 4096},
      {{300000}, 300000, 120, 0, 600120},  // cluster size unknown: bytes as they are
      {{300000}, std::nullopt, 120, 1, 300120},
      {{100}, std::nullopt, 0, 65536, 65536},
      {{max, 1}, std::nullopt, 0, 4096, max},
      {{max - 10}, std::nullopt, 0, 4096, max},
      {{max / 2, max / 2}, max / 2, 5, 1, max},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(install_space_needed(c.files, c.legacy, c.record, c.cluster), c.needed)
        << c.files.size() << " files, cluster " << c.cluster;
  }
  EXPECT_EQ(cluster_rounded(max, 4096), max);
}

// Catches amounts shown otherwise than the options screen shows them ("Needs 65.9 MB"), and a
// message that does not name the folder, the need and what is free, or reads "1.0 MB and 1.0 MB".
TEST(InstallSpaceNeeded, MessageNamesFolderNeedAndFreeSpace) {
  const std::pair<std::uint64_t, const char*> amounts[] = {
      {0, "0 B"},          {1023, "1023 B"},        {1024, "1.0 KB"},       {1536, "1.5 KB"},
      {69072873, "65.9 MB"}, {104857600, "100 MB"}, {1024ull << 30, "1024 GB"}, {99 * 1024 + 1000, "100.0 KB"}};
  for (const auto& [bytes, text] : amounts) EXPECT_EQ(format_bytes(bytes), text) << bytes;

  EXPECT_EQ(not_enough_space_text("Q:\\QORA", 69072873, 20 << 20),
            "There is not enough free space for QORA in Q:\\QORA: it needs 65.9 MB, and 20.0 MB is free. Free some "
            "space or choose another folder.");
  EXPECT_EQ(not_enough_space_text("C:\\Apps\\QORA", 1048600, 1048580),
            "There is not enough free space for QORA in C:\\Apps\\QORA: it needs 1.0 MB (1048600 bytes), and 1.0 MB "
            "(1048580 bytes) is free. Free some space or choose another folder.");
}

}  // namespace
}  // namespace qora
