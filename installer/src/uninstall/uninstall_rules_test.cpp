#include "uninstall/uninstall_rules.hpp"

#include <gtest/gtest.h>

namespace qora {
namespace {

// Catches a fallback list that misses files, loses its order, or forgets "install.json" last.
TEST(UninstallRules, FileListWithAndWithoutARecord) {
  const auto fallback = uninstall_file_list(std::nullopt);
  ASSERT_EQ(fallback.size(), 29u);
  EXPECT_EQ(fallback[0], "QORA.exe");
  EXPECT_EQ(fallback[1], "Velmora.exe");
  EXPECT_EQ(fallback[2], "uninstall.exe");
  EXPECT_EQ(fallback[3], "extension/background.js");
  EXPECT_EQ(fallback[27], "spicetify/placeholder-theme/user.css");
  EXPECT_EQ(fallback.back(), "install.json");
  EXPECT_EQ(uninstall_file_list(InstalledFiles{"1", {"a", "b/c"}}), (std::vector<std::string>{"a", "b/c", "install.json"}));
  EXPECT_EQ(uninstall_file_list(InstalledFiles{"1", {}}), (std::vector<std::string>{"install.json"}));
}

// Catches a publisher test that is case-sensitive, matches a prefix, or trips on a separator.
TEST(UninstallRules, PublisherFolder) {
  EXPECT_TRUE(is_publisher_folder("C:\\Users\\a\\AppData\\Local\\Nordvale"));
  EXPECT_TRUE(is_publisher_folder("C:\\x\\NORDVALE\\"));
  EXPECT_TRUE(is_publisher_folder("nordvale"));
  EXPECT_FALSE(is_publisher_folder("C:\\x\\Nordvale2"));
  EXPECT_FALSE(is_publisher_folder("C:\\Nordvale\\Velmora"));
}

}  // namespace
}  // namespace qora
