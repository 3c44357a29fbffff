#include "common/long_path.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "common/system.hpp"

namespace qora {
namespace {

namespace fs = std::filesystem;

// Catches an extended form that keeps "." or "..", loses a share, trims a name the caller's path
// did not mean to have (an extended path is taken as it is), or a wrong root for folder making.
TEST(LongPath, ExtendedFormDisplayFormAndRoot) {
  const struct {
    std::wstring given;
    std::wstring extended;
    std::wstring display;
    std::size_t root;  // of the extended form
  } cases[] = {
      {L"C:\\Apps\\QORA", L"\\\\?\\C:\\Apps\\QORA", L"C:\\Apps\\QORA", 7},
      {L"C:\\Apps\\..\\x\\.\\QORA", L"\\\\?\\C:\\x\\QORA", L"C:\\x\\QORA", 7},
      {L"C:/Apps/QORA", L"\\\\?\\C:\\Apps\\QORA", L"C:\\Apps\\QORA", 7},
      {L"\\\\server\\share\\x\\..\\y", L"\\\\?\\UNC\\server\\share\\y", L"\\\\server\\share\\y", 21},
      {L"\\\\?\\C:\\keep.\\as is\\..", L"\\\\?\\C:\\keep.\\as is\\..", L"C:\\keep.\\as is\\..", 7},
      {L"\\\\?\\UNC\\server\\share", L"\\\\?\\UNC\\server\\share", L"\\\\server\\share", 20},
      {L"\\\\.\\pipe\\x", L"\\\\.\\pipe\\x", L"\\\\.\\pipe\\x", 9},
  };
  for (const auto& c : cases) {
    const fs::path extended = extended_path(c.given);
    EXPECT_EQ(extended.native(), c.extended) << fs::path(c.given).string();
    EXPECT_EQ(display_path(extended).native(), c.display) << fs::path(c.given).string();
    EXPECT_EQ(path_root_length(extended.native()), c.root) << fs::path(c.given).string();
  }
  EXPECT_EQ(path_root_length(L"C:\\x"), 3u);
  EXPECT_EQ(path_root_length(L"\\\\server\\share\\x"), 15u);
  EXPECT_EQ(path_root_length(L"relative\\x"), 0u);
  EXPECT_EQ(extended_path(fs::path()).native(), L"");
}

// Catches folder making that fails on extended paths (it climbed to "\\?\C:" and tried to make
// it) or past 260 characters, and one that trims a name it was given in extended form.
TEST(LongPath, FoldersAreMadeInExtendedFormAtAnyLength) {
  wchar_t temp[MAX_PATH + 1] = {};
  ::GetTempPathW(MAX_PATH + 1, temp);
  const fs::path base = extended_path(fs::path(temp) / (L"qora-long-" + fs::path(new_random_id()).wstring()));
  fs::path deep = base;
  for (int i = 0; i < 3; ++i) deep /= std::wstring(100, static_cast<wchar_t>(L'a' + i));
  deep /= L"dot.";
  ASSERT_TRUE(create_folder_tree(deep).has_value());
  EXPECT_TRUE(is_folder(deep));
  EXPECT_FALSE(is_folder(deep.parent_path() / L"dot"));
  ASSERT_TRUE(create_folder_tree(deep).has_value());  // an existing folder is success
  for (fs::path p = deep; p.native().size() >= base.native().size(); p = p.parent_path()) {
    ::RemoveDirectoryW(p.c_str());
  }
  EXPECT_FALSE(is_folder(base));
}

}  // namespace
}  // namespace qora
