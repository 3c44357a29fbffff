#include <gtest/gtest.h>
#include <windows.h>

#include <functional>

#include "cleanup/delete_path.hpp"
#include "cleanup/leftovers.hpp"
#include "common/system.hpp"
#include "common/win_text.hpp"
#include "common/handles.hpp"
#include "common/long_path.hpp"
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

// Catches a deletion led through a link by a name that Windows trims: a real folder "evil." is
// listed, its ordinary path ends at the link "evil" beside it, and the link's target was emptied.
// Every way in is tried: the tree, the path, and the after-exit clean-up (the browser's data folder
// and the data removal go through it).
TEST(DeletePath, TrimmedNameNeverLeadsThroughALinkBesideIt) {
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> ways = {
      {"delete_tree", [](const fs::path& p) { delete_tree(p); }},
      {"delete_path", [](const fs::path& p) { delete_path(p); }},
      {"clean_up_leftovers",
       [](const fs::path& p) {
         // Wine cannot remove the link while its target holds anything: the retries run to their
         // deadline on a clock that each sleep moves on.
         auto now = std::chrono::steady_clock::time_point{};
         clean_up_leftovers({{p}, {}}, {[&](std::chrono::milliseconds step) { now += step; }, [&] { return now; }});
       }},
  };
  for (const auto& [name, remove] : ways) {
    SCOPED_TRACE(name);
    ScratchFolder scratch;
    const fs::path victim = scratch.path() / L"Victim";
    write_file(victim / L"keep.txt", "keep");
    const fs::path data = scratch.path() / L"data";
    write_file(data / L"settings.json");
    if (!make_trimmed_twin(data, L"evil", victim)) GTEST_SKIP() << "no folder link can be made here";
    ASSERT_TRUE(exists_exactly(data / L"evil." / L"inside.txt"));

    remove(data);
    EXPECT_EQ(read_file(victim / L"keep.txt"), "keep");
    // The real folder was deleted under its own name.
    EXPECT_FALSE(exists_exactly(data / L"evil."));
    EXPECT_FALSE(fs::exists(data / L"settings.json"));
    remove_trimmed_twin(data, L"evil");
  }
}

// Catches the removal of earlier uninstaller copies deleting through a link of a copy's name
// (plainly, or by the trimmed name of a real folder beside it), and real copies left behind.
TEST(RemoveEarlierUninstallerCopies, RealCopiesGoLinksAreNeverFollowed) {
  ScratchFolder scratch;
  const fs::path temp = scratch.path() / L"Temp";
  const fs::path victim = scratch.path() / L"Victim";
  write_file(victim / L"uninstall.exe", "someone else's");
  write_file(temp / L"QORA-uninstall-1" / L"uninstall.exe");
  write_file(temp / L"QORA-uninstall-1" / L"uninstall.log");
  if (!make_directory_link(temp / L"QORA-uninstall-2", victim) || !make_trimmed_twin(temp, L"QORA-uninstall-3", victim)) {
    GTEST_SKIP() << "no folder link can be made here";
  }
  ASSERT_TRUE(fs::exists(temp / L"QORA-uninstall-2" / L"uninstall.exe"));  // the link leads out for real

  remove_earlier_uninstaller_copies(temp);
  EXPECT_EQ(read_file(victim / L"uninstall.exe"), "someone else's");
  EXPECT_FALSE(fs::exists(temp / L"QORA-uninstall-1"));
  EXPECT_FALSE(exists_exactly(temp / L"QORA-uninstall-3."));
  EXPECT_TRUE(fs::exists(temp / L"QORA-uninstall-2" / L"uninstall.exe"));
  remove_directory_link(temp / L"QORA-uninstall-2");
  remove_trimmed_twin(temp, L"QORA-uninstall-3");
}

// Catches paths past 260 characters failing: every operation works in extended form. (Wine does
// not enforce the limit; Windows does for ordinary paths unless the machine allows long paths.)
TEST(DeletePath, TreesPastTheOldPathLimit) {
  ScratchFolder scratch;
  const fs::path tree = scratch.path() / L"tree";
  fs::path deep = tree;
  std::string relative;
  for (int i = 0; i < 4; ++i) {
    deep /= std::wstring(90, static_cast<wchar_t>(L'a' + i));
    relative += std::string(90, static_cast<char>('a' + i)) + "\\";
  }
  ASSERT_GT(deep.native().size(), 300u);
  ASSERT_TRUE(create_folder_tree(deep).has_value());
  const std::wstring file = (extended_path(deep) / L"file.txt").native();
  FileHandle(::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_READONLY, nullptr));
  ASSERT_NE(::GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(reaches_without_links(tree, relative + "file.txt", false));
  EXPECT_FALSE(delete_path(tree));
  EXPECT_EQ(::GetFileAttributesW(extended_path(tree).c_str()), INVALID_FILE_ATTRIBUTES);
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
