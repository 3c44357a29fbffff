#include "webview2/bootstrap_rules.hpp"

#include <gtest/gtest.h>

#include <map>

namespace qora {
namespace {

// Catches a search that stops at a "0.0.0.0" or empty version, trims or parses versions, or
// searches the locations in another order.
TEST(WebView2Detection, SkipsPlaceholderVersions) {
  const auto locations = webview2_client_locations();
  EXPECT_EQ(locations[0].key, "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}");
  EXPECT_EQ(locations[1].key, "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}");
  EXPECT_EQ(locations[2].key, "Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}");
  EXPECT_EQ(locations[2].hive, RegistryHive::CurrentUser);

  const struct {
    const char* name;
    std::vector<std::optional<std::string>> values;  // per location
    bool found;
  } cases[] = {
      {"placeholder first, real third", {"0.0.0.0", std::nullopt, "120.0.1"}, true},
      {"empty everywhere", {"", "", ""}, false},
      {"nothing readable", {std::nullopt, std::nullopt, std::nullopt}, false},
      {"any other text", {std::nullopt, "1.0", std::nullopt}, true},
      {"no trimming", {" 0.0.0.0", std::nullopt, std::nullopt}, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    const bool found = webview2_found([&](const RegistryLocation& l) {
      const std::size_t i = asked.size();
      asked.push_back(l.key);
      return c.values[i];
    });
    EXPECT_EQ(found, c.found) << c.name;
  }
}

// Catches a quote that PowerShell would take as the end of the string slipping through
// undoubled (a user folder named with a typographic apostrophe would otherwise break out).
TEST(WebView2Bootstrap, DoublesEveryKindOfSingleQuote) {
  EXPECT_EQ(powershell_single_quoted_content("C:\\Users\\O'Neil\\x"), "C:\\Users\\O''Neil\\x");
  EXPECT_EQ(powershell_single_quoted_content("a\xE2\x80\x98" "b\xE2\x80\x99" "c\xE2\x80\x9A" "d\xE2\x80\x9B" "e"),
            "a\xE2\x80\x98\xE2\x80\x98" "b\xE2\x80\x99\xE2\x80\x99" "c\xE2\x80\x9A\xE2\x80\x9A" "d\xE2\x80\x9B\xE2\x80\x9B" "e");
  // Neighbouring characters of the same block are not quotes.
  EXPECT_EQ(powershell_single_quoted_content("\xE2\x80\x9C\xE2\x80\x97\"`$"), "\xE2\x80\x9C\xE2\x80\x97\"`$");
}

}  // namespace
}  // namespace qora
