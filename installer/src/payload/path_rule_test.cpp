#include "payload/path_rule.hpp"

#include <gtest/gtest.h>

namespace qora {
namespace {

// Catches any path that could reach outside the install folder (parent, root, drive, stream,
// network or device forms) being accepted, and harmless spellings of one path being refused or
// giving different results.
TEST(SafeRelativePath, AcceptsOrdinaryPathsAndRefusesEverythingElse) {
  const struct {
    const char* in;
    const char* out;
  } accepted[] = {
      {"a/b.txt", "a\\b.txt"}, {"a\\b.txt", "a\\b.txt"}, {"a//b.txt", "a\\b.txt"},
      {"a/./b.txt", "a\\b.txt"}, {"a/b.txt/", "a\\b.txt"}, {"QORA.exe", "QORA.exe"},
      {"a/.", "a"}, {"name. ", "name. "}, {"CON", "CON"}, {"...", "..."},
  };
  for (const auto& c : accepted) {
    auto r = safe_relative_path(c.in);
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
  const char* refused[] = {"", ".", "./a", "..", "a/../b", "a/..", "/a", "\\a", "C:a", "C:\\a", "a:b",
                           "\\\\server\\share\\a", "\\\\?\\C:\\a", "//server/share", "\\\\.\\pipe\\x", "/", "\\"};
  for (const char* in : refused) {
    auto r = safe_relative_path(in);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().text, std::string("unsafe path in the setup payload: ") + in);
  }
}

}  // namespace
}  // namespace qora
