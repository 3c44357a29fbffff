#include "verify/verify_run.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>

#include "common/handles.hpp"
#include "common/win_text.hpp"
#include "install/folder_cleanup.hpp"
#include "install/scratch_folder.hpp"

namespace qora {

// Readable failures: the file and its problem.
void PrintTo(const VerifiedFile& file, std::ostream* out) {
  *out << file.path << ": " << (file.problem ? problem_text(*file.problem) : "intact");
  if (!file.error.empty()) *out << " (" << file.error << ")";
}

namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchFolder;
using testing::write_file;

Sha256Digest hash_of(const std::string& bytes) {
  return sha256_of(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Bytes that differ from file to file and reach past the read chunk where asked.
std::string content(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 31 + (i >> 9));
  return bytes;
}

// An installed folder "app" with its record (hashes and, unless told otherwise, sizes), and a
// sibling "outside" for what links point to.
struct Installation {
  ScratchFolder scratch;
  fs::path app = scratch.path() / L"app";
  fs::path outside = scratch.path() / L"outside";
  std::vector<std::pair<std::string, std::string>> files;  // record path, bytes

  explicit Installation(std::vector<std::pair<std::string, std::string>> listed, bool with_sizes = true)
      : files(std::move(listed)) {
    fs::create_directories(app);
    fs::create_directories(outside);
    std::vector<std::string> paths;
    std::vector<Sha256Digest> hashes;
    std::vector<std::uint64_t> sizes;
    for (const auto& [path, bytes] : files) {
      write_file(app / path_from_utf8(path), bytes);
      paths.push_back(path);
      hashes.push_back(hash_of(bytes));
      sizes.push_back(bytes.size());
    }
    EXPECT_TRUE(write_install_record(app, "9.1.0", paths, hashes, with_sizes ? sizes : std::vector<std::uint64_t>{}));
  }

  fs::path at(std::string_view path) const { return app / path_from_utf8(path); }
};

std::vector<std::pair<std::string, std::string>> sample_files() {
  return {{"QORA.exe", content(3 * (1 << 20) + 17, 'q')}, {"uninstall.exe", content(4000, 'u')},
          {"extension/manifest.json", "{\"name\":\"x\"}"},    {"extension/icons/32.png", content(300, 'i')},
          {"ludusavi/LICENSE", "MIT"},                         {"themes/a/user.css", "body{}"},
          {"themes/b/color.ini", "[x]"},                       {"empty.txt", ""},
          {"notes.txt", "notes"}};
}

std::vector<VerifiedFile> intact(const Installation& installation) {
  std::vector<VerifiedFile> out;
  for (const auto& [path, bytes] : installation.files) out.push_back({path, std::nullopt, ""});
  return out;
}

// Catches an intact file reported (a hash over the wrong bytes, a large file read only in part, a
// size compared wrongly) and results out of the record's order, on one thread or several.
TEST(VerifyInstallation, IntactFilesHaveNoProblemInRecordOrder) {
  const Installation installation(sample_files());
  for (std::size_t threads : {1u, 4u}) {
    auto verified = verify_installation(installation.app, {threads});
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(*verified, intact(installation)) << threads << " threads";
  }
}

// Catches each kind of damage misread or missed, in one run that names each file: a flipped byte
// in a file larger than the read chunk, a shorter and a longer file, a file or a folder on its way
// missing, a folder or a file standing where the other belongs, and a file held open without read
// sharing (unreadable with the system's word, not skipped).
TEST(VerifyInstallation, EachDamageIsReportedWithItsProblem) {
  Installation installation(sample_files());
  auto& app = installation.app;
  struct Damage {
    std::string path;
    std::function<void()> apply;
    std::optional<FileProblem> problem;
  };
  FileHandle held;
  const std::vector<Damage> damages = {
      {"QORA.exe",
       [&] {
         std::string bytes = read_file(installation.at("QORA.exe"));
         bytes[2 * (1 << 20) + 5] ^= 0x01;
         write_file(installation.at("QORA.exe"), bytes);
       },
       FileProblem::OtherContent},
      {"uninstall.exe", [&] { fs::resize_file(installation.at("uninstall.exe"), 3999); }, FileProblem::OtherSize},
      {"extension/manifest.json", [&] { write_file(installation.at("extension/manifest.json"), "{\"name\":\"x\"} "); },
       FileProblem::OtherSize},
      {"extension/icons/32.png", [&] { fs::remove(installation.at("extension/icons/32.png")); }, FileProblem::Missing},
      {"ludusavi/LICENSE",
       [&] {
         fs::remove_all(app / L"ludusavi");
         write_file(app / L"ludusavi", "a file where the folder was");
       },
       FileProblem::Missing},
      {"themes/a/user.css", [&] { fs::remove_all(app / L"themes" / L"a"); }, FileProblem::Missing},
      {"themes/b/color.ini",
       [&] {
         fs::remove(installation.at("themes/b/color.ini"));
         fs::create_directories(installation.at("themes/b/color.ini") / L"inside");
       },
       FileProblem::NotAPlainFile},
      {"empty.txt",
       [&] {
         held.reset(::CreateFileW(installation.at("empty.txt").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
         ASSERT_TRUE(held);
       },
       FileProblem::Unreadable},
      {"notes.txt", [] {}, std::nullopt},
  };
  for (const Damage& damage : damages) damage.apply();

  auto verified = verify_installation(app);
  ASSERT_TRUE(verified) << verified.error();
  ASSERT_EQ(verified->size(), damages.size());
  for (std::size_t i = 0; i < damages.size(); ++i) {
    EXPECT_EQ((*verified)[i].path, damages[i].path);
    EXPECT_EQ((*verified)[i].problem, damages[i].problem) << damages[i].path;
  }
  EXPECT_NE((*verified)[7].error.find("(os error 32)"), std::string::npos) << (*verified)[7].error;
  EXPECT_EQ(summarize(*verified), (VerifySummary{9, 8}));
}

// Catches a link followed: a folder on the way that is a link to an intact copy of the folder
// would pass its files as intact, and a link in a file's place would be read through. (Wine shows a
// Linux link to a file as a plain file and opens its target, so only links to folders can be made
// visible here; Windows marks both kinds alike, which is what the check reads.)
TEST(VerifyInstallation, LinksAreReportedNotFollowed) {
  Installation installation({{"QORA.exe", "exe"}, {"extension/manifest.json", "{}"}, {"extension/a.js", "a"}});
  write_file(installation.outside / L"extension" / L"manifest.json", "{}");
  write_file(installation.outside / L"extension" / L"a.js", "a");
  write_file(installation.outside / L"elsewhere" / L"x.txt", "x");
  fs::remove(installation.at("QORA.exe"));
  fs::remove_all(installation.app / L"extension");
  const bool made =
      testing::make_directory_link(installation.app / L"extension", installation.outside / L"extension") &&
      testing::make_directory_link(installation.at("QORA.exe"), installation.outside / L"elsewhere");
  auto verified = verify_installation(installation.app);
  testing::remove_directory_link(installation.app / L"extension");
  testing::remove_directory_link(installation.at("QORA.exe"));
  ASSERT_TRUE(made) << "this system cannot make links to folders";
  ASSERT_TRUE(verified) << verified.error();
  const std::vector<VerifiedFile> expected = {{"QORA.exe", FileProblem::NotAPlainFile, ""},
                                              {"extension/manifest.json", FileProblem::NotAPlainFile, ""},
                                              {"extension/a.js", FileProblem::NotAPlainFile, ""}};
  EXPECT_EQ(*verified, expected);
}

// Catches the user's data being read: files that a record names below the "data" folder, in any
// spelling Windows resolves to it, are left out and never opened (one is held without sharing and
// differs from its hash, which any reading would report).
TEST(VerifyInstallation, DataFolderIsNeverOpened) {
  Installation installation({{"QORA.exe", "exe"}, {"data/settings.json", "{}"}, {"Data/b.txt", "b"}});
  write_file(installation.at("data/settings.json"), "the user's own");
  FileHandle held(::CreateFileW(installation.at("Data/b.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held);
  auto verified = verify_installation(installation.app);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(*verified, (std::vector<VerifiedFile>{{"QORA.exe", std::nullopt, ""}}));
}

// Catches a record without sizes making every file "other size", or a shorter file passing: the
// hash alone then tells.
TEST(VerifyInstallation, WithoutRecordedSizesTheHashTells) {
  Installation installation({{"a.txt", "abcdef"}, {"b.txt", "bb"}}, false);
  fs::resize_file(installation.at("a.txt"), 3);
  auto verified = verify_installation(installation.app);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(*verified, (std::vector<VerifiedFile>{{"a.txt", FileProblem::OtherContent, ""}, {"b.txt", std::nullopt, ""}}));
}

// Catches a missing or hash-less record read as an intact installation instead of a reason.
TEST(VerifyInstallation, ARecordThatCannotServeIsTheReason) {
  ScratchFolder scratch;
  const fs::path app = scratch.path() / L"app";
  fs::create_directories(app);
  auto missing = verify_installation(app);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("install.json could not be read: "), std::string::npos) << missing.error();

  ASSERT_TRUE(write_install_record(app, "9.1.0", std::vector<std::string>{"QORA.exe"}));
  write_file(app / L"QORA.exe", "exe");
  auto unhashed = verify_installation(app);
  ASSERT_FALSE(unhashed);
  EXPECT_EQ(unhashed.error(), "The install record " + path_to_utf8(app / L"install.json") +
                                  " holds no file hashes, so the installation cannot be verified. Run the setup "
                                  "again to record them.");
}

// What a folder holds, with each entry's size, times and attributes.
std::map<std::wstring, std::tuple<std::uintmax_t, std::uint64_t, std::uint64_t, DWORD>> snapshot(const fs::path& root) {
  std::map<std::wstring, std::tuple<std::uintmax_t, std::uint64_t, std::uint64_t, DWORD>> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    EXPECT_TRUE(::GetFileAttributesExW(entry.path().c_str(), GetFileExInfoStandard, &data));
    const auto time = [](FILETIME t) { return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; };
    out[entry.path().wstring()] = {entry.is_regular_file() ? entry.file_size() : 0, time(data.ftCreationTime),
                                   time(data.ftLastWriteTime), data.dwFileAttributes};
  }
  return out;
}

// Catches a check that writes: no entry is added, removed or changed, damaged or not.
TEST(VerifyInstallation, ChangesNothing) {
  Installation installation(sample_files());
  fs::resize_file(installation.at("uninstall.exe"), 10);
  fs::remove(installation.at("notes.txt"));
  const auto before = snapshot(installation.scratch.path());
  auto verified = verify_installation(installation.app);
  ASSERT_TRUE(verified);
  EXPECT_EQ(summarize(*verified).damaged, 2u);
  EXPECT_EQ(snapshot(installation.scratch.path()), before);
}

}  // namespace
}  // namespace qora
