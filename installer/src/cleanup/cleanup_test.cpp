#include <gtest/gtest.h>
#include <windows.h>

#include "cleanup/delete_path.hpp"
#include "cleanup/leftovers.hpp"
#include "common/handles.hpp"
#include "install/scratch_folder.hpp"

namespace qora {
namespace {

namespace fs = std::filesystem;
using namespace qora::testing;

// Catches links being followed (their targets must survive), read-only files blocking the
// deletion, and a missing path reported as still there.
TEST(DeletePath, DeletesFilesFoldersAndLinksButNeverFollowsLinks) {
  ScratchFolder scratch;
  const fs::path target = scratch.path() / L"target";
  write_file(target / L"keep.txt", "keep");
  const fs::path tree = scratch.path() / L"tree";
  write_file(tree / L"a" / L"b.txt");
  write_file(tree / L"readonly.txt");
  ::SetFileAttributesW((tree / L"readonly.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  const fs::path outer_link = scratch.path() / L"outer-link";
  if (!make_directory_link(tree / L"a" / L"inner-link", target) || !make_directory_link(outer_link, target)) {
    GTEST_SKIP() << "no folder link can be made here";
  }
  ASSERT_TRUE(fs::exists(outer_link / L"keep.txt"));  // the links lead out for real

  const bool tree_gone = !delete_path(tree);
  const bool link_gone = !delete_path(outer_link);
  // What the links point to is never touched.
  EXPECT_EQ(read_file(target / L"keep.txt"), "keep");
  EXPECT_EQ(tree_gone, ::GetFileAttributesW(tree.c_str()) == INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(link_gone, ::GetFileAttributesW(outer_link.c_str()) == INVALID_FILE_ATTRIBUTES);
  // Windows removes the links themselves. Wine cannot remove a Linux link to a folder that holds
  // anything (it takes it for that folder): there the link, and so the tree above it, stay, and
  // deletion reports them as still there.
  if (!link_gone) {
    EXPECT_FALSE(::RemoveDirectoryW(outer_link.c_str()) || ::DeleteFileW(outer_link.c_str()));
    remove_directory_link(outer_link);
    remove_directory_link(tree / L"a" / L"inner-link");
  } else {
    EXPECT_TRUE(tree_gone);
  }
  EXPECT_FALSE(delete_path(scratch.path() / L"never-there"));
  write_file(scratch.path() / L"file.txt");
  EXPECT_FALSE(delete_path(scratch.path() / L"file.txt"));
  EXPECT_FALSE(fs::exists(scratch.path() / L"file.txt"));
}

// Catches a held file counting as deleted, and the retry loop giving up early or not stopping at
// its 15-second deadline (time is counted, not waited for).
TEST(CleanUpLeftovers, RetriesUntilFreeOrDeadline) {
  ScratchFolder scratch;
  const fs::path folder = scratch.path() / L"Velmora";
  write_file(folder / L"locked.txt");
  const fs::path empty_parent = scratch.path() / L"Nordvale";
  fs::create_directories(empty_parent);
  FileHandle held(::CreateFileW((folder / L"locked.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                0, nullptr));
  ASSERT_TRUE(held);
  EXPECT_TRUE(delete_path(folder));  // still there while held

  auto now = std::chrono::steady_clock::time_point{};
  int sleeps = 0;
  bool release_on_third_sleep = true;
  CleanupSeams seams;
  seams.now = [&] { return now; };
  seams.sleep = [&](std::chrono::milliseconds step) {
    EXPECT_EQ(step, std::chrono::milliseconds(250));
    now += step;
    if (++sleeps == 3 && release_on_third_sleep) held.reset();  // the other program ends
  };
  clean_up_leftovers({{folder}, {empty_parent}}, seams);
  EXPECT_EQ(sleeps, 3);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(empty_parent));

  write_file(folder / L"locked.txt");
  held = FileHandle(::CreateFileW((folder / L"locked.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
  sleeps = 0;
  release_on_third_sleep = false;
  clean_up_leftovers({{folder}, {}}, seams);
  EXPECT_EQ(sleeps, 60);  // 15 s in 250 ms steps
  EXPECT_TRUE(fs::exists(folder / L"locked.txt"));
  held.reset();
}

// Catches the running executable being deleted by its own clean-up.
TEST(CleanUpLeftovers, NeverTheRunningExecutable) {
  const fs::path self = running_executable_path();
  ASSERT_FALSE(self.empty());
  CleanupSeams seams;
  seams.sleep = [](std::chrono::milliseconds) { FAIL() << "nothing should be retried"; };
  clean_up_leftovers({{self}, {}}, seams);
  EXPECT_TRUE(fs::exists(self));
}

}  // namespace
}  // namespace qora
