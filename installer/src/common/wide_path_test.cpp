/*
 * Checks WidePath's splitting, joining and comparing against three tables of expected answers. On
 * Windows most of the same rows are also put to std::filesystem::path, so a wrong expectation
 * fails there instead of quietly defining the behaviour; elsewhere the tables stand alone. Each
 * loop prints its row's inputs on failure, and because the checks are EXPECT ones, one bad row
 * does not hide the next.
 */
#include "common/wide_path.hpp"

#include <gtest/gtest.h>

#include <string>

#ifdef _WIN32
#include <filesystem>
#endif

namespace qora {
namespace {

// Reduces a comparison result to -1, 0 or 1, since the standard path's compare promises only the
// sign.
int sign(int value) { return (value > 0) - (value < 0); }

// Catches any answer that differs from the standard path's on Windows (the tables' expectations are
// checked against it there): a drive, share or extended prefix taken for more root than it is, a
// trailing or doubled separator turning into a name, a rooted or other-drive name appended instead
// of replacing, "/" and "\" comparing unequal, or names compared as plain text ("a\b" and "a-b").
TEST(WidePath, AnswersAsTheStandardPathDoes) {
  // Only "X:" is a root name here. "\\server" is thus a root directory followed by the name
  // "server", and its parent is the single separator "\". A path that is only a root, such as "C:"
  // or "\\", comes back whole as its own parent. "a:b:c" shows that just the second character is
  // looked at for the colon.
  const struct {
    std::wstring path;
    std::wstring parent;
    std::wstring filename;
  } parts[] = {
      {L"", L"", L""},
      {L"a", L"", L"a"},
      {L"a\\b", L"a", L"b"},
      {L"a/b\\", L"a/b", L""},
      {L"a\\\\\\", L"a", L""},
      {L"C:", L"C:", L""},
      {L"C:\\", L"C:\\", L""},
      {L"C:a", L"C:", L"a"},
      {L"C:\\a", L"C:\\", L"a"},
      {L"C:\\\\\\a", L"C:\\", L"a"},
      {L"C:\\a\\b\\", L"C:\\a\\b", L""},
      {L"C:\\\\a\\\\b", L"C:\\\\a", L"b"},
      {L"C:/a//b/", L"C:/a//b", L""},
      {L"C:\\a\\..", L"C:\\a", L".."},
      {L"\\", L"\\", L""},
      {L"\\\\", L"\\\\", L""},
      {L"\\a", L"\\", L"a"},
      {L"\\\\server", L"\\", L"server"},
      {L"\\\\server\\", L"\\\\server", L""},
      {L"\\\\server\\share\\x", L"\\\\server\\share", L"x"},
      {L"//server/share/x", L"//server/share", L"x"},
      {L"\\\\?\\C:", L"\\\\?", L"C:"},
      {L"\\\\?\\C:\\", L"\\\\?\\C:", L""},
      {L"\\\\?\\C:\\a", L"\\\\?\\C:", L"a"},
      {L"\\\\?\\UNC\\s\\sh\\x", L"\\\\?\\UNC\\s\\sh", L"x"},
      {L"\\\\.\\pipe\\x", L"\\\\.\\pipe", L"x"},
      {L"a:b:c", L"a:", L"b:c"},
  };
  for (const auto& c : parts) {
    const WidePath path(c.path);
    EXPECT_EQ(path.parent_path().native(), c.parent) << c.path;
    EXPECT_EQ(path.filename().native(), c.filename) << c.path;
    // True for a bare root too: "C:" is its own parent, and that is not empty.
    EXPECT_EQ(path.has_parent_path(), !c.parent.empty()) << c.path;
#ifdef _WIN32
    const std::filesystem::path standard(c.path);
    EXPECT_EQ(standard.parent_path().native(), c.parent) << c.path;
    EXPECT_EQ(standard.filename().native(), c.filename) << c.path;
#endif
  }

  // The right side's root decides the result. "C:\a" with "\b" is cut back to its drive, then gets
  // the text appended: "C:\b". With "C:b" the drives match, so only "b" is added: "C:\a\b". With
  // "c:b" the drive differs by case, which counts as another drive, and the right side replaces
  // everything. An empty right side still adds a separator after a file name.
  const struct {
    std::wstring left;
    std::wstring right;
    std::wstring joined;
  } joins[] = {
      {L"", L"x", L"x"},
      {L"", L"", L""},
      {L"a", L"", L"a\\"},
      {L"a\\", L"", L"a\\"},
      {L"a", L"b", L"a\\b"},
      {L"a/", L"b", L"a/b"},
      {L"C:\\a", L"b/c", L"C:\\a\\b/c"},
      {L"C:", L"b", L"C:b"},
      {L"C:", L"", L"C:"},
      {L"C:\\", L"b", L"C:\\b"},
      {L"C:", L"\\b", L"C:\\b"},
      {L"C:\\a", L"\\b", L"C:\\b"},
      {L"C:\\a", L"/b", L"C:/b"},
      {L"C:\\a", L"D:\\b", L"D:\\b"},
      {L"C:\\a", L"D:b", L"D:b"},
      {L"C:\\a", L"C:b", L"C:\\a\\b"},
      {L"C:\\a", L"c:b", L"c:b"},
      {L"C:a", L"C:b", L"C:a\\b"},
      {L"\\a", L"C:b", L"C:b"},
      {L"a", L"\\b", L"\\b"},
      {L"\\\\s", L"x", L"\\\\s\\x"},
      {L"\\\\s", L"\\x", L"\\x"},
      {L"\\\\s\\sh\\", L"", L"\\\\s\\sh\\"},
      {L"a\\b", L"\\\\s\\x", L"\\\\s\\x"},
      {L"\\\\?\\C:\\a", L"b", L"\\\\?\\C:\\a\\b"},
      {L"\\\\?\\C:\\a", L"\\b", L"\\b"},
      {L"\\\\?\\UNC\\s\\sh", L"x", L"\\\\?\\UNC\\s\\sh\\x"},
  };
  for (const auto& c : joins) {
    EXPECT_EQ((WidePath(c.left) / c.right).native(), c.joined) << c.left << L" / " << c.right;
    // Joins in place as well, so that both operators are held to the same row.
    WidePath in_place(c.left);
    in_place /= c.right;
    EXPECT_EQ(in_place.native(), c.joined) << c.left << L" /= " << c.right;
#ifdef _WIN32
    EXPECT_EQ((std::filesystem::path(c.left) / c.right).native(), c.joined) << c.left << L" / " << c.right;
#endif
  }

  // The order is the sign of a against b. "a\b" comes before "a-b" because the first names are
  // compared whole and "a" is a prefix of "a-b"; as plain text the backslash would sort after the
  // dash. A trailing separator counts as one more, empty name, so "a\b\" is later than "a\b".
  const struct {
    std::wstring a;
    std::wstring b;
    int order;
  } orders[] = {
      {L"a/b", L"a\\b", 0},
      {L"a\\\\b", L"a\\b", 0},
      {L"//s/x", L"\\\\s\\x", 0},
      {L"C:/a", L"C:\\a", 0},
      {L"a\\b\\", L"a\\b", 1},
      {L"a", L"a\\", -1},
      {L"C:\\a", L"c:\\a", -1},
      {L"C:\\a", L"C:a", 1},
      {L"\\a", L"a", 1},
      {L"a\\b", L"a-b", -1},
      {L"ab", L"a\\b", 1},
      {L"a", L"b", -1},
      {L"", L"a", -1},
      {L"C:\\QORA\\b", L"C:\\QORA", 1},
  };
  for (const auto& c : orders) {
    const WidePath a(c.a);
    const WidePath b(c.b);
    EXPECT_EQ(sign(a.compare(b)), c.order) << c.a << L" vs " << c.b;
    // The swapped call must give the opposite sign, or the order could not be relied on for
    // sorting.
    EXPECT_EQ(sign(b.compare(a)), -c.order) << c.b << L" vs " << c.a;
    EXPECT_EQ(a == b, c.order == 0) << c.a << L" vs " << c.b;
    EXPECT_EQ(a < b, c.order < 0) << c.a << L" vs " << c.b;
#ifdef _WIN32
    const std::filesystem::path standard(c.a);
    EXPECT_EQ(sign(standard.compare(c.b)), c.order) << c.a << L" vs " << c.b;
    // Mixed comparisons resolve to WidePath's, from either side.
    EXPECT_EQ(a == std::filesystem::path(c.b), c.order == 0) << c.a << L" vs " << c.b;
    // With the standard path on the left, the call uses the C++20 reversed form of WidePath's
    // operator==, which is declared only with WidePath first.
    EXPECT_EQ(std::filesystem::path(c.b) == a, c.order == 0) << c.b << L" vs " << c.a;
#endif
  }
}

}  // namespace
}  // namespace qora
