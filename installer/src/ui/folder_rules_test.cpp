#include "ui/folder_rules.hpp"

#include <gtest/gtest.h>

namespace qora {
namespace {

// Catches quoted or padded registry texts giving a folder with quotes or blanks in its name, and
// blank versions being shown as versions.
TEST(FolderRules, TrimsRegisteredFoldersAndBlankVersions) {
  const struct {
    const char* stored;
    std::optional<std::string> folder;
  } folders[] = {
      {R"("C:\Apps\QORA" )", "C:\\Apps\\QORA"},
      {R"( ""C:\x y"" )", "C:\\x y"},
      {"C:\\plain", "C:\\plain"},
      {"", std::nullopt},
      {R"( "" )", std::nullopt},
  };
  for (const auto& c : folders) EXPECT_EQ(registered_folder_text(c.stored), c.folder) << c.stored;

  EXPECT_EQ(usable_version_text("   "), std::nullopt);
  EXPECT_EQ(usable_version_text(""), std::nullopt);
  EXPECT_EQ(usable_version_text(" 9.0 "), " 9.0 ");
}

}  // namespace
}  // namespace qora
