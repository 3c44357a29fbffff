#include "payload/path_rule.hpp"

#include <gtest/gtest.h>

namespace qora {
namespace {

// Catches any path that could reach outside the install folder (parent, root, drive, stream,
// network or device forms, components of dots and blanks that Windows trims away) being accepted,
// and harmless spellings of one path being refused or giving different results.
TEST(SafeRelativePath, AcceptsOrdinaryPathsAndRefusesEverythingElse) {
  const struct {
    const char* in;
    const char* out;
  } accepted[] = {
      {"a/b.txt", "a\\b.txt"}, {"a\\b.txt", "a\\b.txt"}, {"a//b.txt", "a\\b.txt"},
      {"a/./b.txt", "a\\b.txt"}, {"a/b.txt/", "a\\b.txt"}, {"QORA.exe", "QORA.exe"},
      {"a/.", "a"}, {"name. ", "name. "}, {"CON", "CON"}, {"a.../.b", "a...\\.b"},
  };
  for (const auto& c : accepted) {
    auto r = safe_relative_path(c.in);
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
  const char* refused[] = {"", ".", "./a", "..", "a/../b", "a/..", "/a", "\\a", "C:a", "C:\\a", "a:b",
                           "\\\\server\\share\\a", "\\\\?\\C:\\a", "//server/share", "\\\\.\\pipe\\x", "/", "\\",
                           "...", "a/..../x", "a/ /x", "a/. /x", "a/.. /x", "a/ ../x", "a/..."};
  for (const char* in : refused) {
    auto r = safe_relative_path(in);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().text, std::string("unsafe path in the setup payload: ") + in);
  }
}

// Catches control characters passing the rule: Windows ends a name at U+0000, so
// "QORA.exe" + U+0000 + "x" would name "QORA.exe" itself (a stale entry of that spelling deleted
// the freshly installed program); U+0001 to U+001F are no file-name characters either. U+007F and
// U+0080 are ordinary characters and stay accepted.
TEST(SafeRelativePath, RefusesControlCharacters) {
  for (int c = 0; c < 0x20; ++c) {
    for (const std::string& path : {std::string("QORA.exe") + char(c) + "x", std::string(1, char(c)) + "a",
                                    std::string("dir") + char(c) + "/a.txt"}) {
      auto r = safe_relative_path(path);
      ASSERT_FALSE(r.has_value()) << "U+" << std::hex << c;
      EXPECT_EQ(r.error().text, "unsafe path in the setup payload: " + path);
    }
  }
  EXPECT_TRUE(safe_relative_path("a\x7f.txt").has_value());
  EXPECT_TRUE(safe_relative_path("a\xc2\x80.txt").has_value());
}

// Catches spellings that Windows resolves to one file getting different identities (case, full
// Unicode case, slash direction, "." components, trailing dots and blanks), and distinct files
// sharing one.
TEST(PathIdentity, SameFileSameIdentity) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"QORA.exe", "qora.EXE", true},       {"a/b.txt", "A\\B.TXT", true},
      {"a/./b", "a\\b", true},              {"data", "data.", true},          {"data", "data ", true},
      {"dir./f", "dir/f", true},             {"\xc3\x89T\xc3\x89.DLL", "\xc3\xa9t\xc3\xa9.dll", true},
      {"a.txt", "a.txt.", true},             {"a.txt", "b.txt", false},        {"a/b", "a-b", false},
  };
  for (const auto& c : cases) {
    const auto a = path_identity(c.a);
    const auto b = path_identity(c.b);
    ASSERT_TRUE(a && b) << c.a << " / " << c.b;
    EXPECT_EQ(*a == *b, c.same) << c.a << " / " << c.b;
  }
  EXPECT_FALSE(path_identity("./x").has_value());  // refused by the path rule: no identity
}

}  // namespace
}  // namespace qora
