#include "processes/copy_rules.hpp"

#include <gtest/gtest.h>

namespace qora {
namespace {

// Catches a match that minds case, slash direction or trailing separators, a sibling folder with a
// longer name counted as inside, and a non-ASCII case difference not recognised.
TEST(RunningCopyRules, ImageInsideFolder) {
  struct Case {
    std::string_view image, folder;
    bool inside;
  } cases[] = {
      {"C:\\APPS\\QORA\\QORA.exe", "c:/apps/qora/", true},
      {"C:\\APPS\\QORA\\QORA.exe", "C:\\Apps\\QORA", true},
      {"C:\\Apps\\QORA\\bin\\tool.exe", "C:\\Apps\\QORA", true},
      {"C:\\Apps\\QORA2\\tool.exe", "C:\\Apps\\QORA", false},
      {"C:\\Apps\\QORA.exe", "C:\\Apps\\QORA", false},
      {"C:\\Apps\\QORA", "C:\\Apps\\QORA\\\\", true},
      {"C:\\\xC3\x89T\xC3\x89\\QORA.exe", "c:\\\xC3\xA9t\xC3\xA9", true},
      {"D:\\Apps\\QORA\\QORA.exe", "C:\\Apps\\QORA", false},
      {"C:\\Apps\\x.exe", "C:\\", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(image_is_inside(c.image, running_copy_folder_key(c.folder)), c.inside) << c.image << " in " << c.folder;
  }
}

// Catches a wrong separator, a dropped repeat, or a changed sentence in the failure message.
TEST(RunningCopyRules, MessageNamesEveryCopyInOrder) {
  const std::string names[] = {"QORA.exe", "QORA.exe", "tool.exe"};
  EXPECT_EQ(would_not_close_message(names),
            "These programs would not close: QORA.exe, QORA.exe, tool.exe. Close them and try again.");
}

}  // namespace
}  // namespace qora
