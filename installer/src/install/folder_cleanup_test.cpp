#include "install/folder_cleanup.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "common/handles.hpp"
#include "common/win_text.hpp"
#include "install/scratch_folder.hpp"
#include "install/whole_file.hpp"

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

  // A longer record is replaced whole, not overwritten in place, and no temporary file stays.
  ASSERT_TRUE(write_install_record(f.app, "1", {}));
  EXPECT_EQ(read_file(f.app / L"install.json"), "{\n  \"version\": \"1\",\n  \"files\": []\n}");
  EXPECT_FALSE(fs::exists(f.app / L"install.json.qora-new"));

  auto failed = write_install_record(f.app / L"missing", "1", files);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text.find("(os error 3)"), std::string::npos) << failed.error().text;
}

// Catches a record truncated and then written in place (a crash or a full disk there left a
// truncated record and an installation that no later run cleans up): until the new record is
// complete and flushed, the old one stays whole under its name; a record that cannot take its
// name leaves the old one and no temporary file.
TEST(InstallRecordFile, OldRecordStaysWholeUntilTheNewOneIsComplete) {
  Fixture f;
  const Sleep no_sleep = [](std::chrono::milliseconds) {};
  const Files old_files = {"QORA.exe", "old.dll"};
  ASSERT_TRUE(write_install_record(f.app, "1.0", old_files));
  const std::string old_text = read_file(f.app / L"install.json");
  const Files files = {"QORA.exe", "new.dll"};
  bool looked = false;
  ASSERT_TRUE(write_install_record(f.app, "2.0", files, {}, {}, no_sleep, [&] {
    looked = true;
    EXPECT_EQ(read_file(f.app / L"install.json"), old_text);
    EXPECT_EQ(read_file(f.app / L"install.json.qora-new"), format_install_record("2.0", files));
  }));
  EXPECT_TRUE(looked);
  EXPECT_EQ(read_install_record(f.app), (InstalledFiles{"2.0", files}));
  EXPECT_FALSE(fs::exists(f.app / L"install.json.qora-new"));

  // The name is taken by a folder: the rename fails after its attempts.
  const fs::path blocked = f.scratch.path() / L"blocked";
  write_file(blocked / L"install.json" / L"inside.txt", "keep");
  auto failed = write_install_record(blocked, "2.0", files, {}, {}, no_sleep);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text.find("(os error"), std::string::npos) << failed.error().text;
  EXPECT_EQ(read_file(blocked / L"install.json" / L"inside.txt"), "keep");
  EXPECT_FALSE(fs::exists(blocked / L"install.json.qora-new"));
}

// Catches a content prepared ahead that is not complete under its temporary name before the file
// takes it, that can be changed by others meanwhile (the flushed bytes would no longer be the ones
// renamed), that is left behind when it is never published, or whose failed rename leaves it.
TEST(PreparedWholeFile, CompleteAheadRenamedOnPublishElseRemoved) {
  Fixture f;
  const Sleep no_sleep = [](std::chrono::milliseconds) {};
  const fs::path file = f.app / L"list.json";
  const fs::path temporary = f.app / L"list.json.qora-new";
  write_file(file, "old");
  {
    PreparedWholeFile prepared(file, "new content");
    ASSERT_TRUE(prepared.ready());
    EXPECT_EQ(read_file(file), "old");
    EXPECT_EQ(read_file(temporary), "new content");
    constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    FileHandle writer(::CreateFileW(temporary.c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(writer) << "another writer could change the prepared bytes";
    ASSERT_TRUE(prepared.publish(no_sleep));
  }
  EXPECT_EQ(read_file(file), "new content");
  EXPECT_FALSE(fs::exists(temporary));

  { PreparedWholeFile never_published(file, "dropped"); }
  EXPECT_EQ(read_file(file), "new content");
  EXPECT_FALSE(fs::exists(temporary));

  // The name is taken by a folder: the rename fails after its attempts, and nothing stays of it.
  const fs::path blocked = f.app / L"blocked";
  write_file(blocked / L"inside.txt", "keep");
  PreparedWholeFile prepared(blocked, "new");
  ASSERT_TRUE(prepared.ready());
  auto failed = prepared.publish(no_sleep);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text.find("(os error"), std::string::npos) << failed.error().text;
  EXPECT_EQ(read_file(blocked / L"inside.txt"), "keep");
  EXPECT_FALSE(fs::exists(f.app / L"blocked.qora-new"));

  // A temporary file that cannot be made: not ready, and publishing says why.
  PreparedWholeFile missing(f.app / L"missing" / L"list.json", "x");
  EXPECT_FALSE(missing.ready());
  auto refused = missing.publish(no_sleep);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("(os error 3)"), std::string::npos) << refused.error().text;
}

// Catches a record of any size being read whole into memory: past 4 MiB reading stops with a
// message that names the record, and the record counts as missing; one of exactly 4 MiB is read.
TEST(InstallRecordFile, LargerThanTheBoundCountsAsMissing) {
  Fixture f;
  const std::string head = R"({"version":"1","files":["a"]})";
  write_file(f.app / L"install.json", head + std::string(max_install_record_length - head.size(), ' '));
  EXPECT_EQ(read_install_record(f.app), (InstalledFiles{"1", {"a"}}));
  write_file(f.app / L"install.json", head + std::string(8 * max_install_record_length, ' '));
  const auto loaded = load_install_record(f.app);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), path_to_utf8(f.app / L"install.json") + " is larger than 4 MiB and is not read.");
  EXPECT_EQ(read_install_record(f.app), std::nullopt);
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
  prune_empty_folders(f.app, previous, DataFolder::Keep);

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
  prune_empty_folders(f.app, files, DataFolder::Keep);
  EXPECT_FALSE(fs::exists(f.app / L"a" / L"b"));
  EXPECT_TRUE(fs::exists(f.app / L"a" / L"d.txt"));

  fs::remove(f.app / L"a" / L"d.txt");
  fs::create_directories(f.app / L"a" / L"b");
  prune_empty_folders(f.app, files, DataFolder::Keep);
  EXPECT_FALSE(fs::exists(f.app / L"a"));
  EXPECT_TRUE(fs::exists(f.app));
}

// Catches the user's files below the install folder's top-level "data" folder being deleted or
// pruned because a record lists them, in any spelling that Windows resolves to that folder (case,
// a trailing dot or blank), while other folders named "data" get no such protection and the
// user's word (DataFolder::Remove) lets the pruning in.
TEST(DataFolder, NothingBelowItGoesUnlessTheUserAsks) {
  Fixture f;
  for (const wchar_t* name : {L"data\\saves.db", L"data\\settings.json", L"data\\sub\\x.txt", L"cfg\\data\\y.txt"}) {
    write_file(f.app / name, "mine");
  }
  fs::create_directories(f.app / L"data" / L"empty");
  const Files previous = {"data/saves.db", "DATA./settings.json", "data /sub/x.txt", "Data/empty/gone.txt",
                          "cfg/data/y.txt"};
  remove_stale_files(f.app, previous, {});
  prune_empty_folders(f.app, previous, DataFolder::Keep);
  for (const wchar_t* name : {L"data\\saves.db", L"data\\settings.json", L"data\\sub\\x.txt"}) {
    EXPECT_EQ(read_file(f.app / name), "mine") << fs::path(name).string();
  }
  EXPECT_TRUE(fs::exists(f.app / L"data" / L"empty"));
  EXPECT_FALSE(fs::exists(f.app / L"cfg"));
  EXPECT_TRUE(in_data_folder(f.app, "DATA. \\x"));
  EXPECT_FALSE(in_data_folder(f.app, "cfg\\data\\y.txt"));

  prune_empty_folders(f.app, previous, DataFolder::Remove);
  EXPECT_FALSE(fs::exists(f.app / L"data" / L"empty"));
  EXPECT_TRUE(fs::exists(f.app / L"data" / L"sub" / L"x.txt"));
}

// Catches a reinstall deleting the files it has just placed because the previous record names them
// by their short 8.3 names (Wine's are hashed, like "UNIN~IQ1.EXE"), while a stale file named by
// its own short name still goes.
TEST(StaleFiles, ShortNamesOfTheNewFilesAreKept) {
  Fixture f;
  for (const wchar_t* name : {L"uninstall.exe", L"extension\\background.js", L"obsolete-tool.exe"}) {
    write_file(f.app / name, "fresh");
  }
  // The names relative to the folder, as GetShortPathNameW gives them.
  const auto short_name = [&](const wchar_t* name) {
    const std::wstring full = (f.app / name).wstring();
    std::wstring out(::GetShortPathNameW(full.c_str(), nullptr, 0), L'\0');
    out.resize(::GetShortPathNameW(full.c_str(), out.data(), static_cast<DWORD>(out.size())));
    std::wstring app_short(::GetShortPathNameW(f.app.c_str(), nullptr, 0), L'\0');
    app_short.resize(::GetShortPathNameW(f.app.c_str(), app_short.data(), static_cast<DWORD>(app_short.size())));
    return path_to_utf8(fs::path(out.substr(app_short.size() + 1)));
  };
  const std::string uninstaller = short_name(L"uninstall.exe");
  const std::string script = short_name(L"extension\\background.js");
  const std::string obsolete = short_name(L"obsolete-tool.exe");
  if (uninstaller == "uninstall.exe") GTEST_SKIP() << "this volume gives no short names";
  ASSERT_NE(script, "extension\\background.js");

  remove_stale_files(f.app, Files{uninstaller, script, obsolete}, Files{"uninstall.exe", "extension/background.js"});
  EXPECT_EQ(read_file(f.app / L"uninstall.exe"), "fresh") << uninstaller;
  EXPECT_EQ(read_file(f.app / L"extension" / L"background.js"), "fresh") << script;
  EXPECT_FALSE(fs::exists(f.app / L"obsolete-tool.exe")) << obsolete;
}

// Catches pruning that costs more than the record: a 200 KB record with one deep path built every
// ancestor as a whole path (45 s and 10 GB). The existing part of the path is pruned, the rest
// costs a walk.
TEST(PruneEmptyFolders, DeepRecordCostsItsSize) {
  Fixture f;
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "d/";
  deep += "f.txt";
  fs::path existing = f.app;
  for (int i = 0; i < 20; ++i) existing /= L"d";
  fs::create_directories(existing);
  prune_empty_folders(f.app, Files{deep}, DataFolder::Keep);
  EXPECT_FALSE(fs::exists(f.app / L"d"));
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
  prune_empty_folders(f.app, previous, DataFolder::Keep);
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

// Catches a folder set aside whole by an update that placed a file in its place (or that ended
// before placing it) being taken for installed content: the sweep went into "plugins.qora-old",
// found no backup there and left it for good. Such a folder is a backup: deleted whole when its
// original stands again (never through a link inside it), moved back under its name when the
// original is missing (the only copy), and kept below "data".
TEST(SweepLeftovers, FolderBackupGoesWholeOrBackUnderItsName) {
  Fixture f;
  const fs::path app = f.app;
  write_file(app / L"plugins", "the file that replaced the folder");
  write_file(app / L"plugins.qora-old" / L"a.dll", "old");
  write_file(app / L"plugins.qora-old" / L"sub" / L"c.dll", "old");
  write_file(app / L"plugins.qora-old" / L"sub" / L"d.dll.qora-old", "old");
  write_file(app / L"sub" / L"tools.qora-old" / L"x.dll", "the only copy");
  write_file(app / L"data" / L"saves.qora-old" / L"s.db", "the user's");
  write_file(app / L"data" / L"saves", "the user's");
  fs::create_directories(app / L"empty.qora-old");
  write_file(app / L"empty", "a file");
  write_file(app / L"linked", "a file");
  fs::create_directories(app / L"linked.qora-old");
  const bool linked = testing::make_directory_link(app / L"linked.qora-old" / L"link", f.outside);
  sweep_leftovers(app);

  EXPECT_FALSE(fs::exists(app / L"plugins.qora-old"));
  EXPECT_EQ(read_file(app / L"plugins"), "the file that replaced the folder");
  EXPECT_FALSE(fs::exists(app / L"empty.qora-old"));
  EXPECT_FALSE(fs::exists(app / L"sub" / L"tools.qora-old"));
  EXPECT_EQ(read_file(app / L"sub" / L"tools" / L"x.dll"), "the only copy");
  EXPECT_EQ(read_file(app / L"data" / L"saves.qora-old" / L"s.db"), "the user's");
  EXPECT_EQ(read_file(f.outside / L"victim.txt"), "keep");
  if (linked) {
    // Windows removes the link and its folder; Wine cannot remove a Linux link to a folder that
    // holds anything, and then the backup stays.
    if (fs::exists(app / L"linked.qora-old" / L"link")) testing::remove_directory_link(app / L"linked.qora-old" / L"link");
    EXPECT_EQ(read_file(f.outside / L"victim.txt"), "keep");
  }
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
