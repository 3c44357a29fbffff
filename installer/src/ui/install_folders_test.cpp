#include "ui/install_folders.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>

#include "common/system.hpp"
#include "common/win_text.hpp"
#include "registry/registry.hpp"
#include "install/scratch_folder.hpp"
#include "registry/scratch_registry_root.hpp"

namespace qora {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view product_key = "Software\\Nordvale\\Velmora";
constexpr std::string_view uninstall_key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmora";

// Catches the wrong source winning (the per-product key comes first), a fall-back to the
// uninstall entry when the product value is present but empty, and unreadable types being used.
TEST(InstallFolders, RegisteredFolderFollowsItsSources) {
  {
    ScratchRegistryRoot root;
    EXPECT_EQ(registered_install_dir(), std::nullopt);
    set_text(uninstall_key, "InstallLocation", L"D:\\From Entry");
    EXPECT_EQ(registered_install_dir(), fs::path(L"D:\\From Entry"));
    set_text(product_key, "", L"\"C:\\Apps\\QORA\" ");
    EXPECT_EQ(registered_install_dir(), fs::path(L"C:\\Apps\\QORA"));
    set_text(product_key, "", L"");
    EXPECT_EQ(registered_install_dir(), std::nullopt);
  }
  {
    ScratchRegistryRoot root;
    set_number(product_key, "", 7);  // not text: the uninstall entry is asked instead
    set_text(uninstall_key, "InstallLocation", L"E:\\Q");
    EXPECT_EQ(registered_install_dir(), fs::path(L"E:\\Q"));
    set_text(uninstall_key, "DisplayVersion", L"   ");
    EXPECT_EQ(installed_version(), std::nullopt);
    set_text(uninstall_key, "DisplayVersion", L"9.0.2");
    EXPECT_EQ(installed_version(), "9.0.2");
  }
}

// Catches a missing or non-number "StartMinimized" reading as false, and zero reading as true.
TEST(InstallFolders, StartMinimizedDefaultsToTrue) {
  ScratchRegistryRoot root;
  EXPECT_TRUE(start_minimized_setting());
  set_number(product_key, "StartMinimized", 0);
  EXPECT_FALSE(start_minimized_setting());
  set_number(product_key, "StartMinimized", 5);
  EXPECT_TRUE(start_minimized_setting());
  set_text(product_key, "StartMinimized", L"0");
  EXPECT_TRUE(start_minimized_setting());
}

class ScratchFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / to_wide("qora-folders-" + new_random_id());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  static void write(const fs::path& p, std::size_t bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
  }
  fs::path dir_;
};

// Catches a folder named like the executable counting as an installation, and the earlier
// executable name not counting.
TEST_F(ScratchFolder, HoldsAppExecutableWantsAFile) {
  EXPECT_FALSE(holds_app_executable(dir_));
  fs::create_directories(dir_ / L"QORA.exe");
  EXPECT_FALSE(holds_app_executable(dir_));
  write(dir_ / L"Velmora.exe", 1);
  EXPECT_TRUE(holds_app_executable(dir_));
  fs::remove(dir_ / L"Velmora.exe");
  fs::remove(dir_ / L"QORA.exe");
  write(dir_ / L"QORA.exe", 1);
  EXPECT_TRUE(holds_app_executable(dir_));
}

// Catches nested files being missed and links being followed (a link to a large folder would
// count that folder, or loop).
TEST_F(ScratchFolder, FolderSizeCountsFilesAndNeverFollowsLinks) {
  write(dir_ / L"a.bin", 1000);
  write(dir_ / L"sub" / L"b.bin", 234);
  write(dir_ / L"sub" / L"deeper" / L"c.bin", 5);
  write(dir_ / L"elsewhere" / L"big.bin", 100000);
  const fs::path inside = dir_ / L"inside";
  fs::create_directories(inside);
  fs::rename(dir_ / L"a.bin", inside / L"a.bin");
  fs::rename(dir_ / L"sub", inside / L"sub");
  if (!testing::make_directory_link(inside / L"link", dir_ / L"elsewhere")) GTEST_SKIP() << "no folder link can be made here";
  ASSERT_TRUE(fs::exists(inside / L"link" / L"big.bin"));  // the link leads out for real
  EXPECT_EQ(folder_size(inside), 1239u);
  testing::remove_directory_link(inside / L"link");
  EXPECT_EQ(folder_size(dir_ / L"missing"), 0u);
}

// Catches the application being started with arguments or in another working folder, and a
// failed start reported without the system's text.
TEST_F(ScratchFolder, StartAppRunsInItsOwnFolderWithoutArguments) {
  const fs::path app_dir = dir_ / L"My App";
  fs::create_directories(app_dir);
  fs::copy_file(fs::path(QORA_TEST_PROGRAMS) / L"qora-bootstrap-standin.exe", app_dir / L"QORA.exe");
  const fs::path log = dir_ / L"log.txt";
  ::SetEnvironmentVariableW(L"QORA_STANDIN_LOG", log.c_str());
  ::SetEnvironmentVariableW(L"QORA_STANDIN_LOG_CWD", L"1");
  auto process = start_app(app_dir / L"QORA.exe");
  ASSERT_TRUE(process.has_value()) << process.error();
  ASSERT_EQ(::WaitForSingleObject(process->get(), 30000), WAIT_OBJECT_0);
  ::SetEnvironmentVariableW(L"QORA_STANDIN_LOG", nullptr);
  ::SetEnvironmentVariableW(L"QORA_STANDIN_LOG_CWD", nullptr);
  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "qora.exe\t" + path_to_utf8(app_dir) + "\theld");

  auto missing = start_app(dir_ / L"nothing.exe");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().ends_with("(os error 2)")) << missing.error();
}

}  // namespace
}  // namespace qora
