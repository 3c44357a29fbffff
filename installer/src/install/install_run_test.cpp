#include "install/install_run.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <set>

#include "common/handles.hpp"
#include "common/long_path.hpp"
#include "common/win_text.hpp"
#include "install/folder_cleanup.hpp"
#include "install/install_record.hpp"
#include "install/scratch_folder.hpp"
#include "install/test_payloads.hpp"
#include "payload/path_rule.hpp"
#include "processes/standin_process.hpp"
#include "registry/registry.hpp"
#include "registry/scratch_registry_root.hpp"
#include "shortcuts/scratch_known_folders.hpp"
#include "uninstall/uninstall_run.hpp"

namespace qora {
namespace {

namespace fs = std::filesystem;
using namespace qora::testing;

const auto* const known_folders = ::testing::AddGlobalTestEnvironment(new ScratchKnownFolders);

struct NoSleep {
  std::atomic<int> sleeps = 0;  // the run's workers sleep too
  Sleep sleep() {
    return [this](std::chrono::milliseconds) { ++sleeps; };
  }
};

struct HeldRun;

class InstallRunTest : public ::testing::Test {
 protected:
  fs::path dir() const { return scratch_.path() / L"Apps" / L"QORA Test"; }

  Result<InstallSuccess> install(const std::vector<std::uint8_t>& blob, std::vector<ProgressEvent>* events = nullptr,
                                 InstallSeams seams = {}) {
    seams.sleep = no_sleep_.sleep();
    const ProgressSink sink = [events](ProgressEvent e) {
      if (events) events->push_back(std::move(e));
    };
    return run_install(blob, make_install_request(dir(), false, {0, 0, 0}), sink, seams);
  }

  HeldRun run_failing_on_a_txt_holding(const std::vector<std::uint8_t>& payload, const wchar_t* held,
                                       std::size_t threads);

  // The next run, on `payload` damaged in its middle, still settles what a failed run listed
  // before it fails: the folder is then exactly `before`.
  void expect_damaged_run_settles_the_list(std::vector<std::uint8_t> damaged,
                                           const std::map<std::string, std::string>& before, const char* what) {
    damaged[damaged.size() / 2] ^= 0xFF;
    auto next = install(damaged);
    ASSERT_FALSE(next.has_value());
    EXPECT_TRUE(next.error().starts_with("The setup file is damaged: ")) << next.error();
    EXPECT_EQ(folder_files(dir()), before) << what;
  }

  testing::ScratchFolder scratch_;
  ScratchRegistryRoot registry_;
  NoSleep no_sleep_;
};

const Files v1 = {{"QORA.exe", content("exe1", 300000)},
                  {"sub/b.bin", content("b1", 600000)},
                  {"a.txt", content("a1", 10)},
                  {"old/tool.exe", content("tool", 100)}};
const Files v2 = {{"QORA.exe", content("exe2", 310000)},
                  {"sub/b.bin", content("b2", 700000)},
                  {"a.txt", content("a2", 12)},
                  {"empty.dat", ""},
                  {"c/new.txt", content("c2", 5)}};

// Catches an update that leaves old bytes, misses new files, keeps files the new payload dropped
// (and their emptied folders), or leaves temporary and backup files behind.
TEST_F(InstallRunTest, UpdateEndsWithExactlyTheNewPayload) {
  ASSERT_TRUE(install(pack(v1)).has_value());
  EXPECT_EQ(folder_files(dir()).size(), v1.size() + 1);  // the files and install.json
  auto result = install(pack(v2, "9.2.0"));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->executable, dir() / L"QORA.exe");

  auto files = folder_files(dir());
  const auto record = read_install_record(dir());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->version, "9.2.0");
  EXPECT_EQ(record->files, (std::vector<std::string>{"QORA.exe", "sub/b.bin", "a.txt", "empty.dat", "c/new.txt"}));
  files.erase("install.json");
  EXPECT_EQ(files, expected_files(v2));
  EXPECT_FALSE(fs::exists(dir() / L"old"));
}

// Version 1 and 2 of an application for the update setups: the executable changes a little (a
// patch), "docs/guide.txt" moves to "guide.txt" and "Lib/Core.dll" is spelt "lib/core.dll" (both
// kept), "a.txt" changes whole (added), "old/tool.exe" goes, "c/new.txt" and an empty file come.
// Bytes of every value, as machine code has them (calls and jumps among them).
std::string code_bytes(std::uint32_t seed, std::size_t size) {
  std::string out(size, '\0');
  for (char& c : out) {
    seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
    c = static_cast<char>(seed >> 7);
  }
  return out;
}
const Files u1 = {{"QORA.exe", content("exe1", 300000) + code_bytes(7, 100000)},
                  {"docs/guide.txt", content("guide", 5000)},
                  {"Lib/Core.dll", content("core", 200000)},
                  {"a.txt", content("a1", 10)},
                  {"old/tool.exe", content("tool", 100)}};
Files u2_files(bool respelt = true) {
  Files files = {{"QORA.exe", content("exe1", 300000) + code_bytes(7, 100000)},
                 {"guide.txt", content("guide", 5000)},
                 {respelt ? "lib/core.dll" : "Lib/Core.dll", content("core", 200000)},
                 {"a.txt", content("a2", 12)},
                 {"empty.dat", ""},
                 {"c/new.txt", content("c2", 5)}};
  files[0].second.replace(1000, 20, "a change of 20 bytes");
  files[0].second += content("more", 4000);
  return files;
}
const Files u2 = u2_files();
// The same without the change of case, for checks that compare paths exactly.
const Files u2_same_case = u2_files(false);

std::string uninstall_entry_version() {
  auto key = open_user_key("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmora", KEY_READ);
  if (!key) return "";
  return read_string_value(key->get(), "DisplayVersion").value_or("");
}

// Catches an update setup that ends with other bytes than the new version's, trusts an operation
// it did not check, keeps a file the new version dropped, or leaves an old record or entry: the
// folder, the record (hashes included) and the uninstall entry are exactly version 2's. A moved
// file and a file whose name changes case travel as keep operations.
TEST_F(InstallRunTest, UpdateSetupGivesExactlyTheNewVersion) {
  ASSERT_TRUE(install(pack(u1, "9.1.0")).has_value());
  std::vector<UpdateOp> ops;
  // The executable's patch goes through the x86 filter; a.txt, a small file, is patched in memory.
  const auto update = pack_update(u1, u2, "9.1.0", "9.2.0", {}, &ops, {}, {}, {"QORA.exe"});
  EXPECT_EQ(ops, (std::vector{UpdateOp::patch, UpdateOp::keep, UpdateOp::keep, UpdateOp::patch, UpdateOp::add,
                              UpdateOp::add}));
  auto result = install(update);
  ASSERT_TRUE(result.has_value()) << result.error();

  auto files = folder_files(dir());
  files.erase("install.json");
  auto expected = expected_files(u2);
  // The file whose name changed only in case is the same file on disk: it keeps its spelling.
  expected["Lib\\Core.dll"] = expected["lib\\core.dll"];
  expected.erase("lib\\core.dll");
  EXPECT_EQ(files, expected);
  const auto record = read_install_record(dir());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->version, "9.2.0");
  std::vector<std::string> paths;
  std::vector<Sha256Digest> hashes;
  for (const auto& [path, bytes] : u2) {
    paths.push_back(path);
    hashes.push_back(sha256_of_text(bytes));
  }
  EXPECT_EQ(record->files, paths);
  EXPECT_EQ(record->sha256, hashes);
  EXPECT_EQ(uninstall_entry_version(), "9.2.0");

  // Applied once more (an updater that ran it twice, or a run that ended after its record), it
  // finds version 2 whole, changes no file and only registers again.
  const auto written_before = fs::last_write_time(dir() / L"QORA.exe");
  auto again = install(update);
  ASSERT_TRUE(again.has_value()) << again.error();
  auto files_again = folder_files(dir());
  files_again.erase("install.json");
  EXPECT_EQ(files_again, expected);
  EXPECT_EQ(fs::last_write_time(dir() / L"QORA.exe"), written_before);
}

// Catches an update setup that changes anything where it does not apply, or says so in other
// words: nothing installed, another version, a record without hashes, one flipped byte in a file
// it reads, or one of them missing. The folder stays byte for byte as it was (the record too), the
// reason comes back to the caller, and the message names the full setup.
TEST_F(InstallRunTest, UpdateThatDoesNotApplyChangesNothing) {
  const std::string address = "https://downloads.example.com/qora/QORA-Setup-9.2.0.exe";
  const auto update = pack_update(u1, u2, "9.1.0", "9.2.0", {}, nullptr, {}, address);
  const struct {
    const char* name;
    std::function<void()> prepare;
    UpdateRefusalReason reason;
    const char* says;
  } cases[] = {
      {"nothing installed", [] {}, UpdateRefusalReason::NotInstalled,
       "no installation of QORA was found in the folder"},
      {"an empty folder", [this] { fs::create_directories(dir()); },
       UpdateRefusalReason::NotInstalled, "no installation of QORA was found in the folder"},
      {"another version", [this] { ASSERT_TRUE(install(pack(u1, "9.0.5")).has_value()); },
       UpdateRefusalReason::OtherVersion, "the installed version is 9.0.5; this update is for version 9.1.0"},
      {"a record without hashes",
       [this] { ASSERT_TRUE(install(pack(u1, "9.1.0", Hashes::without)).has_value()); },
       UpdateRefusalReason::NoHashes, "the installation's record holds no file hashes to check it against"},
      {"a flipped byte in a source",
       [this] {
         ASSERT_TRUE(install(pack(u1, "9.1.0")).has_value());
         std::string bytes = read_file(dir() / L"QORA.exe");
         bytes[150000] ^= 0x01;
         write_file(dir() / L"QORA.exe", bytes);
       },
       UpdateRefusalReason::SourceDiffers, "an installed file differs from version 9.1.0: QORA.exe"},
      {"a missing source",
       [this] {
         ASSERT_TRUE(install(pack(u1, "9.1.0")).has_value());
         fs::remove(dir() / L"docs" / L"guide.txt");
       },
       UpdateRefusalReason::SourceDiffers, "an installed file differs from version 9.1.0: docs/guide.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(dir(), ignored);
    c.prepare();
    const auto before = folder_files(dir());
    const bool existed = fs::exists(dir());
    UpdateRefusal refusal;
    const auto result = run_install(update, make_install_request(dir(), false, {1, 1, 0}), [](ProgressEvent) {},
                                    InstallSeams{.sleep = no_sleep_.sleep()}, &refusal);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::string("This update does not apply: ") + c.says +
                                  ". Nothing was changed. Run the full setup of QORA 9.2.0 instead, from " + address + ".");
    EXPECT_EQ(refusal.reason, c.reason);
    EXPECT_EQ(folder_files(dir()), before);
    EXPECT_EQ(fs::exists(dir()), existed);
  }
  // Without an address the message names the full setup alone.
  std::error_code ignored;
  fs::remove_all(dir(), ignored);
  const auto plain = install(pack_update(u1, u2, "9.1.0", "9.2.0"));
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error(), "This update does not apply: no installation of QORA was found in the folder. Nothing was "
                           "changed. Run the full setup of QORA 9.2.0 instead.");
}

// Catches an update that places a patched file it did not check: a patch whose result is not the
// hash the manifest gives fails the run before anything is placed, and the folder is version 1.
TEST_F(InstallRunTest, UpdatedFileThatDoesNotMatchItsHashFailsBeforeAnyChange) {
  ASSERT_TRUE(install(pack(u1, "9.1.0")).has_value());
  const auto before = folder_files(dir());
  const auto update = pack_update(u1, u2, "9.1.0", "9.2.0", {}, nullptr,
                                  {{"QORA.exe", sha256_hex(sha256_of_text("something else"))}});
  auto result = install(update);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "The setup file is damaged: the bytes of QORA.exe do not match their SHA-256 in the payload.");
  EXPECT_EQ(folder_files(dir()), before);
}

// The file's identity on its volume: the same while the file is only left in place.
std::uint64_t file_index(const fs::path& file) {
  FileHandle handle(::CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!handle || !::GetFileInformationByHandle(handle.get(), &info)) return 0;
  return (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
}

// Catches an update that rewrites a small file whose installed copy holds its bytes already (an
// update of many files then costs as much as a fresh install), and one that leaves such a copy
// although it is not a plain file of the install's own: a read-only one keeps its attribute, a
// second name keeps sharing the file with something outside the folder. A file of another content
// with the same size is always replaced.
TEST_F(InstallRunTest, SmallFileThatHoldsItsBytesAlreadyIsLeftAsItIs) {
  const Files files = {{"same.txt", content("same", 3000)},
                       {"read-only.txt", content("ro", 3000)},
                       {"linked.txt", content("linked", 3000)},
                       {"changed.txt", content("old", 3000)}};
  ASSERT_TRUE(install(pack(files)).has_value());
  const fs::path outside = scratch_.path() / L"outside.txt";
  ASSERT_TRUE(::CreateHardLinkW(outside.c_str(), (dir() / L"linked.txt").c_str(), nullptr));
  ASSERT_TRUE(::SetFileAttributesW((dir() / L"read-only.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  std::map<std::string, std::uint64_t> before;
  for (const auto& [name, bytes] : files) before[name] = file_index(dir() / path_from_utf8(name));

  Files update = files;
  update[3].second = content("new", 3000);
  ASSERT_TRUE(install(pack(update, "9.2.0")).has_value());
  const struct {
    const char* name;
    bool left;
  } cases[] = {{"same.txt", true}, {"read-only.txt", false}, {"linked.txt", false}, {"changed.txt", false}};
  for (const auto& c : cases) {
    const fs::path file = dir() / path_from_utf8(c.name);
    EXPECT_EQ(file_index(file) == before[c.name], c.left) << c.name;
    EXPECT_FALSE(::GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_READONLY) << c.name;
  }
  auto after = folder_files(dir());
  after.erase("install.json");
  EXPECT_EQ(after, expected_files(update));
}

// Catches a legacy executable that is not refreshed, left out of the record, or whose backup
// stays behind.
TEST_F(InstallRunTest, LegacyExecutableBecomesACopyOfTheNewOne) {
  write_file(dir() / L"Velmora.exe", "an old build");
  ASSERT_TRUE(install(pack(v2)).has_value());
  EXPECT_EQ(read_file(dir() / L"Velmora.exe"), v2[0].second);
  EXPECT_FALSE(fs::exists(dir() / L"Velmora.exe.qora-old"));
  EXPECT_FALSE(fs::exists(dir() / L"Velmora.exe.qora-new"));
  EXPECT_EQ(read_install_record(dir())->files.back(), "Velmora.exe");
}

// The file's identity and last write time: both stay while the file is only left in place.
std::pair<std::uint64_t, std::uint64_t> identity_and_time(const fs::path& file) {
  FileHandle handle(::CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!handle || !::GetFileInformationByHandle(handle.get(), &info)) return {0, 0};
  return {(std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow,
          (std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) | info.ftLastWriteTime.dwLowDateTime};
}

// Catches a decoded file that goes under its name although its bytes differ from the manifest's
// hash, small (written by a worker) or large (hashed beside the writing): the run fails naming
// the file, and the folder is as before, a fresh install's gone.
TEST_F(InstallRunTest, FileWhoseBytesDoNotMatchTheirHashFailsTheRunNamingIt) {
  const std::string wrong = sha256_hex(sha256_of_text("something else"));
  for (const char* name : {"a.txt", "sub/b.bin"}) {
    SCOPED_TRACE(name);
    fs::remove_all(dir());
    auto fresh = install(pack(v2, "9.2.0", Hashes::with, {{name, wrong}}));
    ASSERT_FALSE(fresh.has_value());
    EXPECT_EQ(fresh.error(), std::string("The setup file is damaged: the bytes of ") + name +
                                 " do not match their SHA-256 in the payload.");
    EXPECT_FALSE(fs::exists(dir()));

    ASSERT_TRUE(install(pack(v1)).has_value());
    const auto before = folder_files(dir());
    auto update = install(pack(v2, "9.2.0", Hashes::with, {{name, wrong}}));
    ASSERT_FALSE(update.has_value());
    EXPECT_EQ(update.error(), fresh.error());
    EXPECT_EQ(folder_files(dir()), before);
  }
}

// Catches hashes that go missing from the record, land in the wrong order, or are made up for a
// payload that has none; the legacy name's copy carries the main executable's hash.
TEST_F(InstallRunTest, RecordKeepsTheHashesThePayloadGives) {
  write_file(dir() / L"Velmora.exe", "an old build");
  ASSERT_TRUE(install(pack(v2, "9.2.0", Hashes::without)).has_value());
  auto record = read_install_record(dir());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->files.size(), v2.size() + 1);
  EXPECT_TRUE(record->sha256.empty());
  EXPECT_TRUE(record->sizes.empty());
  EXPECT_EQ(read_file(dir() / L"install.json").find("sha256"), std::string::npos);
  auto files = folder_files(dir());
  files.erase("install.json");
  files.erase("Velmora.exe");
  EXPECT_EQ(files, expected_files(v2));

  ASSERT_TRUE(install(pack(v2, "9.2.0")).has_value());
  record = read_install_record(dir());
  ASSERT_TRUE(record.has_value());
  std::vector<Sha256Digest> expected;
  std::vector<std::uint64_t> sizes;
  for (const auto& [path, bytes] : v2) {
    expected.push_back(sha256_of_text(bytes));
    sizes.push_back(bytes.size());
  }
  expected.push_back(sha256_of_text(v2[0].second));  // Velmora.exe, a copy of QORA.exe
  sizes.push_back(v2[0].second.size());
  EXPECT_EQ(record->sha256, expected);
  EXPECT_EQ(record->sizes, sizes);
  EXPECT_EQ(read_file(dir() / L"install.json"), format_install_record("9.2.0", record->files, expected, sizes));
}

// Catches a reinstall that rewrites intact files (their identity and time stamp change), trusts
// the record or the size instead of the bytes, or misses a damaged one: a flipped byte in a large
// and in a small file, a truncated file, a missing file and a folder standing in a file's place
// are put back, and nothing else is touched.
TEST_F(InstallRunTest, ReinstallPutsBackExactlyTheDamagedFiles) {
  const Files files = {{"QORA.exe", content("exe", 700000)},      {"big/flipped.bin", content("flip", 600000)},
                       {"big/intact.bin", content("intact", 500000)}, {"small/flipped.txt", content("sflip", 4000)},
                       {"small/truncated.txt", content("trunc", 4000)}, {"small/missing.txt", content("miss", 10)},
                       {"small/folder.txt", content("fold", 20)},      {"small/intact.txt", content("ok", 3000)}};
  ASSERT_TRUE(install(pack(files)).has_value());
  const auto flip = [&](const char* name, std::size_t at) {
    std::string bytes = read_file(dir() / path_from_utf8(name));
    bytes[at] ^= 0x01;
    write_file(dir() / path_from_utf8(name), bytes);
  };
  flip("big/flipped.bin", 599999);
  flip("small/flipped.txt", 0);
  write_file(dir() / L"small" / L"truncated.txt", content("trunc", 3999));
  fs::remove(dir() / L"small" / L"missing.txt");
  fs::remove(dir() / L"small" / L"folder.txt");
  write_file(dir() / L"small" / L"folder.txt" / L"inside.txt", "in the way");
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> before;
  for (const char* intact : {"QORA.exe", "big/intact.bin", "small/intact.txt"}) {
    before[intact] = identity_and_time(dir() / path_from_utf8(intact));
  }
  ::Sleep(20);  // a rewritten file would get a later time stamp

  ASSERT_TRUE(install(pack(files)).has_value());
  auto after = folder_files(dir());
  after.erase("install.json");
  EXPECT_EQ(after, expected_files(files));
  for (const auto& [name, identity] : before) {
    EXPECT_EQ(identity_and_time(dir() / path_from_utf8(name)), identity) << name << " was touched";
  }
}

// Catches a file counted as intact although it is reached through a folder link: the run would
// leave it and record a copy that lives outside the folder. Either the link is replaced by a real
// folder holding the file, or (where the link cannot be moved as itself) the run refuses.
TEST_F(InstallRunTest, IdenticalFileBehindAFolderLinkIsNotTakenAsInstalled) {
  const Files files = {{"QORA.exe", content("exe", 300000)}, {"extension/manifest.json", content("m", 2000)}};
  const fs::path work = scratch_.path() / L"Work" / L"ext";
  write_file(work / L"manifest.json", files[1].second);
  ASSERT_TRUE(install(pack({files[0]})).has_value());
  const fs::path link = dir() / L"extension";
  if (!make_directory_link(link, work)) GTEST_SKIP() << "no folder link can be made here";
  const auto result = install(pack(files));
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  if (result.has_value()) {
    EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT));
    EXPECT_EQ(read_file(link / L"manifest.json"), files[1].second);
  } else {
    EXPECT_NE(result.error().find("a link stands there"), std::string::npos) << result.error();
    remove_directory_link(link);
  }
  EXPECT_EQ(read_file(work / L"manifest.json"), files[1].second);
}

// Catches a file in use being overwritten or the run giving up without the retries, and a failed
// run that does not put every earlier file back byte for byte.
TEST_F(InstallRunTest, FileInUseFailsAfterItsRetriesAndRestoresEverything) {
  ASSERT_TRUE(install(pack(v1)).has_value());
  const auto before = folder_files(dir());
  // Another program has a.txt open without delete sharing.
  const fs::path driver = fs::path(QORA_TEST_PROGRAMS) / L"qora-install-driver.exe";
  std::wstring command = L"\"" + driver.wstring() + L"\" hold \"" + (dir() / L"a.txt").wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(::CreateProcessW(driver.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
  ProcessHandle holder(info.hProcess);
  ThreadHandle holder_thread(info.hThread);
  const auto held = [&] {
    FileHandle probe(::CreateFileW((dir() / L"a.txt").c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, 0, nullptr));
    return !probe;
  };
  for (int i = 0; i < 200 && !held(); ++i) ::Sleep(25);
  ASSERT_TRUE(held());
  no_sleep_.sleeps = 0;
  auto result = install(pack(v2));
  ::TerminateProcess(holder.get(), 0);
  ::WaitForSingleObject(holder.get(), 10000);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("a.txt is in use: ")) << result.error();
  EXPECT_TRUE(result.error().ends_with("(os error 32)")) << result.error();
  EXPECT_EQ(no_sleep_.sleeps, 24);
  auto after = folder_files(dir());
  EXPECT_EQ(after, before);  // also: no .qora-new or .qora-old left
}

// Catches events out of order, more than one files event per 60 ms, a first chunk not reported,
// an event for an empty file, and a closing event that is not total of total with no name.
TEST_F(InstallRunTest, ProgressEventsArePacedAndComplete) {
  const Files files = {{"empty-first.dat", ""}, {"big.bin", content("big", 262144 * 4)}, {"small.txt", "abc"}};
  auto now = std::chrono::steady_clock::time_point{};
  InstallSeams seams;
  seams.now = [&] {
    now += std::chrono::milliseconds(25);
    return now;
  };
  std::vector<ProgressEvent> events;
  ASSERT_TRUE(install(pack(files), &events, seams).has_value());
  const std::uint64_t total = 262144 * 4 + 3;
  const std::vector<ProgressEvent> expected = {
      StageEvent{SetupStage::Preparing},
      StageEvent{SetupStage::Copying},
      FilesEvent{262144, total, "big.bin"},      // first chunk always reported (t = 25)
      FilesEvent{262144 * 4, total, "big.bin"},  // t = 100: 75 ms since the last event
      FilesEvent{total, total, ""},
      StageEvent{SetupStage::Registering},
      StageEvent{SetupStage::Shortcuts},
      StageEvent{SetupStage::Finishing},
  };
  EXPECT_EQ(events, expected);
}

// Catches an empty payload failing or writing its list other than as [].
TEST_F(InstallRunTest, EmptyPayloadInstallsAnEmptyRecord) {
  std::vector<ProgressEvent> events;
  ASSERT_TRUE(install(pack({}), &events).has_value());
  EXPECT_EQ(read_file(dir() / L"install.json"), "{\n  \"version\": \"9.1.0\",\n  \"files\": []\n}");
  EXPECT_EQ(std::count(events.begin(), events.end(), ProgressEvent{FilesEvent{0, 0, ""}}), 1);
}

// Catches a damaged payload touching the folder's files, and its message lacking the reader's text.
TEST_F(InstallRunTest, DamagedPayloadChangesNoFile) {
  ASSERT_TRUE(install(pack(v1)).has_value());
  const auto before = folder_files(dir());
  auto blob = pack(v2);
  blob[blob.size() / 2] ^= 0xFF;
  auto result = install(blob);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("The setup file is damaged: ")) << result.error();
  EXPECT_EQ(folder_files(dir()), before);
}

// Catches a record that cannot be written failing the run with the system's text alone, which
// does not say what could not be written.
TEST_F(InstallRunTest, RecordThatCannotBeWrittenFailsNamingIt) {
  write_file(dir() / L"install.json" / L"inside.txt", "a folder holds the record's name");
  auto result = install(pack(v1));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with(path_to_utf8(dir() / L"install.json") + " could not be written: "))
      << result.error();
  EXPECT_FALSE(fs::exists(dir() / L"install.json.qora-new"));
}

// Catches a record written ahead with a list that the run did not end with: the legacy file
// appears or goes while the files are copied, and the record follows what the run did with it.
TEST_F(InstallRunTest, RecordListsTheLegacyNameAsTheRunEnds) {
  const fs::path legacy = dir() / L"Velmora.exe";
  for (const bool there_at_start : {false, true}) {
    fs::remove_all(dir());
    if (there_at_start) write_file(legacy, "an old build");
    InstallSeams seams;
    seams.on_point = [&](PlacementPoint point, const fs::path& target) {
      if (point != PlacementPoint::Placed || target.filename() != L"a.txt") return;
      if (there_at_start) {
        fs::remove(legacy);
      } else {
        write_file(legacy, "an old build");
      }
    };
    ASSERT_TRUE(install(pack(v2), nullptr, seams).has_value());
    const auto record = read_install_record(dir());
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->files.back() == "Velmora.exe", !there_at_start) << there_at_start;
    EXPECT_EQ(fs::exists(legacy), !there_at_start);
    EXPECT_FALSE(fs::exists(dir() / L"install.json.qora-new"));
  }
}

// Catches a payload file named like the record (in any case) failing to be placed, its temporary
// name held by the record written ahead, instead of installing as before with the record last.
TEST_F(InstallRunTest, PayloadFileNamedLikeTheRecordStillInstalls) {
  for (const char* name : {"install.json", "Install.JSON"}) {
    fs::remove_all(dir());
    auto result = install(pack({{name, "not a record"}, {"QORA.exe", "exe"}}));
    ASSERT_TRUE(result.has_value()) << name << ": " << result.error();
    EXPECT_EQ(read_install_record(dir())->files, (std::vector<std::string>{name, "QORA.exe"})) << name;
  }
}

// Catches a failed first install that leaves its folder behind: the record written ahead stood in
// it when the rollback removed the folders it had made.
TEST_F(InstallRunTest, FailedFirstInstallLeavesNoFolder) {
  InstallSeams seams;
  int placed = 0;
  seams.on_point = [&](PlacementPoint point, const fs::path&) {
    if (point == PlacementPoint::Placed && ++placed == 2) throw std::runtime_error("boom");
  };
  auto result = install(pack(v2), nullptr, seams);
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(fs::exists(dir().parent_path())) << "the folders made by the run stay";
}

// Catches a hostile previous record reaching outside the folder (parent components, drive
// letters, absolute and network paths): only files inside the folder may ever be deleted.
TEST_F(InstallRunTest, HostileRecordTouchesNothingOutside) {
  write_file(scratch_.path() / L"outside.txt", "keep me");
  write_file(scratch_.path() / L"Apps" / L"sibling.txt", "keep me too");
  const std::string outside = path_to_utf8(scratch_.path() / L"outside.txt");
  nlohmann::ordered_json record = {{"version", "1"},
                                   {"files", {"../../outside.txt", "..\\sibling.txt", outside, "C:outside.txt",
                                              "\\\\server\\share\\x", "/outside.txt", "a.txt"}}};
  write_file(dir() / L"install.json", record.dump());
  ASSERT_TRUE(install(pack(v2)).has_value());
  EXPECT_EQ(read_file(scratch_.path() / L"outside.txt"), "keep me");
  EXPECT_EQ(read_file(scratch_.path() / L"Apps" / L"sibling.txt"), "keep me too");
}

// Catches a previous record path with a control character counting as stale: Windows cuts
// "QORA.exe" + U+0000 + "x" at the U+0000, so deleting it deleted the program just installed while
// the run still reported success.
TEST_F(InstallRunTest, RecordPathWithAControlCharacterDeletesNothing) {
  ASSERT_TRUE(install(pack(v2)).has_value());
  write_file(dir() / L"install.json", R"({"version":"1","files":["QORA.exe\u0000x","a.txt\u001f","QORA.exe"]})");
  ASSERT_TRUE(install(pack(v2)).has_value());
  EXPECT_EQ(read_file(dir() / L"QORA.exe"), v2[0].second);
  EXPECT_EQ(read_file(dir() / L"a.txt"), v2[2].second);
}

// Catches a payload that lists one file twice (in any spelling Windows resolves to one file)
// being installed: the second placement would replace the first one's backup, the only copy of
// the earlier file, so a later rollback would lose it. Nothing may change.
TEST_F(InstallRunTest, PayloadListingAFileTwiceChangesNoFile) {
  ASSERT_TRUE(install(pack(v1)).has_value());
  const auto before = folder_files(dir());
  for (const Files& twice : {Files{{"a.txt", "one"}, {"a.txt", "two"}}, Files{{"a.txt", "one"}, {"A.TXT.", "two"}},
                             Files{{"sub/b.bin", "one"}, {"SUB\\b.bin", "two"}}}) {
    auto result = install(pack(twice));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("The setup file is damaged: ")) << result.error();
    EXPECT_EQ(folder_files(dir()), before);
  }
}

// Catches files placed through a folder link inside the install folder: the new manifest.json was
// written into a developer's working copy that "extension" led to, the user's own file moved aside
// and deleted by the commit. The link is set aside like a file in the way and a real folder made;
// a failed run puts the link back. Nothing outside the folder is written, moved or deleted.
TEST_F(InstallRunTest, FolderLinkInAPayloadFoldersPlaceIsNeverWrittenThrough) {
  const fs::path work = scratch_.path() / L"Work" / L"my-extension";
  write_file(work / L"manifest.json", "the user's own");
  write_file(dir() / L"QORA.exe", "old exe");
  const fs::path link = dir() / L"extension";
  if (!make_directory_link(link, work)) GTEST_SKIP() << "no folder link can be made here";
  ASSERT_TRUE(fs::exists(link / L"manifest.json"));  // the link leads out for real
  const auto is_link = [](const fs::path& p) {
    const DWORD attributes = ::GetFileAttributesW(p.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  };
  const Files payload = {{"extension/manifest.json", "new manifest"},
                         {"extension/icons/a.png", "icon"},
                         {"QORA.exe", "new exe"}};
  const std::map<std::string, std::string> work_before = folder_files(work);
  // Wine opens what a Linux link leads to, never the link itself, so the link cannot be moved
  // aside as itself there: the run refuses with this message and changes nothing.
  const std::string refused = "The folder " + path_to_utf8(link) +
                              " could not be created: a link stands there that cannot be moved aside without moving "
                              "what it leads to";

  {
    // QORA.exe is held without delete sharing: the run fails after the extension is placed.
    FileHandle held(::CreateFileW((dir() / L"QORA.exe").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    auto failed = install(pack(payload));
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with("QORA.exe is in use: ") || failed.error() == refused) << failed.error();
  }
  EXPECT_TRUE(is_link(link));
  EXPECT_FALSE(fs::exists(dir() / L"extension.qora-old"));
  EXPECT_EQ(folder_files(work), work_before);

  auto result = install(pack(payload));
  EXPECT_EQ(folder_files(work), work_before);
  if (!result.has_value()) {
    EXPECT_EQ(result.error(), refused);
    EXPECT_TRUE(is_link(link));
    EXPECT_EQ(read_file(dir() / L"QORA.exe"), "old exe");
    remove_directory_link(link);
    return;
  }
  EXPECT_FALSE(is_link(link));
  EXPECT_EQ(read_file(link / L"manifest.json"), "new manifest");
  EXPECT_EQ(read_file(link / L"icons" / L"a.png"), "icon");
  EXPECT_FALSE(fs::exists(dir() / L"extension.qora-old"));  // the set-aside link went as a link
}

// Catches a folder that cannot be made reported by the system's text alone, and the folders of a
// failed run left behind: they go on rollback once empty; what stood in the folder stays.
TEST_F(InstallRunTest, FolderThatCannotBeMadeIsNamedAndMadeFoldersGo) {
  write_file(dir() / L"bad", "a file in the way, held open");
  {
    FileHandle held(::CreateFileW((dir() / L"bad").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                  nullptr));
    ASSERT_TRUE(held);
    auto result = install(pack({{"new/deep/a.txt", "a"}, {"bad/b.txt", "b"}}));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("The folder " + path_to_utf8(dir() / L"bad") + " could not be created: "))
        << result.error();
    EXPECT_TRUE(result.error().ends_with("(os error 32)")) << result.error();
  }
  EXPECT_FALSE(fs::exists(dir() / L"new"));
  EXPECT_EQ(read_file(dir() / L"bad"), "a file in the way, held open");

  // A run that fails later (a damaged payload) into a new folder removes the folder and its made
  // parent again.
  fs::remove_all(scratch_.path() / L"Apps");
  auto blob = pack(v2);
  blob[blob.size() / 2] ^= 0xFF;
  ASSERT_FALSE(install(blob).has_value());
  EXPECT_FALSE(fs::exists(scratch_.path() / L"Apps"));
}

// Catches an install folder past 260 characters failing: every file operation of the run goes
// through extended-length paths. (Wine does not enforce the limit; Windows does for ordinary paths
// unless the machine allows long paths.)
TEST_F(InstallRunTest, InstallsAndUpdatesPastTheOldPathLimit) {
  fs::path folder = scratch_.path();
  for (int i = 0; i < 3; ++i) folder /= std::wstring(90, static_cast<wchar_t>(L'k' + i));
  folder /= L"QORA";
  ASSERT_GT(folder.native().size() + std::string_view("sub/b.bin.qora-old").size(), 300u);
  InstallSeams seams;
  seams.sleep = no_sleep_.sleep();
  const auto run = [&](const std::vector<std::uint8_t>& blob) {
    return run_install(blob, make_install_request(folder, false, {0, 0, 0}), [](ProgressEvent) {}, seams);
  };
  ASSERT_TRUE(run(pack(v1)).has_value());
  auto result = run(pack(v2, "9.2.0"));
  ASSERT_TRUE(result.has_value()) << result.error();
  // Read back in extended form: the test's own file layer would stop at the old limit on Windows.
  const fs::path files = extended_path(folder);
  for (const auto& [name, bytes] : expected_files(v2)) EXPECT_EQ(read_file(files / path_from_utf8(name)), bytes) << name;
  for (const wchar_t* gone : {L"old", L"QORA.exe.qora-old", L"sub\\b.bin.qora-old", L"a.txt.qora-new"}) {
    EXPECT_EQ(::GetFileAttributesW((files / gone).c_str()), INVALID_FILE_ATTRIBUTES) << fs::path(gone).string();
  }
  EXPECT_EQ(read_install_record(files)->version, "9.2.0");
}

// Catches the run writing while a program runs from the folder (one the caller did not close),
// and a wrong message for it.
TEST_F(InstallRunTest, RunningCopyInTheFolderStopsTheRun) {
  ASSERT_TRUE(install(pack(v1)).has_value());
  StandIn app(dir() / L"old" / L"helper.exe", L"--no-window");
  const auto before = folder_files(dir());
  auto result = install(pack(v2));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "QORA is still running. Close it and try again.");
  EXPECT_EQ(folder_files(dir()), before);
  app.end(0);
}

// Catches the uninstall entry missing or carrying a size not rounded up to whole KiB.
TEST_F(InstallRunTest, RegistersTheUninstallEntryWithTheSize) {
  ASSERT_TRUE(install(pack({{"QORA.exe", std::string(5000, 'x')}})).has_value());
  auto key = open_user_key("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmora", KEY_READ);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(read_dword_value(key->get(), "EstimatedSize"), 5u);
  const struct {
    std::uint64_t bytes;
    std::uint32_t kib;
  } sizes[] = {{0, 0}, {4096, 4}, {4097, 5}, {5000, 5}, {4294967295ull * 1024, 4294967295u}, {~0ull, 4294967295u}};
  for (const auto& s : sizes) EXPECT_EQ(estimated_size_kib(s.bytes), s.kib) << s.bytes;
}

// Opens the file for reading without delete sharing, as a virus scanner does with a file it has
// just seen written: it can then be neither renamed nor replaced nor deleted.
FileHandle hold_like_a_scanner(const fs::path& file) {
  return FileHandle(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
}

// A run of `payload` that fails on a.txt, held open by another program, while a scanner takes hold
// of the file named `held` as soon as it is placed (so the rollback cannot undo it). Both handles
// are returned still open; the sleeps are counted from zero.
struct HeldRun {
  Result<InstallSuccess> result;
  FileHandle in_use;
  FileHandle scanner;
};

HeldRun InstallRunTest::run_failing_on_a_txt_holding(const std::vector<std::uint8_t>& payload, const wchar_t* held,
                                                     std::size_t threads) {
  HeldRun run;
  run.in_use = hold_like_a_scanner(dir() / L"a.txt");
  EXPECT_TRUE(run.in_use);
  InstallSeams seams;
  if (threads != 0) seams.placement_threads = threads;
  seams.on_point = [&](PlacementPoint point, const fs::path& target) {
    if (point == PlacementPoint::Placed && target.filename() == held) run.scanner = hold_like_a_scanner(target);
  };
  no_sleep_.sleeps = 0;
  run.result = install(payload, nullptr, seams);
  return run;
}

// Catches a rollback that gives up after one try, and a backup that it could not put back being
// lost: a scanner holds the freshly placed sub/b.bin while a later file fails, so its earlier
// version cannot be put back. That backup must stay, the message must say so, and the next run
// must put it back before its sweep (which deletes a backup whose file exists), even a run that
// then fails on a damaged payload: otherwise the folder is left with a mix of versions.
TEST_F(InstallRunTest, BackupThatCannotBePutBackIsKeptForTheNextRun) {
  ASSERT_TRUE(install(pack(v1)).has_value());
  const auto before = folder_files(dir());
  auto [result, in_use, scanner] = run_failing_on_a_txt_holding(pack(v2), L"b.bin", 0);
  ASSERT_TRUE(scanner);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("a.txt is in use: ")) << result.error();
  EXPECT_TRUE(result.error().ends_with(
      "(os error 32). These files could not be put back: sub\\b.bin. Their earlier versions stay beside them, with "
      "\".qora-old\" added to the name, and the next run of setup puts them back."))
      << result.error();
  EXPECT_EQ(no_sleep_.sleeps, 24 + 24) << "the placing rename's waits, then as many for the rollback's";
  EXPECT_EQ(read_file(dir() / L"QORA.exe"), v1[0].second) << "the other files are put back";
  EXPECT_EQ(read_file(dir() / L"sub" / L"b.bin.qora-old"), v1[1].second);
  EXPECT_EQ(read_file(dir() / L"install-backups.json"), "{\n  \"backups\": [\n    \"sub\\\\b.bin\"\n  ]\n}");
  scanner.reset();
  in_use.reset();

  expect_damaged_run_settles_the_list(pack(v2), before, "the earlier version whole again, the list gone");
}

// Every entry below the folder, files and folders, relative with backslashes: what a run leaves
// behind shows here even when it holds no file (an empty set-aside folder).
std::set<std::string> entries_below(const fs::path& folder) {
  std::set<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    out.insert(path_to_utf8(fs::relative(entry.path(), folder)));
  }
  return out;
}

// Each file of `folder_files` by its size and a hash of its bytes: a difference shows in a few
// lines, not as the bytes of every file.
std::map<std::string, std::string> digests(const std::map<std::string, std::string>& files) {
  std::map<std::string, std::string> out;
  for (const auto& [name, bytes] : files) {
    out[name] = std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>()(bytes));
  }
  return out;
}

// The entries that installing `files` leaves: the files, their folders and the record.
std::set<std::string> installed_entries(const Files& files) {
  std::set<std::string> out = {"install.json"};
  for (const auto& [name, bytes] : expected_files(files)) {
    for (std::size_t slash = name.find('\\'); slash != std::string::npos; slash = name.find('\\', slash + 1)) {
      out.insert(name.substr(0, slash));
    }
    out.insert(name);
  }
  return out;
}

// Catches an update in which a folder becomes a file, or a file a folder. The folder that a file
// replaced was set aside, the commit tried to delete it as a file and left "plugins.qora-old"
// for good, and every later update of "plugins" then failed with "plugins is in use"; a failed
// run could not put a set-aside folder back over the file it had placed. Each version must end
// as exactly its files, each failed update (a later file held without delete sharing once the
// type change is done) must give back the previous version exactly, and the uninstall must
// leave nothing.
TEST_F(InstallRunTest, FolderThatBecomesAFileAndAFolderAgain) {
  const Files versions[] = {
      {{"QORA.exe", content("exe1", 300000)},
       {"plugins/a.dll", content("a1", 5000)},
       {"plugins/sub/c.dll", content("c1", 300000)},
       {"z.txt", content("z1", 100)}},
      {{"QORA.exe", content("exe2", 300000)}, {"plugins", content("p2", 400000)}, {"z.txt", content("z2", 100)}},
      {{"QORA.exe", content("exe3", 300000)}, {"plugins/b.dll", content("b3", 6000)}, {"z.txt", content("z3", 100)}},
  };
  // What each update places once the type change is done: then z.txt is held.
  const wchar_t* const changed[] = {nullptr, L"plugins", L"b.dll"};
  ASSERT_TRUE(install(pack(versions[0])).has_value());
  for (std::size_t v = 1; v < std::size(versions); ++v) {
    SCOPED_TRACE("version " + std::to_string(v + 1));
    const auto before = digests(folder_files(dir()));
    const auto before_entries = entries_below(dir());
    FileHandle scanner;
    InstallSeams seams;
    seams.placement_threads = 1;  // in manifest order: z.txt comes after the type change
    seams.on_point = [&](PlacementPoint point, const fs::path& target) {
      if (point == PlacementPoint::Placed && target.filename() == changed[v]) {
        scanner = hold_like_a_scanner(dir() / L"z.txt");
      }
    };
    auto failed = install(pack(versions[v], "9." + std::to_string(v + 1)), nullptr, seams);
    ASSERT_TRUE(scanner) << "the type change was never placed: " << (failed ? "the run succeeded" : failed.error());
    scanner.reset();
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with("z.txt is in use: ")) << failed.error();
    EXPECT_EQ(failed.error().find("could not be put back"), std::string::npos) << failed.error();
    EXPECT_EQ(digests(folder_files(dir())), before);
    EXPECT_EQ(entries_below(dir()), before_entries);

    auto result = install(pack(versions[v], "9." + std::to_string(v + 1)));
    ASSERT_TRUE(result.has_value()) << result.error();
    auto after = folder_files(dir());
    after.erase("install.json");
    EXPECT_EQ(digests(after), digests(expected_files(versions[v])));
    EXPECT_EQ(entries_below(dir()), installed_entries(versions[v]));
  }

  UninstallSeams uninstall_seams;
  uninstall_seams.sleep = no_sleep_.sleep();
  uninstall_seams.running_executable = [] { return fs::path(L"C:\\elsewhere\\uninstall.exe"); };
  auto outcome = run_uninstall(dir(), false, [](ProgressEvent) {}, uninstall_seams);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_TRUE(outcome->leftover_paths.empty());
  EXPECT_FALSE(fs::exists(dir())) << "left: " << entries_below(dir()).size() << " entries";
}

// Catches a payload file where the user's data folder stands making the run set that folder
// aside and delete it whole at the commit: the run refuses and changes nothing.
TEST_F(InstallRunTest, FileInThePlaceOfTheDataFolderIsRefused) {
  ASSERT_TRUE(install(pack(v1)).has_value());
  write_file(dir() / L"data" / L"settings.json", "the user's");
  const auto before = digests(folder_files(dir()));
  auto result = install(pack({{"QORA.exe", "new"}, {"data", "a file"}}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "data cannot take the place of the folder of that name: it holds the user's data.");
  EXPECT_EQ(digests(folder_files(dir())), before);
}

// Catches a next run that sweeps a kept backup away while its file is still held, or goes on while
// a kept new file it must delete is held: it must stop, naming the files, and change nothing; the
// backup, the new file and the list of both stay for a later run. A listed path outside the
// folder is never touched.
TEST_F(InstallRunTest, KeptBackupThatStillCannotBePutBackStopsTheNextRun) {
  ASSERT_TRUE(install(pack(v1)).has_value());
  write_file(dir() / L"a.txt.qora-old", "the earlier a.txt");
  write_file(dir() / L"left.txt", "a new file left by a failed run");
  write_file(dir().parent_path() / L"outside.txt", "not the setup's");
  write_file(dir() / L"install-backups.json", R"({"backups": ["a.txt", "../outside.txt", "gone.txt"],
                                                  "placed": ["left.txt", "../outside.txt", "gone/too.txt"]})");
  FileHandle scanner = hold_like_a_scanner(dir() / L"a.txt");
  ASSERT_TRUE(scanner);
  FileHandle other_scanner = hold_like_a_scanner(dir() / L"left.txt");
  ASSERT_TRUE(other_scanner);
  const auto before = folder_files(dir());
  auto result = install(pack(v2));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Setup could not put back the earlier versions of a.txt that an unfinished "
                                         "run kept with \".qora-old\" added to the name: "))
      << result.error();
  EXPECT_NE(result.error().find(". Setup could not delete left.txt, new files that an unfinished run could not remove: "),
            std::string::npos)
      << result.error();
  // Wine reports the held file as access denied (5), Windows as a sharing violation (32).
  EXPECT_TRUE(result.error().ends_with(". Close the program that uses them and try again.")) << result.error();
  EXPECT_NE(result.error().find(" (os error "), std::string::npos)
      << result.error();
  scanner.reset();
  other_scanner.reset();
  auto after = folder_files(dir());
  EXPECT_EQ(after["install-backups.json"],
            "{\n  \"backups\": [\n    \"a.txt\"\n  ],\n  \"placed\": [\n    \"left.txt\"\n  ]\n}");
  after["install-backups.json"] = before.at("install-backups.json");
  EXPECT_EQ(after, before);
  ASSERT_TRUE(install(pack(v2)).has_value());
  EXPECT_FALSE(fs::exists(dir() / L"install-backups.json"));
  EXPECT_FALSE(fs::exists(dir() / L"a.txt.qora-old"));
  EXPECT_FALSE(fs::exists(dir() / L"left.txt"));
  EXPECT_EQ(read_file(dir().parent_path() / L"outside.txt"), "not the setup's");
}

// Catches a new file that the rollback could not delete being left without a word: a scanner
// holds new/fresh.txt, just placed in a folder the run made, while a later file fails. The
// message must name it, the list must keep it under "placed", and the next run must delete it
// (and the folder it emptied) before anything else, even a run that then fails on a damaged
// payload: otherwise the "rolled back" folder keeps a file of the new version for good.
TEST_F(InstallRunTest, NewFileThatCannotBeDeletedIsNamedAndDeletedByTheNextRun) {
  ASSERT_TRUE(install(pack(v1)).has_value());
  const auto before = folder_files(dir());
  // One worker: new/fresh.txt is placed before a.txt fails.
  auto [result, in_use, scanner] =
      run_failing_on_a_txt_holding(pack({{"new/fresh.txt", "of the new version"}, {"a.txt", "a2"}}), L"fresh.txt", 1);
  ASSERT_TRUE(scanner);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("a.txt is in use: ")) << result.error();
  EXPECT_TRUE(result.error().ends_with(
      ". These new files could not be removed: new\\fresh.txt. The next run of setup deletes them."))
      << result.error();
  EXPECT_EQ(no_sleep_.sleeps, 24 + 24) << "the placing rename's waits, then as many for the rollback's deletion";
  EXPECT_EQ(read_file(dir() / L"install-backups.json"),
            "{\n  \"backups\": [],\n  \"placed\": [\n    \"new\\\\fresh.txt\"\n  ]\n}");
  scanner.reset();
  in_use.reset();

  expect_damaged_run_settles_the_list(pack(v2), before, "the new file and the list gone");
  EXPECT_FALSE(fs::exists(dir() / L"new"));
}

// Catches the next run putting kept backups back, or deleting kept new files, through a link: the
// folder sub was replaced by a link to a folder outside between the runs, and the rename went out
// there. The run must stop with a message naming the link, change nothing outside, and keep the
// list for a run after the folder is set right.
TEST_F(InstallRunTest, KeptFilesBehindALinkAreLeftAndStopTheNextRun) {
  ASSERT_TRUE(install(pack(v1)).has_value());
  const fs::path outside = scratch_.path() / L"Elsewhere";
  write_file(outside / L"b.bin", "someone else's b.bin");
  write_file(outside / L"b.bin.qora-old", "someone else's backup");
  write_file(outside / L"fresh.txt", "someone else's fresh.txt");
  const std::string list = "{\n  \"backups\": [\n    \"sub\\\\b.bin\"\n  ],\n  \"placed\": [\n    \"sub\\\\fresh.txt\"\n  ]\n}";
  write_file(dir() / L"install-backups.json", list);
  fs::rename(dir() / L"sub", scratch_.path() / L"sub-moved");
  if (!make_directory_link(dir() / L"sub", outside)) GTEST_SKIP() << "no folder link can be made here";
  ASSERT_TRUE(fs::exists(dir() / L"sub" / L"fresh.txt"));  // the link leads out for real
  const auto outside_before = folder_files(outside);

  auto result = install(pack(v2));
  const auto outside_after = folder_files(outside);
  const bool list_kept = read_file(dir() / L"install-backups.json") == list;
  remove_directory_link(dir() / L"sub");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "Setup did not set right sub\\fresh.txt, sub\\b.bin, left by an unfinished run: the folder sub on their way is "
            "now a link to another place, and setup does not follow links inside its folder. Put the folder back in "
            "its place and try again.");
  EXPECT_EQ(outside_after, outside_before);
  EXPECT_TRUE(list_kept);
}

// Catches an exception inside the run escaping it (the process then ended with the C runtime's
// code 3, which callers read as "another setup is running", with the update half placed): it is
// a failure of the run, every placed file is put back and no temporary file stays.
TEST_F(InstallRunTest, ExceptionInsideTheRunRollsBackAndFails) {
  ASSERT_TRUE(install(pack(v1)).has_value());
  const auto before = folder_files(dir());
  const struct {
    PlacementPoint point;
    std::function<void()> fault;
    std::string message;
  } cases[] = {
      {PlacementPoint::Placed, [] { throw std::bad_alloc(); }, "Setup ran out of memory."},
      {PlacementPoint::ChunkWritten, [] { throw std::runtime_error("boom"); },
       "Setup stopped on an unexpected error: boom."},
      {PlacementPoint::MovedAside, [] { throw 7; }, "Setup stopped on an unexpected error."},
  };
  for (const auto& c : cases) {
    int seen = 0;
    InstallSeams seams;
    seams.on_point = [&](PlacementPoint point, const fs::path&) {
      if (point == c.point && ++seen == 2) c.fault();
    };
    Result<InstallSuccess> result;
    EXPECT_NO_THROW(result = install(pack(v2), nullptr, seams));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.message);
    EXPECT_EQ(folder_files(dir()), before) << c.message;
  }
}

// An exception whose text, read by the run's last line of defence, marks the moment the failure
// reached it.
struct MarkedFailure : std::exception {
  std::atomic<bool>* reached;
  explicit MarkedFailure(std::atomic<bool>* r) : reached(r) {}
  const char* what() const noexcept override {
    *reached = true;
    return "the progress sink failed";
  }
};

// Catches workers that outlive the copying when the run's own thread throws while they hold files:
// they went on using the progress counter and the manifest's names from a frame already gone,
// during the rollback. They must be stopped before the failure leaves the copying, and the
// rollback must still be complete.
TEST_F(InstallRunTest, ExceptionOnTheRunsThreadStopsTheWorkersBeforeTheRollback) {
  Files old_files, new_files;
  for (int i = 0; i < 60; ++i) {
    old_files.emplace_back("f" + std::to_string(i) + ".txt", content("old" + std::to_string(i), 3000));
    new_files.emplace_back("f" + std::to_string(i) + ".txt", content("new" + std::to_string(i), 3000));
  }
  // The run's thread writes this one itself, while the workers still place the small files.
  old_files.emplace_back("big.bin", content("big1", 262144 * 4));
  new_files.emplace_back("big.bin", content("big2", 262144 * 4));
  ASSERT_TRUE(install(pack(old_files)).has_value());
  const auto before = folder_files(dir());
  std::atomic<bool> reached = false;
  std::atomic<int> late_points = 0;
  auto now = std::chrono::steady_clock::time_point{};
  InstallSeams seams;
  seams.sleep = no_sleep_.sleep();
  seams.now = [&] { return now += std::chrono::milliseconds(100); };  // every report is an event
  seams.on_point = [&](PlacementPoint point, const fs::path&) {
    if (reached) ++late_points;
    if (point == PlacementPoint::TemporaryWritten) ::Sleep(15);  // the workers are busy when it throws
  };
  const ProgressSink sink = [&](ProgressEvent event) {
    const auto* files = std::get_if<FilesEvent>(&event);
    if (files && files->file == "big.bin") throw MarkedFailure(&reached);
  };
  Result<InstallSuccess> result;
  EXPECT_NO_THROW(result = run_install(pack(new_files), make_install_request(dir(), false, {0, 0, 0}), sink, seams));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Setup stopped on an unexpected error: the progress sink failed.");
  EXPECT_EQ(late_points, 0) << "a worker went on after the failure had left the copying";
  EXPECT_EQ(folder_files(dir()), before);
}

// Catches a run that goes on decoding and writing a large file after a worker has failed (the
// failure then waits for the whole file), and a failed worker's error that is not the run's.
TEST_F(InstallRunTest, WorkerFailureStopsTheLargeFileWithinAChunk) {
  const Files old_files = {{"a.txt", "old a"}, {"big.bin", content("big1", 262144 * 40)}};
  const Files new_files = {{"a.txt", "new a"}, {"big.bin", content("big2", 262144 * 40)}};
  ASSERT_TRUE(install(pack(old_files)).has_value());
  const auto before = folder_files(dir());
  FileHandle in_use = hold_like_a_scanner(dir() / L"a.txt");  // the worker fails on it
  ASSERT_TRUE(in_use);
  auto now = std::chrono::steady_clock::time_point{};
  InstallSeams seams;
  seams.sleep = no_sleep_.sleep();
  seams.now = [&] { return now += std::chrono::milliseconds(100); };  // every chunk is reported
  std::atomic<int> big_chunks = 0;
  seams.on_point = [&](PlacementPoint point, const fs::path& target) {
    if (point == PlacementPoint::ChunkWritten && target.filename() == L"big.bin") ++big_chunks;
  };
  no_sleep_.sleeps = 0;
  const ProgressSink sink = [&](ProgressEvent event) {
    const auto* files = std::get_if<FilesEvent>(&event);
    if (!files || files->file != "big.bin" || big_chunks != 1) return;
    // The first chunk is written: wait until the worker has given up on a.txt.
    for (int i = 0; i < 400 && no_sleep_.sleeps < 24; ++i) ::Sleep(10);
    ::Sleep(200);
  };
  auto result = run_install(pack(new_files), make_install_request(dir(), false, {0, 0, 0}), sink, seams);
  in_use.reset();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("a.txt is in use: ")) << result.error();
  EXPECT_LE(big_chunks, 2) << "chunks written after the failure";
  EXPECT_EQ(folder_files(dir()), before);
}

// Catches a rename that waits out all its attempts on an error that no wait can mend.
TEST_F(InstallRunTest, RenameDoesNotRetryAnErrorThatCannotPass) {
  write_file(dir() / L"a.txt", "a");
  no_sleep_.sleeps = 0;
  auto renamed = rename_with_retry(dir() / L"a.txt", dir() / L"a?b.txt", no_sleep_.sleep());
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(no_sleep_.sleeps, 0) << renamed.error().text;
  EXPECT_EQ(read_file(dir() / L"a.txt"), "a");
}

// Catches a run that starts copying without the room for it (it then failed on the full disk
// with the file it could not write), a need not rounded up to whole clusters or without the
// legacy copy and the record, and a refusal that makes the folder or touches a file.
TEST_F(InstallRunTest, NotEnoughFreeSpaceStopsBeforeAnyChange) {
  // v2 in 4 KiB clusters: 311296 + 700416 + 4096 + 0 + 4096, and 4096 for the record.
  const std::uint64_t needed = 1024000;
  std::uint64_t free_bytes = needed - 1;
  fs::path asked;
  InstallSeams seams;
  seams.volume_space = [&](const fs::path& folder) {
    asked = folder;
    return VolumeSpace{free_bytes, 4096};
  };
  auto refused = install(pack(v2), nullptr, seams);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "There is not enough free space for QORA in " + path_to_utf8(dir()) +
                                 ": it needs 1000 KB (1024000 bytes), and 1000 KB (1023999 bytes) is free. Free some "
                                 "space or choose another folder.");
  EXPECT_EQ(asked, dir());
  EXPECT_FALSE(fs::exists(dir())) << "the folder was made";
  free_bytes = needed;
  ASSERT_TRUE(install(pack(v2), nullptr, seams).has_value());

  // Over an installation with the legacy name: the copy of QORA.exe counts, the files that are
  // replaced do not.
  write_file(dir() / L"Velmora.exe", "an old build");
  const auto before = folder_files(dir());
  free_bytes = needed + 311296 - 1;
  refused = install(pack(v2), nullptr, seams);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("There is not enough free space for QORA in ")) << refused.error();
  EXPECT_EQ(folder_files(dir()), before);
  free_bytes = needed + 311296;
  EXPECT_TRUE(install(pack(v2), nullptr, seams).has_value());

  // The real figures: a folder that does not exist yet is measured on its nearest existing parent.
  const auto real = volume_space_of(dir() / L"not" / L"yet");
  ASSERT_TRUE(real.has_value());
  EXPECT_GT(real->free_bytes, 0u);
  EXPECT_GT(real->cluster_bytes, 0u);
}

// What ending an update abruptly at given placement points showed.
struct AbruptEnds {
  int runs = 0;                   // kills made
  int completed_at = 0;           // the first point the update no longer reached (0: none)
  int ended_between_renames = 0;  // a file missing, its backup present
  int ended_inside_a_file = 0;    // a ".qora-new" file present
  int points = 0;                 // the points the completed update passed
};

// Installs `old_files`, then runs the update to `new_files` in the install driver, a process of
// its own that terminates itself at the given placement point (counted over all of the run's
// threads), as if the power went out. Checks that no file of the update is ever partial under its
// final name (each holds its old or its new bytes, or is missing with its old bytes in its backup),
// and that the next run repairs everything. `next_point` gives the points in increasing order and
// 0 to stop; the kills stop too once the update completes before its point.
class AbruptEndTest : public InstallRunTest {
 protected:
  // `update`: the payload that the killed runs install (default: the full payload of `new_files`);
  // `repair`: the one that the next run installs (default: the same).
  AbruptEnds end_update_abruptly(const Files& old_files, const Files& new_files, const std::function<int()>& next_point,
                                 const std::vector<std::uint8_t>* update = nullptr,
                                 const std::vector<std::uint8_t>* repair = nullptr);
};

AbruptEnds AbruptEndTest::end_update_abruptly(const Files& old_files, const Files& new_files,
                                              const std::function<int()>& next_point,
                                              const std::vector<std::uint8_t>* update,
                                              const std::vector<std::uint8_t>* repair) {
  const fs::path dir = this->dir();
  const fs::path points_file = dir.parent_path() / L"points.txt";
  const fs::path driver = fs::path(QORA_TEST_PROGRAMS) / L"qora-install-driver.exe";
  const fs::path blob_file = dir.parent_path() / L"update.xz";
  const auto new_blob = update ? *update : pack(new_files, "9.2.0");
  const auto repair_blob = repair ? *repair : new_blob;
  const auto old_blob = pack(old_files);
  fs::create_directories(dir.parent_path());
  std::ofstream(blob_file, std::ios::binary).write(reinterpret_cast<const char*>(new_blob.data()), new_blob.size());
  const std::wstring registry_subkey = L"Software\\QORA-tests\\driver-" + to_wide(new_random_id());
  const auto old = expected_files(old_files);
  const auto expected = expected_files(new_files);

  AbruptEnds seen;
  for (int kill_at = next_point(); kill_at > 0 && seen.completed_at == 0; kill_at = next_point()) {
    SCOPED_TRACE("kill at point " + std::to_string(kill_at));
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    const auto installed = install(old_blob);
    EXPECT_TRUE(installed.has_value()) << installed.error();
    if (!installed) break;

    std::wstring command = L"\"" + driver.wstring() + L"\" install \"" + blob_file.wstring() + L"\" \"" + dir.wstring() +
                           L"\" " + registry_subkey + L" " + std::to_wstring(kill_at) + L" \"" +
                           points_file.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    EXPECT_TRUE(::CreateProcessW(driver.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                 &info));
    ProcessHandle process(info.hProcess);
    ThreadHandle thread(info.hThread);
    EXPECT_EQ(::WaitForSingleObject(process.get(), 120000), WAIT_OBJECT_0);
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    if (code == 0) {
      seen.completed_at = kill_at;
      seen.points = std::stoi("0" + read_file(points_file));
      continue;
    }
    EXPECT_EQ(code, 77u);
    if (code != 77) break;
    ++seen.runs;

    const auto files = folder_files(dir);
    for (const auto& [name, new_bytes] : expected) {
      const auto before = old.find(name);
      const auto now = files.find(name);
      if (now != files.end()) {
        EXPECT_TRUE(now->second == new_bytes || (before != old.end() && now->second == before->second))
            << name << " is partial";
      } else if (before != old.end()) {
        // Only between the two renames of one file: its backup holds the old version.
        const auto backup = files.find(name + ".qora-old");
        EXPECT_TRUE(backup != files.end()) << name << " and its backup are both gone";
        if (backup == files.end()) continue;
        ++seen.ended_between_renames;
        EXPECT_EQ(backup->second, before->second);
      }
    }
    for (const auto& [name, bytes] : files) seen.ended_inside_a_file += name.ends_with(".qora-new");

    auto repaired = install(repair_blob);
    EXPECT_TRUE(repaired.has_value()) << repaired.error();
    auto after = folder_files(dir);
    after.erase("install.json");
    EXPECT_TRUE(after == expected) << "the repaired folder differs from the update";
    const auto record = read_install_record(dir);
    EXPECT_TRUE(record.has_value() && record->version == "9.2.0");
    // What a check of the installation compares: every recorded hash is the file's.
    if (record && record->sha256.size() == record->files.size()) {
      for (std::size_t i = 0; i < record->files.size(); ++i) {
        const auto found = after.find(path_to_utf8(path_from_utf8(*safe_relative_path(record->files[i]))));
        EXPECT_TRUE(found != after.end() && sha256_of_text(found->second) == record->sha256[i]) << record->files[i];
      }
    }
  }
  ::RegDeleteTreeW(HKEY_CURRENT_USER, registry_subkey.c_str());
  return seen;
}

// Ends the install abruptly at every placement point of an update (inside files, between the two
// renames of one file) and checks that no file is ever partial under its final name, and that the
// next run repairs everything. Catches a non-atomic placement and a sweep that deletes the only
// copy of a file.
TEST_F(AbruptEndTest, AtAnyPointLeavesNoBrokenFile) {
  int point = 0;
  const AbruptEnds seen = end_update_abruptly(v1, v2, [&] { return point < 99 ? ++point : 0; });
  // The update passed through many points, and the kills hit the two dangerous windows.
  EXPECT_GT(seen.completed_at, 10);
  EXPECT_GT(seen.ended_between_renames, 0);
  EXPECT_GT(seen.ended_inside_a_file, 0);
}

// The same on an update of a package tree of 2,000 small files, where the workers place many
// files at once: kill points spread over the whole run, from its first files to its last.
TEST_F(AbruptEndTest, AnywhereInAnUpdateOfManyFilesLeavesNoBrokenFile) {
  const Files old_files = package_tree(2000, 1);
  const Files new_files = package_tree(2000, 2);
  // The points an uninterrupted update passes: the driver reports them when it completes.
  const AbruptEnds counted = end_update_abruptly(old_files, new_files, [n = 0]() mutable { return n++ == 0 ? 1 << 30 : 0; });
  ASSERT_EQ(counted.completed_at, 1 << 30);
  const int total = counted.points;
  ASSERT_GT(total, 3 * 1800) << "each changed file passes at least four points";

  constexpr int kills = 8;
  int k = 0;
  const AbruptEnds seen = end_update_abruptly(old_files, new_files, [&] {
    // From a few points in to a few points before the end.
    return k < kills ? 3 + (total - 6) * k++ / (kills - 1) : 0;
  });
  EXPECT_EQ(seen.runs, kills) << "every kill point lies inside the run";
  EXPECT_GT(seen.ended_inside_a_file + seen.ended_between_renames, 0);
}

// The same for an update setup, whose run builds every changed file before it places any: kill
// points spread over both phases, each followed by the update setup again and, separately, by the
// full setup of the new version; both end with the folder exactly the new version's.
TEST_F(AbruptEndTest, AnywhereInAnUpdateSetupsRunTheNextRunCompletesIt) {
  const auto update = pack_update(u1, u2_same_case, "9.1.0", "9.2.0", {"a.txt"});
  const auto full = pack(u2_same_case, "9.2.0");
  const AbruptEnds counted =
      end_update_abruptly(u1, u2_same_case, [n = 0]() mutable { return n++ == 0 ? 1 << 30 : 0; }, &update);
  ASSERT_EQ(counted.completed_at, 1 << 30);
  const int total = counted.points;
  ASSERT_GT(total, 8);
  for (const auto* repair : {&update, &full}) {
    SCOPED_TRACE(repair == &update ? "repaired by the update setup" : "repaired by the full setup");
    int point = 0;
    const AbruptEnds seen = end_update_abruptly(u1, u2_same_case, [&] { return point < total ? ++point : 0; }, &update, repair);
    EXPECT_EQ(seen.runs, total) << "every point lies inside the run";
    EXPECT_GT(seen.ended_inside_a_file, 0);
    EXPECT_GT(seen.ended_between_renames, 0);
  }
}

}  // namespace
}  // namespace qora
