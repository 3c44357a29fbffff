#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/scoped_variable.hpp"
#include "install/install_dir.hpp"

namespace qora {
namespace {

using testing::ScopedVariable;

// Catches the Windows entry point reading a cached or wrong environment, or failing on an unset
// variable.
TEST(ValidateInstallDirWindows, ReadsTheProcessEnvironmentEachTime) {
  ScopedVariable files(L"ProgramFiles", L"D:\\Programs");
  ScopedVariable x86(L"ProgramFiles(x86)", nullptr);
  EXPECT_EQ(validate_install_dir(std::filesystem::path(L"d:/programs/")).error(),
            "QORA cannot be installed directly into d:/programs/.");
  ScopedVariable moved(L"ProgramFiles", L"D:\\Elsewhere");
  EXPECT_TRUE(validate_install_dir(std::filesystem::path(L"D:\\Programs")));
  EXPECT_EQ(validate_install_dir(std::filesystem::path(L"D:\\")).error(), "Choose a full folder path, not a drive root.");
}

// Catches a non-ASCII profile folder compared only in ASCII case, or a lone surrogate making the
// check fail instead of comparing with U+FFFD.
TEST(ValidateInstallDirWindows, UnicodeFoldersAndInvalidUtf16) {
  ScopedVariable profile(L"USERPROFILE", L"C:\\Users\\\u00C9lodie");
  EXPECT_FALSE(validate_install_dir(std::filesystem::path(L"c:\\users\\\u00E9LODIE")));
  EXPECT_TRUE(validate_install_dir(std::filesystem::path(std::wstring(L"C:\\Users\\a\xD800"))));
}

}  // namespace
}  // namespace qora
