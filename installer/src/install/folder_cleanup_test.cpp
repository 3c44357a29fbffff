#include "install/folder_cleanup.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "common/handles.hpp"
#include "common/win_text.hpp"
#include "install/scratch_folder.hpp"

#include <winioctl.h>

namespace qora {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchFolder;
using testing::write_file;
using Files = std::vector<std::string>;

// The install folder "app" and a sibling "outside" with a file that no operation may delete.
struct Fixture {
  ScratchFolder scratch;
  fs::path app = scratch.path() / L"app";
  fs::path outside = scratch.path() / L"outside";
  Fixture() {
    fs::create_directories(app);
    write_file(outside / L"victim.txt", "keep");
  }
};

// A junction at `at` leading to the folder `target`, or false when the system cannot make one.

// Catches a record that is not written in its exact form, not read back, or written where the
// folder is missing without the system's error.
TEST(InstallRecordFile, WritesReadsAndReportsTheSystemError) {
  Fixture f;
  const Files files = {"QORA.exe", "extension/\xC3\xA9.js"};
  ASSERT_TRUE(write_install_record(f.app, "9.1.0", files));
  EXPECT_EQ(read_file(f.app / L"install.json"), format_install_record("9.1.0", files));
  EXPECT_EQ(read_install_record(f.app), (InstalledFiles{"9.1.0", files}));

  // A longer record is truncated, not overwritten in place.
  ASSERT_TRUE(write_install_record(f.app, "1", {}));
  EXPECT_EQ(read_file(f.app / L"install.json"), "{\n  \"version\": \"1\",\n  \"files\": []\n}");

  auto failed = write_install_record(f.app / L"missing", "1", files);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text.find("(os error 3)"), std::string::npos) << failed.error().text;
}

// Catches an unreadable, damaged or hostile record file being read as a record, and an extra
// member surviving a rewrite.
TEST(InstallRecordFile, InvalidRecordsReadAsNone) {
  Fixture f;
  EXPECT_EQ(read_install_record(f.app), std::nullopt);
  for (std::string_view bad : {"not json", R"({"version":"1"})", "{\"version\":\"1\",\"files\":[\"\xFF\"]}",
                               R"({"version":"1","files":[3]})"}) {
    write_file(f.app / L"install.json", bad);
    EXPECT_EQ(read_install_record(f.app), std::nullopt) << bad;
  }
  write_file(f.app / L"install.json", R"({"version":"1","files":["a"],"channel":"beta"})");
  auto record = read_install_record(f.app);
  ASSERT_TRUE(record);
  ASSERT_TRUE(write_install_record(f.app, record->version, record->files));
  EXPECT_EQ(read_file(f.app / L"install.json").find("channel"), std::string::npos);
}

// Catches retrying or sleeping for a file that is gone, giving up early or sleeping the wrong
// step for a file in use, and not stopping once the file can be deleted.
TEST(RemoveWithRetry, CountsAttemptsThroughTheInjectedSleep) {
  Fixture f;
  std::vector<std::chrono::milliseconds> sleeps;
  const Sleep count = [&](std::chrono::milliseconds d) { sleeps.push_back(d); };

  remove_with_retry(f.app / L"absent.txt", count);
  remove_with_retry(f.app / L"no-folder" / L"absent.txt", count);
  EXPECT_TRUE(sleeps.empty());

  const fs::path held = f.app / L"held.txt";
  write_file(held);
  {
    FileHandle open(::CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(open);
    remove_with_retry(held, count);
    EXPECT_TRUE(fs::exists(held));
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(24, std::chrono::milliseconds(250)));

    // Released during the third wait: the fourth attempt deletes it.
    sleeps.clear();
    remove_with_retry(held, [&](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      if (sleeps.size() == 3) open.reset();
    });
  }
  EXPECT_FALSE(fs::exists(held));
  EXPECT_EQ(sleeps.size(), 3u);
}

// Catches stale files kept, respelt files of the new list deleted, emptied folders left, and a
// hostile record deleting outside the folder by parent components, absolute or network paths.
TEST(StaleFiles, RemovesOnlyStaleFilesInsideTheFolder) {
  Fixture f;
  for (const wchar_t* name : {L"old\\tool.exe", L"QORA.exe", L"bin\\\u00E9t\u00E9.dll", L"keep\\a\\b.txt",
                              L"keep\\c.txt"}) {
    write_file(f.app / name);
  }
  const std::string outside_text = path_to_utf8(f.outside / L"victim.txt");
  const Files previous = {"old/tool.exe",   "OLD/TOOL.EXE",     "qora.exe",     "QORA.EXE",
                          "bin\\\xC3\x89T\xC3\x89.DLL", "keep/a/b.txt", "../outside/victim.txt",
                          outside_text,     "\\\\?\\" + outside_text,  "keep/../../outside/victim.txt"};
  const Files current = {"QORA.exe", "bin/\xC3\xA9t\xC3\xA9.dll", "keep/c.txt"};
  remove_stale_files(f.app, previous, current);
  prune_empty_folders(f.app, previous);

  EXPECT_FALSE(fs::exists(f.app / L"old"));
  EXPECT_FALSE(fs::exists(f.app / L"keep" / L"a"));
  EXPECT_TRUE(fs::exists(f.app / L"keep" / L"c.txt"));
  EXPECT_TRUE(fs::exists(f.app / L"QORA.exe"));
  EXPECT_TRUE(fs::exists(f.app / L"bin" / L"\u00E9t\u00E9.dll"));
  EXPECT_EQ(read_file(f.outside / L"victim.txt"), "keep");
  EXPECT_TRUE(fs::exists(f.app));
}

// Catches pruning in the wrong order (a parent tried before its emptied child), removal of a
// folder that still holds a file, and the install folder itself being removed.
TEST(PruneEmptyFolders, DeepestFirstAndOnlyEmpty) {
  Fixture f;
  fs::create_directories(f.app / L"a" / L"b");
  write_file(f.app / L"a" / L"d.txt");
  const Files files = {"a/b/c.txt", "a/d.txt"};
  prune_empty_folders(f.app, files);
  EXPECT_FALSE(fs::exists(f.app / L"a" / L"b"));
  EXPECT_TRUE(fs::exists(f.app / L"a" / L"d.txt"));

  fs::remove(f.app / L"a" / L"d.txt");
  fs::create_directories(f.app / L"a" / L"b");
  prune_empty_folders(f.app, files);
  EXPECT_FALSE(fs::exists(f.app / L"a"));
  EXPECT_TRUE(fs::exists(f.app));
}

// Catches a deletion or pruning that follows a folder link out of the install folder.
TEST(StaleFiles, NeverFollowsAFolderLinkOutOfTheFolder) {
  Fixture f;
  const fs::path link = f.app / L"link";
  if (!testing::make_directory_link(link, f.outside)) GTEST_SKIP() << "no folder link can be made here";
  // The link really leads out: a naive deletion through it would reach the victim.
  if (!fs::exists(link / L"victim.txt")) GTEST_SKIP() << "folder links are not followed here";
  fs::create_directories(f.outside / L"empty");
  const Files previous = {"link/victim.txt", "link/empty/x.txt"};
  remove_stale_files(f.app, previous, {});
  prune_empty_folders(f.app, previous);
  sweep_leftovers(f.app);
  EXPECT_EQ(read_file(f.outside / L"victim.txt"), "keep");
  EXPECT_TRUE(fs::exists(f.outside / L"empty"));
  testing::remove_directory_link(link);
}

// Catches backups left behind, backups below "data" deleted, the case-sensitive "data" and suffix
// rules broken, the only copy of a file (its backup, when the file itself is missing) deleted, and
// ".qora-new" files of an ended run staying for ever (also when the payload no longer has them).
TEST(SweepLeftovers, DeletesBackupsRestoresOnlyCopiesAndSparesData) {
  Fixture f;
  const fs::path app = f.app;
  for (const wchar_t* name : {L"QORA.exe", L"sub\\deep\\tool.exe", L"cfg\\Data\\x.bin"}) write_file(app / name, "new");
  for (const wchar_t* name : {L"QORA.exe.qora-old", L"sub\\deep\\tool.exe.qora-old", L"cfg\\Data\\x.bin.qora-old",
                              L"data\\y.bin.qora-old", L"sub\\data\\z.bin.qora-old", L"other.QORA-OLD",
                              L"theme.css.qora-old", L"sub\\only.dll.qora-old", L"QORA.exe.qora-new",
                              L"dropped\\gone.dll.qora-new", L"data\\w.bin.qora-new", L"other.QORA-NEW"}) {
    write_file(app / name, "old");
  }
  ::SetFileAttributesW((app / L"dropped\\gone.dll.qora-new").c_str(), FILE_ATTRIBUTE_READONLY);
  sweep_leftovers(app);

  for (const wchar_t* gone : {L"QORA.exe.qora-old", L"sub\\deep\\tool.exe.qora-old", L"cfg\\Data\\x.bin.qora-old",
                              L"theme.css.qora-old", L"sub\\only.dll.qora-old", L"QORA.exe.qora-new",
                              L"dropped\\gone.dll.qora-new"}) {
    EXPECT_FALSE(fs::exists(app / gone)) << fs::path(gone).string();
  }
  for (const wchar_t* kept : {L"data\\y.bin.qora-old", L"sub\\data\\z.bin.qora-old", L"other.QORA-OLD",
                              L"data\\w.bin.qora-new", L"other.QORA-NEW"}) {
    EXPECT_TRUE(fs::exists(app / kept)) << fs::path(kept).string();
  }
  EXPECT_EQ(read_file(app / L"QORA.exe"), "new");
  EXPECT_EQ(read_file(app / L"theme.css"), "old");
  EXPECT_EQ(read_file(app / L"sub" / L"only.dll"), "old");
}

}  // namespace
}  // namespace qora

namespace qora {
namespace {

// Catches the sweep led through a link by a name that Windows trims: it listed the real folder
// "evil.", entered "app\evil." as an ordinary path, reached the link "evil" beside it and deleted
// or moved the files of the link's target, and a set-aside link moved back by a rename that takes
// its target along. The real folder is still swept under its own name.
TEST(SweepLeftovers, TrimmedNameNeverLeadsThroughALinkBesideIt) {
  Fixture f;
  for (const wchar_t* name : {L"a.txt", L"a.txt.qora-old", L"b.txt.qora-old", L"c.txt.qora-new"}) {
    write_file(f.outside / name, "keep");
  }
  if (!testing::make_trimmed_twin(f.app, L"evil", f.outside)) GTEST_SKIP() << "no folder link can be made here";
  const std::wstring swept = L"\\\\?\\" + (f.app / L"evil." / L"x.txt.qora-new").wstring();
  FileHandle(::CreateFileW(swept.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));

  // A link set aside under a backup name whose original is missing goes back as a link, or stays
  // where the system can only move what it leads to (Wine): the target is never moved.
  const fs::path linked = f.scratch.path() / L"linked";
  write_file(linked / L"mine.txt", "mine");
  ASSERT_TRUE(testing::make_directory_link(f.app / L"tools.qora-old", linked));

  sweep_leftovers(f.app);
  remove_unfinished_files(f.app);
  EXPECT_EQ(read_file(linked / L"mine.txt"), "mine");
  testing::remove_directory_link(f.app / L"tools.qora-old");
  testing::remove_directory_link(f.app / L"tools");
  for (const wchar_t* name : {L"a.txt", L"a.txt.qora-old", L"b.txt.qora-old", L"c.txt.qora-new"}) {
    EXPECT_EQ(read_file(f.outside / name), "keep") << fs::path(name).string();
  }
  EXPECT_FALSE(fs::exists(f.outside / L"b.txt"));
  EXPECT_FALSE(testing::exists_exactly(f.app / L"evil." / L"x.txt.qora-new"));
  EXPECT_TRUE(testing::exists_exactly(f.app / L"evil." / L"inside.txt"));
  testing::remove_trimmed_twin(f.app, L"evil");
}

}  // namespace
}  // namespace qora
