#include "uninstall/uninstall_run.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>

#include "cleanup/leftovers.hpp"
#include "common/handles.hpp"
#include "common/win_text.hpp"
#include "install/install_run.hpp"
#include "install/folder_cleanup.hpp"
#include "install/test_payloads.hpp"
#include "processes/standin_process.hpp"
#include "registry/registry.hpp"
#include "registry/scratch_registry_root.hpp"
#include "shortcuts/scratch_known_folders.hpp"
#include "shortcuts/shortcuts.hpp"

namespace qora {
namespace {

namespace fs = std::filesystem;
using namespace qora::testing;

const auto* const known_folders = ::testing::AddGlobalTestEnvironment(new ScratchKnownFolders);

constexpr std::string_view product_key = "Software\\Nordvale\\Velmora";
constexpr std::string_view uninstall_key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmora";

// Every file name below the folder.
std::vector<std::string> names_below(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : folder_files(folder)) names.push_back(name);
  return names;
}

const Files payload = {{"QORA.exe", content("exe", 2000)},
                       {"uninstall.exe", content("un", 1000)},
                       {"extension/manifest.json", "{}"},
                       {"ludusavi/ludusavi.exe", content("lu", 3000)}};

bool key_exists(std::string_view key) { return open_user_key(key, KEY_READ).has_value(); }

class UninstallRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Sleep none = [](std::chrono::milliseconds) {};
    InstallSeams install_seams;
    install_seams.sleep = none;
    seams_.sleep = none;
    seams_.data_folder_bases = [this] { return bases(); };
    seams_.running_executable = [] { return fs::path(L"C:\\elsewhere\\uninstall.exe"); };
    ASSERT_TRUE(run_install(pack(payload), make_install_request(dir(), false, {1, 1, 0}), discard_progress(),
                            install_seams)
                    .has_value());
    for (const fs::path& folder : data_folders(bases())) write_file(folder / L"settings.json", "{}");
  }

  fs::path dir() const { return scratch_.path() / L"Local" / L"Nordvale" / L"Velmora"; }
  DataFolderBases bases() const { return {scratch_.path() / L"Roaming", scratch_.path() / L"Local", scratch_.path() / L"Temp"}; }

  Result<UninstallOutcome> uninstall(bool remove_data, std::vector<ProgressEvent>* events = nullptr) {
    return run_uninstall(dir(), remove_data, [events](ProgressEvent e) {
      if (events) events->push_back(std::move(e));
    }, seams_);
  }

  ScratchFolder scratch_;
  ScratchRegistryRoot registry_;
  UninstallSeams seams_;
};

// Catches files, shortcuts or registry entries left behind, the user's data or settings removed
// without being asked, and a stored "present" shortcut choice kept as 2 (a later install would not
// propose it again).
TEST_F(UninstallRunTest, RemovesTheInstallationAndKeepsTheData) {
  ASSERT_TRUE(has_shortcut(ShortcutKind::Desktop, dir() / L"QORA.exe"));
  ASSERT_EQ(read_shortcut_choice_values(), (std::array<std::uint32_t, 3>{2, 2, 0}));
  std::vector<ProgressEvent> events;
  auto outcome = uninstall(false, &events);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();

  // The local data folder lies inside the default install folder and stays with it.
  EXPECT_EQ(names_below(dir()), (std::vector<std::string>{"data\\settings.json"}));
  EXPECT_TRUE(outcome->leftover_paths.empty());
  EXPECT_EQ(outcome->folders_to_prune, (std::vector<WidePath>{dir(), dir().parent_path()}));
  EXPECT_FALSE(has_shortcut(ShortcutKind::Desktop, dir() / L"QORA.exe"));
  EXPECT_FALSE(has_shortcut(ShortcutKind::StartMenu, dir() / L"QORA.exe"));
  EXPECT_EQ(read_shortcut_choice_values(), (std::array<std::uint32_t, 3>{1, 1, 0}));
  EXPECT_FALSE(key_exists(uninstall_key));
  EXPECT_TRUE(key_exists(product_key));
  for (const fs::path& folder : data_folders(bases())) EXPECT_TRUE(fs::exists(folder / L"settings.json")) << folder;

  std::vector<std::string> stages;
  std::vector<std::string> files;
  for (const auto& e : events) {
    if (auto* s = std::get_if<StageEvent>(&e)) stages.emplace_back(setup_stage_name(s->stage));
    if (auto* f = std::get_if<FilesEvent>(&e)) files.push_back(std::to_string(f->done) + "/" + std::to_string(f->total) + " " + f->file);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"closingApp", "preparing", "shortcuts", "removingFiles", "registering", "finishing"}));
  EXPECT_EQ(files, (std::vector<std::string>{"0/5 QORA.exe", "1/5 uninstall.exe", "2/5 extension/manifest.json",
                                             "3/5 ludusavi/ludusavi.exe", "4/5 install.json", "5/5 "}));
}

// Catches a record that lists the user's files below the install folder's "data" folder (in any
// spelling that Windows resolves to it) making an uninstall without data removal delete them, or
// prune the folders that hold them; with data removal they go.
TEST_F(UninstallRunTest, RecordEntriesBelowDataStayUnlessDataIsRemoved) {
  const auto record = read_install_record(dir());
  ASSERT_TRUE(record.has_value());
  std::vector<std::string> files = record->files;
  for (const char* mine : {"data/saves.db", "DATA./settings.json", "data /sub/notes.txt"}) files.emplace_back(mine);
  ASSERT_TRUE(write_install_record(dir(), record->version, files));
  write_file(dir() / L"data" / L"saves.db", "mine");
  write_file(dir() / L"data" / L"sub" / L"notes.txt", "mine");

  auto kept = uninstall(false);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(names_below(dir()),
            (std::vector<std::string>{"data\\saves.db", "data\\settings.json", "data\\sub\\notes.txt"}));

  ASSERT_TRUE(write_install_record(dir(), record->version, files));
  auto removed = uninstall(true);
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_FALSE(fs::exists(dir() / L"data"));
}

// Catches data folders or the per-product key surviving a request to remove them, links inside
// a data folder being followed (their targets must stay, also when a real folder beside a link
// has the link's name with a dot that Windows trims), and the publisher key being deleted while
// another product still uses it.
TEST_F(UninstallRunTest, RemovesTheDataWhenAsked) {
  ASSERT_TRUE(create_user_key("Software\\Nordvale\\Other product").has_value());
  const fs::path precious = scratch_.path() / L"precious";
  write_file(precious / L"keep.txt", "mine");
  if (!make_directory_link(data_folders(bases())[0] / L"link", precious) ||
      !make_trimmed_twin(data_folders(bases())[0], L"evil", precious)) {
    GTEST_SKIP() << "no folder link can be made here";
  }
  ASSERT_TRUE(fs::exists(data_folders(bases())[0] / L"link" / L"keep.txt"));  // the link leads out for real

  std::vector<ProgressEvent> events;
  auto outcome = uninstall(true, &events);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  // What the link points to is never touched.
  EXPECT_EQ(read_file(precious / L"keep.txt"), "mine");
  const fs::path linked_folder = data_folders(bases())[0];
  for (const fs::path& folder : data_folders(bases())) {
    if (folder != linked_folder) {
      EXPECT_FALSE(fs::exists(folder)) << folder;
    }
  }
  // Windows removes the link and so the folder. Wine cannot remove a Linux link to a folder that
  // holds anything: there the folder stays and is handed to the after-exit clean-up.
  if (fs::exists(linked_folder)) {
    EXPECT_EQ(outcome->leftover_paths, std::vector<WidePath>{linked_folder});
    EXPECT_FALSE(exists_exactly(linked_folder / L"evil."));
    remove_directory_link(linked_folder / L"link");
    remove_trimmed_twin(linked_folder, L"evil");
  } else {
    EXPECT_TRUE(outcome->leftover_paths.empty());
  }
  EXPECT_FALSE(key_exists(product_key));
  EXPECT_TRUE(key_exists("Software\\Nordvale"));
  EXPECT_NE(std::find(events.begin(), events.end(), ProgressEvent{StageEvent{SetupStage::RemovingData}}), events.end());
  // The roaming and local publisher folders may be emptied later.
  const auto& prune = outcome->folders_to_prune;
  EXPECT_NE(std::find(prune.begin(), prune.end(), scratch_.path() / L"Roaming" / L"Nordvale"), prune.end());
  EXPECT_NE(std::find(prune.begin(), prune.end(), scratch_.path() / L"Local" / L"Nordvale"), prune.end());
}

// Catches a run without an install record missing the fallback list, and a hostile record
// reaching outside the folder (such entries are skipped without an event).
TEST_F(UninstallRunTest, RecordOrFallbackAndNothingOutside) {
  write_file(scratch_.path() / L"outside.txt", "keep");
  write_file(dir() / L"install.json",
             R"({"version":"1","files":["../../../outside.txt","C:\\outside.txt","QORA.exe","..\\x"]})");
  std::vector<ProgressEvent> events;
  ASSERT_TRUE(uninstall(false, &events).has_value());
  EXPECT_EQ(read_file(scratch_.path() / L"outside.txt"), "keep");
  std::vector<FilesEvent> files;
  for (const auto& e : events) {
    if (auto* f = std::get_if<FilesEvent>(&e)) files.push_back(*f);
  }
  EXPECT_EQ(files, (std::vector<FilesEvent>{{2, 5, "QORA.exe"}, {4, 5, "install.json"}, {5, 5, ""}}));

  // No record at all: every known file is tried.
  write_file(dir() / L"ludusavi" / L"ludusavi.exe", "x");
  events.clear();
  ASSERT_TRUE(uninstall(false, &events).has_value());
  std::uint64_t total = 0;
  for (const auto& e : events) {
    if (auto* f = std::get_if<FilesEvent>(&e)) total = f->total;
  }
  EXPECT_EQ(total, 29u);
  EXPECT_EQ(names_below(dir()), (std::vector<std::string>{"data\\settings.json"}));
}

// Catches a file that stays in use being dropped silently instead of being handed to the
// after-exit clean-up.
TEST_F(UninstallRunTest, FileStillInUseBecomesALeftover) {
  FileHandle held(::CreateFileW((dir() / L"extension" / L"manifest.json").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held);
  auto outcome = uninstall(false);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->leftover_paths, (std::vector<WidePath>{dir() / L"extension" / L"manifest.json"}));
}

// Catches the scheduled task being deleted through a program other than the system's schtasks.exe,
// or with other arguments.
TEST_F(UninstallRunTest, DeletesTheScheduledTask) {
  const fs::path root = scratch_.path() / L"root";
  fs::create_directories(root / L"System32");
  fs::copy_file(fs::path(QORA_TEST_PROGRAMS) / L"qora-bootstrap-standin.exe", root / L"System32" / L"schtasks.exe");
  wchar_t saved[MAX_PATH] = {};
  ::GetEnvironmentVariableW(L"SystemRoot", saved, MAX_PATH);
  ::SetEnvironmentVariableW(L"SystemRoot", root.c_str());
  ::SetEnvironmentVariableW(L"QORA_STANDIN_LOG", (scratch_.path() / L"log.txt").c_str());
  ASSERT_TRUE(uninstall(false).has_value());
  ::SetEnvironmentVariableW(L"SystemRoot", saved);
  ::SetEnvironmentVariableW(L"QORA_STANDIN_LOG", nullptr);
  EXPECT_EQ(read_file(scratch_.path() / L"log.txt"), "schtasks.exe\t/Delete\t/TN\tVelmora Game Saves Backup\t/F\theld\n");
}

// Catches an uninstaller running from inside the folder deleting itself (or failing), and any
// other listed file surviving.
TEST_F(UninstallRunTest, RunFromInsideTheFolderKeepsOnlyItself) {
  const fs::path inside = dir() / L"uninstall.exe";
  fs::copy_file(fs::path(QORA_TEST_PROGRAMS) / L"qora-install-driver.exe", inside, fs::copy_options::overwrite_existing);
  const std::wstring subkey = L"Software\\QORA-tests\\inside-" + to_wide(new_random_id());
  const fs::path out = scratch_.path() / L"stdout.txt";
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  FileHandle output(::CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = startup.hStdError = output.get();
  std::wstring command = L"\"" + inside.wstring() + L"\" uninstall \"" + dir().wstring() + L"\" " + subkey + L" 0";
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(::CreateProcessW(inside.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info));
  ProcessHandle process(info.hProcess);
  ThreadHandle thread(info.hThread);
  ASSERT_EQ(::WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0);
  DWORD code = 1;
  ::GetExitCodeProcess(process.get(), &code);
  output.reset();
  ::RegDeleteTreeW(HKEY_CURRENT_USER, subkey.c_str());
  EXPECT_EQ(code, 0u) << read_file(out);
  EXPECT_EQ(names_below(dir()), (std::vector<std::string>{"data\\settings.json", "uninstall.exe"}));
  std::string printed = read_file(out);
  std::erase(printed, '\r');
  EXPECT_EQ(printed, path_to_utf8(inside) + "\n");
}

// Catches a record entry that names a folder (also as "data." or "data ", which Windows resolves
// to "data") making the run or its after-exit clean-up delete that folder with the user's data
// inside, although removing data was not asked for.
TEST_F(UninstallRunTest, RecordEntryNamingAFolderLeavesItAlone) {
  write_file(dir() / L"install.json", R"({"version":"1","files":["data","data.","data ","QORA.exe","extension"]})");
  auto outcome = uninstall(false);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_TRUE(outcome->leftover_paths.empty());
  clean_up_leftovers(std::move(*outcome), {[](std::chrono::milliseconds) {}, real_monotonic_now});
  EXPECT_EQ(read_file(dir() / L"data" / L"settings.json"), "{}");
  EXPECT_FALSE(fs::exists(dir() / L"QORA.exe"));
  EXPECT_TRUE(fs::exists(dir() / L"extension" / L"manifest.json"));  // a listed folder, left as it is
}

// Catches the run deleting through a folder link inside the install folder: files of the same
// names where the link leads must survive, in the run and in its after-exit clean-up.
TEST_F(UninstallRunTest, NeverDeletesThroughALinkInTheFolder) {
  const fs::path elsewhere = scratch_.path() / L"elsewhere";
  write_file(elsewhere / L"manifest.json", "precious");
  write_file(elsewhere / L"manifest.json.qora-old", "precious too");
  fs::remove_all(dir() / L"extension");
  if (!make_directory_link(dir() / L"extension", elsewhere)) GTEST_SKIP() << "no folder link can be made here";
  ASSERT_EQ(read_file(dir() / L"extension" / L"manifest.json"), "precious");  // the link leads out for real

  auto outcome = uninstall(false);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(read_file(elsewhere / L"manifest.json"), "precious");
  EXPECT_EQ(read_file(elsewhere / L"manifest.json.qora-old"), "precious too");
  EXPECT_FALSE(fs::exists(dir() / L"QORA.exe"));

  // A leftover below the folder that a link now leads to is not deleted after exit either.
  UninstallOutcome later;
  later.install_folder = dir();
  later.leftover_paths = {dir() / L"extension" / L"manifest.json"};
  clean_up_leftovers(std::move(later), {[](std::chrono::milliseconds) {}, real_monotonic_now});
  EXPECT_EQ(read_file(elsewhere / L"manifest.json"), "precious");
  remove_directory_link(dir() / L"extension");
}

// Catches ".qora-new" files of an ended run staying for ever (the folder could then never be
// removed), and such files below "data" being touched.
TEST_F(UninstallRunTest, RemovesUnfinishedFilesButNotInData) {
  write_file(dir() / L"QORA.exe.qora-new", "half");
  write_file(dir() / L"extension" / L"old.js.qora-new", "half");
  write_file(dir() / L"data" / L"keep.qora-new", "user");
  auto outcome = uninstall(false);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(names_below(dir()), (std::vector<std::string>{"data\\keep.qora-new", "data\\settings.json"}));
}

// Catches what a killed install leaves keeping the install folder for ever: the backups of listed
// files (a file, and a folder set aside whole where a file was placed), a temporary file and the
// list of kept backups, also beside a listed file that the install had moved aside before it
// ended, and the new files that a failed run could not delete (listed as "placed"). A backup of a
// name that no listed file has is not the uninstall's: it stays, and so does a listed path outside
// the folder.
TEST_F(UninstallRunTest, RemovesWhatAKilledInstallLeft) {
  write_file(dir() / L"QORA.exe.qora-old", "old exe");
  write_file(dir() / L"QORA.exe.qora-new", "half");
  write_file(dir() / L"extension" / L"manifest.json.qora-old" / L"inside" / L"a.js", "a folder set aside whole");
  fs::remove(dir() / L"ludusavi" / L"ludusavi.exe");
  write_file(dir() / L"ludusavi" / L"ludusavi.exe.qora-old", "old");
  write_file(dir() / L"ludusavi" / L"left-by-a-rollback.dll", "new, not deleted by a failed run");
  write_file(dir() / L"install-backups.json",
             R"({"backups": ["ludusavi/ludusavi.exe"], "placed": ["ludusavi/left-by-a-rollback.dll", "../outside.txt"]})");
  write_file(dir().parent_path() / L"outside.txt", "not the uninstall's");
  write_file(dir() / L"notes.txt.qora-old", "not the uninstall's");
  auto outcome = uninstall(false);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_TRUE(outcome->leftover_paths.empty());
  EXPECT_EQ(names_below(dir()), (std::vector<std::string>{"data\\settings.json", "notes.txt.qora-old"}));
  EXPECT_FALSE(fs::exists(dir() / L"extension"));
  EXPECT_FALSE(fs::exists(dir() / L"ludusavi"));
  EXPECT_TRUE(fs::exists(dir().parent_path() / L"outside.txt"));
}

// Catches read-only installed files surviving the run (each costing every retry) and being left
// to the after-exit clean-up.
TEST_F(UninstallRunTest, RemovesReadOnlyFiles) {
  for (const wchar_t* name : {L"QORA.exe", L"ludusavi\\ludusavi.exe"}) {
    ASSERT_TRUE(::SetFileAttributesW((dir() / name).c_str(), FILE_ATTRIBUTE_READONLY));
  }
  auto outcome = uninstall(false);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_TRUE(outcome->leftover_paths.empty());
  EXPECT_EQ(names_below(dir()), (std::vector<std::string>{"data\\settings.json"}));
}

// Catches the run removing anything while a copy still runs from the folder (one that closing
// did not end), and a wrong message for it.
TEST_F(UninstallRunTest, StillRunningCopyStopsTheRunBeforeAnythingIsRemoved) {
  seams_.close_copies = [](const fs::path&, const CloseSeams&) -> Result<void> { return {}; };
  StandIn app(dir() / L"ludusavi" / L"helper.exe", L"--no-window");
  auto outcome = uninstall(false);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "QORA is still running. Close it and try again.");
  EXPECT_TRUE(fs::exists(dir() / L"QORA.exe"));
  EXPECT_TRUE(key_exists(uninstall_key));
  app.end(0);
}

// Catches an exception inside the run escaping it (the process then ended with the C runtime's
// code 3, which callers read as "another setup is running"): it is a failure of the run.
TEST_F(UninstallRunTest, ExceptionInsideTheRunIsAFailure) {
  seams_.close_copies = [](const fs::path&, const CloseSeams&) -> Result<void> { throw std::bad_alloc(); };
  Result<UninstallOutcome> outcome;
  EXPECT_NO_THROW(outcome = uninstall(false));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "Setup ran out of memory.");
  EXPECT_TRUE(fs::exists(dir() / L"QORA.exe"));
}

// Catches the installed uninstaller, which runs on as the parent waiting for this run's report,
// being closed, or being retried until the tries run out (seconds of waiting in every quiet
// uninstall) instead of going to the after-exit clean-up at once.
TEST_F(UninstallRunTest, SparedProcessIsLeftRunningAndItsExecutableToTheCleanUp) {
  const fs::path inside = dir() / L"uninstall.exe";
  fs::remove(inside);
  StandIn parent(inside, L"--no-window");
  std::vector<std::chrono::milliseconds> sleeps;
  seams_.sleep = [&](std::chrono::milliseconds wait) { sleeps.push_back(wait); };
  seams_.spared_process_id = parent.id();

  auto outcome = uninstall(false);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_TRUE(parent.running());
  EXPECT_EQ(outcome->leftover_paths, std::vector<WidePath>{inside});
  EXPECT_TRUE(sleeps.empty()) << sleeps.size() << " waits";
  EXPECT_EQ(names_below(dir()), (std::vector<std::string>{"data\\settings.json", "uninstall.exe"}));
}

}  // namespace
}  // namespace qora
