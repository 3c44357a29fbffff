#include "shortcuts/scratch_known_folders.hpp"
#include "shortcuts/shortcuts.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <optional>

#include "common/handles.hpp"
#include "common/os_error.hpp"
#include "common/system.hpp"
#include "common/win_text.hpp"
#include "registry/registry.hpp"
#include "registry/registry_names.hpp"
#include "registry/scratch_registry_root.hpp"
#include "shortcuts/shell_link.hpp"

namespace qora {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

const auto* const known_folders_environment = ::testing::AddGlobalTestEnvironment(new ScratchKnownFolders);

class ShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registry_.ok());
    std::error_code ignored;
    for (const wchar_t* folder : {L"Desktop", L"Programs", L"Startup", L"app", L"other", L"old"}) {
      fs::remove_all(ScratchKnownFolders::root / folder, ignored);
      fs::create_directories(ScratchKnownFolders::root / folder);
    }
    app_ = ScratchKnownFolders::root / L"app";
    exe_ = app_ / L"QORA.exe";
    wchar_t self[MAX_PATH + 1] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    ASSERT_TRUE(fs::copy_file(self, exe_));
    other_ = ScratchKnownFolders::root / L"other" / L"Other.exe";
    std::ofstream(other_) << "not the application";
    seams_.sleep = [this](milliseconds wait) { sleeps_.push_back(wait); };
  }

  static fs::path in(ShortcutKind kind, const wchar_t* name) { return *shortcut_folder(kind) / name; }

  // A shell link as another program (or an earlier install) would have left it.
  static void put_link(const fs::path& at, const fs::path& target, const std::wstring& description = L"Other",
                       const std::wstring& arguments = L"") {
    ShellLinkProperties p;
    p.target = target.native();
    p.working_folder = target.parent_path().native();
    p.arguments = arguments;
    p.icon_path = target.native();
    p.description = description;
    ASSERT_TRUE(save_shell_link(at, p)) << path_to_utf8(at);
  }

  static std::string target_of(const fs::path& link) {
    auto info = read_shortcut(link);
    return info ? info->target : "<unreadable>";
  }

  static std::optional<std::array<std::uint32_t, 3>> stored() { return read_shortcut_choice_values(); }

  static void put_run_value() {
    auto run = create_user_key(registry_names::run_key);
    ASSERT_TRUE(run);
    ASSERT_TRUE(set_string_value(run->get(), "Velmora", L"\"C:\\old\\Velmora.exe\" --autostart"));
  }

  static bool run_value_present() {
    auto run = open_user_key(registry_names::run_key, KEY_READ);
    return run && read_string_value(run->get(), "Velmora").has_value();
  }

  ScratchRegistryRoot registry_;
  fs::path app_, exe_, other_;
  std::vector<milliseconds> sleeps_;
  ShortcutSeams seams_;
};

// Catches a shortcut property written wrongly (target, working folder, icon, description), the
// start-up arguments missing or added to the other kinds, and choices not stored as present.
TEST_F(ShortcutsTest, ChooseAllWritesExactProperties) {
  EXPECT_EQ(apply_shortcut_plan(exe_, shortcut_plan::Choose{{true, true, true}}, seams_), std::vector<std::string>{});
  for (ShortcutKind kind : all_shortcut_kinds) {
    auto info = read_shortcut(*shortcut_path(kind));
    ASSERT_TRUE(info) << shortcut_kind_name(kind);
    EXPECT_TRUE(paths_equal(path_from_utf8(info->target), exe_)) << info->target;
    EXPECT_TRUE(paths_equal(path_from_utf8(info->working_folder), app_)) << info->working_folder;
    EXPECT_TRUE(paths_equal(path_from_utf8(info->icon_path), exe_)) << info->icon_path;
    EXPECT_EQ(info->icon_index, 0);
    EXPECT_EQ(info->description, "QORA");
    EXPECT_EQ(info->arguments, kind == ShortcutKind::Startup ? "--autostart" : "");
    EXPECT_EQ(list_own_shortcuts(kind, exe_), std::vector<WidePath>{*shortcut_path(kind)});
  }
  EXPECT_EQ(stored(), (std::array<std::uint32_t, 3>{2, 2, 2}));
  EXPECT_TRUE(sleeps_.empty());
}

// Catches a foreign "QORA.lnk" being overwritten instead of the alternate name being used, and
// the wrong warning (or none) when the alternate name is foreign too.
TEST_F(ShortcutsTest, ForeignPrimaryLeadsToAlternateThenWarning) {
  const fs::path primary = in(ShortcutKind::Desktop, L"QORA.lnk");
  const fs::path alternate = in(ShortcutKind::Desktop, L"QORA - Nordvale.lnk");
  put_link(primary, other_);
  std::vector<std::string> warnings;
  create_shortcut(ShortcutKind::Desktop, exe_, warnings, seams_);
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(paths_equal(path_from_utf8(target_of(alternate)), exe_));
  EXPECT_TRUE(paths_equal(path_from_utf8(target_of(primary)), other_));
  EXPECT_EQ(list_own_shortcuts(ShortcutKind::Desktop, exe_), std::vector<WidePath>{alternate});

  put_link(alternate, other_);
  create_shortcut(ShortcutKind::Desktop, exe_, warnings, seams_);
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "A different shortcut already uses the Desktop shortcut name. Rename it and try again."});
  EXPECT_TRUE(paths_equal(path_from_utf8(target_of(alternate)), other_));
}

// Catches a "QORA.lnk" of an earlier install (gone target, or the same file name in any case in
// another folder) being treated as foreign instead of being overwritten in place.
TEST_F(ShortcutsTest, ReplaceableShortcutIsOverwrittenInPlace) {
  const fs::path old_exe = ScratchKnownFolders::root / L"old" / L"qora.EXE";
  std::ofstream(old_exe) << "an older install";
  const fs::path targets[] = {ScratchKnownFolders::root / L"gone" / L"Tool.exe", old_exe};
  for (const fs::path& target : targets) {
    const fs::path primary = in(ShortcutKind::Desktop, L"QORA.lnk");
    put_link(primary, target);
    EXPECT_TRUE(has_shortcut(ShortcutKind::Desktop, exe_)) << path_to_utf8(target);
    std::vector<std::string> warnings;
    create_shortcut(ShortcutKind::Desktop, exe_, warnings, seams_);
    EXPECT_TRUE(warnings.empty());
    EXPECT_TRUE(paths_equal(path_from_utf8(target_of(primary)), exe_)) << path_to_utf8(target);
    EXPECT_FALSE(fs::exists(in(ShortcutKind::Desktop, L"QORA - Nordvale.lnk")));
  }
}

// Catches own alternate and legacy shortcuts left beside the new one, and foreign ones deleted.
TEST_F(ShortcutsTest, WritingThePrimaryTidiesOtherOwnNames) {
  const ShortcutKind kind = ShortcutKind::StartMenu;
  put_link(in(kind, L"QORA - Nordvale.lnk"), exe_, L"QORA");
  put_link(in(kind, L"Velmora.lnk"), app_ / L"Velmora.exe", L"Velmora");
  put_link(in(kind, L"Velmora - Nordvale.lnk"), other_, L"Velmora");  // someone else's
  EXPECT_EQ(list_own_shortcuts(kind, exe_),
            (std::vector<WidePath>{in(kind, L"QORA - Nordvale.lnk"), in(kind, L"Velmora.lnk")}));
  std::vector<std::string> warnings;
  create_shortcut(kind, exe_, warnings, seams_);
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(fs::exists(in(kind, L"QORA.lnk")));
  EXPECT_FALSE(fs::exists(in(kind, L"QORA - Nordvale.lnk")));
  EXPECT_FALSE(fs::exists(in(kind, L"Velmora.lnk")));
  EXPECT_TRUE(fs::exists(in(kind, L"Velmora - Nordvale.lnk")));
}

// Catches a save that reads back with another target or other arguments being accepted, the
// wrong number of attempts or waits, and the wrong warning text.
TEST_F(ShortcutsTest, UnverifiedSaveFailsAfterFourAttempts) {
  struct Case {
    fs::path target;
    std::wstring arguments;
  };
  const Case cases[] = {{other_, L"--autostart"}, {exe_, L"--autostart --minimized"}};
  for (const Case& c : cases) {
    sleeps_.clear();
    int saves = 0;
    seams_.after_save = [&](const fs::path& at) {
      ++saves;
      put_link(at, c.target, L"QORA", c.arguments);
    };
    std::vector<std::string> warnings;
    create_shortcut(ShortcutKind::Startup, exe_, warnings, seams_);
    EXPECT_EQ(warnings, std::vector<std::string>{
                            "The Startup shortcut could not be created: Windows saved it without a working target."});
    EXPECT_EQ(saves, 4);
    // The first wait is the primary name's settled read: the tampered file reads, so it is the
    // attempt waits alone from the second round on.
    EXPECT_EQ(std::vector<milliseconds>(sleeps_.end() - 3, sleeps_.end()),
              (std::vector<milliseconds>{milliseconds(250), milliseconds(500), milliseconds(750)}));
    std::error_code ignored;
    fs::remove(in(ShortcutKind::Startup, L"QORA.lnk"), ignored);
  }
}

// Catches a file that is not a shell link being read without the growing waits, and a missing
// file being waited for.
TEST_F(ShortcutsTest, SettledReadWaitsOnlyWhileAFileIsThere) {
  const fs::path broken = in(ShortcutKind::Desktop, L"QORA.lnk");
  EXPECT_FALSE(read_shortcut_settled(broken, seams_.sleep));
  EXPECT_TRUE(sleeps_.empty());
  std::ofstream(broken) << "half-written";
  EXPECT_FALSE(read_shortcut_settled(broken, seams_.sleep));
  EXPECT_EQ(sleeps_, (std::vector<milliseconds>{milliseconds(250), milliseconds(500), milliseconds(750),
                                                milliseconds(1000)}));

  // Something unreadable at both names: the kind's name is taken.
  std::ofstream(in(ShortcutKind::Desktop, L"QORA - Nordvale.lnk")) << "half-written";
  std::vector<std::string> warnings;
  create_shortcut(ShortcutKind::Desktop, exe_, warnings, seams_);
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "A different shortcut already uses the Desktop shortcut name. Rename it and try again."});
}

// Catches Choose with nothing wanted leaving own shortcuts, storing other than 0, 0, 0, keeping
// the legacy Run value, or deleting a shortcut that belongs to something else.
TEST_F(ShortcutsTest, ChooseNothingRemovesStoresZerosAndDropsRunValue) {
  ASSERT_TRUE(apply_shortcut_plan(exe_, shortcut_plan::Choose{{true, true, true}}, seams_).empty());
  put_link(in(ShortcutKind::Desktop, L"QORA - Nordvale.lnk"), other_);
  put_run_value();
  EXPECT_TRUE(apply_shortcut_plan(exe_, shortcut_plan::Choose{{false, false, false}}, seams_).empty());
  for (ShortcutKind kind : all_shortcut_kinds) {
    EXPECT_FALSE(has_shortcut(kind, exe_)) << shortcut_kind_name(kind);
    EXPECT_FALSE(fs::exists(in(kind, L"QORA.lnk")));
  }
  EXPECT_TRUE(fs::exists(in(ShortcutKind::Desktop, L"QORA - Nordvale.lnk")));
  EXPECT_EQ(stored(), (std::array<std::uint32_t, 3>{0, 0, 0}));
  EXPECT_FALSE(run_value_present());
}

// Catches the legacy Run value deleted while start-up is wanted but its shortcut could not be
// made (the value is then the only start-up entry left).
TEST_F(ShortcutsTest, RunValueStaysWhenStartupShortcutIsMissing) {
  put_run_value();
  std::ofstream(in(ShortcutKind::Startup, L"QORA.lnk")) << "x";
  std::ofstream(in(ShortcutKind::Startup, L"QORA - Nordvale.lnk")) << "x";
  const auto warnings = apply_shortcut_plan(exe_, shortcut_plan::Choose{{false, false, true}}, seams_);
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(run_value_present());
  EXPECT_EQ(stored(), (std::array<std::uint32_t, 3>{0, 0, 1}));
}

// Catches KeepExisting forcing back a shortcut the user deleted after it was stored as 2.
TEST_F(ShortcutsTest, KeepExistingHonoursADeletedStoredShortcut) {
  ASSERT_TRUE(apply_shortcut_plan(exe_, shortcut_plan::Choose{{true, true, true}}, seams_).empty());
  ASSERT_TRUE(fs::remove(in(ShortcutKind::Desktop, L"QORA.lnk")));
  EXPECT_EQ(stored_shortcut_choices(exe_), (ShortcutChoices{false, true, true}));
  EXPECT_TRUE(apply_shortcut_plan(exe_, shortcut_plan::KeepExisting{}, seams_).empty());
  EXPECT_FALSE(fs::exists(in(ShortcutKind::Desktop, L"QORA.lnk")));
  EXPECT_TRUE(has_shortcut(ShortcutKind::StartMenu, exe_));
  EXPECT_TRUE(has_shortcut(ShortcutKind::Startup, exe_));
  EXPECT_EQ(stored(), (std::array<std::uint32_t, 3>{0, 2, 2}));
}

// Catches KeepExisting without stored choices ignoring the legacy Run value as a start-up wish,
// not creating the Start menu shortcut, or keeping the Run value once the shortcut serves it.
TEST_F(ShortcutsTest, KeepExistingGuessesFromTheRunValue) {
  put_run_value();
  EXPECT_EQ(detect_shortcut_choices(exe_), (ShortcutChoices{false, true, true}));
  EXPECT_TRUE(apply_shortcut_plan(exe_, shortcut_plan::KeepExisting{}, seams_).empty());
  EXPECT_FALSE(fs::exists(in(ShortcutKind::Desktop, L"QORA.lnk")));
  EXPECT_TRUE(has_shortcut(ShortcutKind::StartMenu, exe_));
  EXPECT_EQ(read_shortcut(in(ShortcutKind::Startup, L"QORA.lnk"))->arguments, "--autostart");
  EXPECT_FALSE(run_value_present());
  EXPECT_EQ(stored(), (std::array<std::uint32_t, 3>{0, 2, 2}));
}

// Catches RefreshExisting creating shortcuts that did not exist, storing choices, or not
// rewriting a stale one.
TEST_F(ShortcutsTest, RefreshExistingRewritesOnlyWhatExists) {
  put_link(in(ShortcutKind::Desktop, L"QORA.lnk"), exe_, L"stale");
  EXPECT_TRUE(apply_shortcut_plan(exe_, shortcut_plan::RefreshExisting{}, seams_).empty());
  EXPECT_EQ(read_shortcut(in(ShortcutKind::Desktop, L"QORA.lnk"))->description, "QORA");
  EXPECT_FALSE(fs::exists(in(ShortcutKind::StartMenu, L"QORA.lnk")));
  EXPECT_FALSE(fs::exists(in(ShortcutKind::Startup, L"QORA.lnk")));
  EXPECT_FALSE(stored());
}

// Catches stored values of the wrong type or a missing one counting as stored choices.
TEST_F(ShortcutsTest, ChoiceValuesNeedAllThreeNumbers) {
  write_shortcut_choice_values({1, 0, 2});
  EXPECT_EQ(stored(), (std::array<std::uint32_t, 3>{1, 0, 2}));
  EXPECT_EQ(stored_shortcut_choices(exe_), (ShortcutChoices{true, false, false}));
  auto key = open_user_key(registry_names::product_key(), KEY_WRITE);
  ASSERT_TRUE(key);
  ASSERT_TRUE(set_string_value(key->get(), "StartupShortcut", L"2"));
  EXPECT_FALSE(stored());
  EXPECT_FALSE(stored_shortcut_choices(exe_));
}

// Catches a failed save reported as success or as a verification failure, and the attempts not
// repeated with their waits. The file is held open without write sharing, as an antivirus scan
// or a backup tool would hold it, so the save itself fails while the reads still succeed.
TEST_F(ShortcutsTest, FailedSaveGivesTheWindowsMessage) {
  const fs::path link = in(ShortcutKind::Desktop, L"QORA.lnk");
  put_link(link, exe_, L"QORA");
  FileHandle held(::CreateFileW(link.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held);
  std::vector<std::string> warnings;
  create_shortcut(ShortcutKind::Desktop, exe_, warnings, seams_);
  EXPECT_EQ(warnings, std::vector<std::string>{"The Desktop shortcut could not be created: " +
                                               os_error_text(ERROR_SHARING_VIOLATION) + "."});
  EXPECT_EQ(sleeps_, (std::vector<milliseconds>{milliseconds(250), milliseconds(500), milliseconds(750)}));
}

// Catches a kind whose known folder cannot be resolved being written somewhere else or failing
// silently. Windows (and Wine) refuse to resolve a known folder that does not exist and cannot be
// made, here one below a plain file. (The warning for a folder that cannot be created is not
// reachable this way: a folder that resolves already exists.)
TEST_F(ShortcutsTest, UnresolvableFolderGivesItsWarning) {
  const fs::path blocker = ScratchKnownFolders::root / L"blocker.txt";
  std::ofstream(blocker) << "a file where a folder should be";
  std::vector<std::string> warnings;
  {
    ScopedShellFolders unresolvable;
    unresolvable.point(L"Startup", blocker / L"Startup");
    EXPECT_FALSE(shortcut_path(ShortcutKind::Startup));
    EXPECT_FALSE(has_shortcut(ShortcutKind::Startup, exe_));
    warnings = apply_shortcut_plan(exe_, shortcut_plan::Choose{{false, false, true}}, seams_);
  }
  EXPECT_EQ(warnings, std::vector<std::string>{"the shortcut folder could not be found"});
  EXPECT_EQ(stored(), (std::array<std::uint32_t, 3>{0, 0, 1}));
}

// Catches the folder's creation failure reported with another error's text (a C runtime error
// number read as a Windows code). The Desktop folder resolves, then becomes a plain file while
// the unreadable "QORA.lnk" in it is waited for, so the folder cannot be made again.
TEST_F(ShortcutsTest, FolderThatCannotBeCreatedGivesTheWindowsError) {
  const fs::path desktop = *shortcut_folder(ShortcutKind::Desktop);
  std::ofstream(desktop / L"QORA.lnk") << "not a shell link";
  seams_.sleep = [&](milliseconds) {
    std::error_code ignored;
    fs::remove_all(desktop, ignored);
    std::ofstream(desktop) << "a file where the folder was";
  };
  std::vector<std::string> warnings;
  create_shortcut(ShortcutKind::Desktop, exe_, warnings, seams_);
  EXPECT_EQ(warnings, std::vector<std::string>{"The Desktop folder could not be created: " +
                                               os_error_text(ERROR_ALREADY_EXISTS)});
}

}  // namespace
}  // namespace qora
