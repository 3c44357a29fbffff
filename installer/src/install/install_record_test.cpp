#include "install/install_record.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace qora {
namespace {

using Files = std::vector<std::string>;

// Catches any drift from the exact text: indentation, member order, the comma placement, slashes
// or non-ASCII escaped, a line break after the final brace.
TEST(InstallRecordText, IsTheExactPrettyForm) {
  const Files files = {"QORA.exe", "extension/background.js", "th\xC3\xA8me/a\"b\\c", "uninstall.exe"};
  EXPECT_EQ(format_install_record("9.1.0", files),
            "{\n"
            "  \"version\": \"9.1.0\",\n"
            "  \"files\": [\n"
            "    \"QORA.exe\",\n"
            "    \"extension/background.js\",\n"
            "    \"th\xC3\xA8me/a\\\"b\\\\c\",\n"
            "    \"uninstall.exe\"\n"
            "  ]\n"
            "}");
  EXPECT_EQ(format_install_record("1", {}), "{\n  \"version\": \"1\",\n  \"files\": []\n}");
  EXPECT_EQ(format_install_record("1", Files{"a\tb"}), "{\n  \"version\": \"1\",\n  \"files\": [\n    \"a\\tb\"\n  ]\n}");
}

// Catches a record that does not read back as written (lost order, lost escaping).
TEST(InstallRecordText, RoundTrips) {
  const Files files = {"b.txt", "a/\xE2\x82\xAC.txt", "x\\y \"z\""};
  EXPECT_EQ(parse_install_record(format_install_record("2.0", files)), (InstalledFiles{"2.0", files}));
  EXPECT_EQ(parse_install_record(format_install_record("2.0", {})), (InstalledFiles{"2.0", {}}));
}

// The hashes follow the files in the same layout, one per file; without a hash per file (an
// older install, a payload without hashes) the member is left out and the text is as before.
TEST(InstallRecordText, HashesFollowTheFilesInTheSameForm) {
  const Files files = {"QORA.exe", "a/b.txt"};
  const std::vector<Sha256Digest> hashes = {Sha256Digest{0x01, 0xab}, Sha256Digest{0xff}};
  const std::string zeros(60, '0');
  EXPECT_EQ(format_install_record("9.1.0", files, hashes),
            "{\n"
            "  \"version\": \"9.1.0\",\n"
            "  \"files\": [\n"
            "    \"QORA.exe\",\n"
            "    \"a/b.txt\"\n"
            "  ],\n"
            "  \"sha256\": [\n"
            "    \"01ab" + zeros + "\",\n"
            "    \"ff00" + zeros + "\"\n"
            "  ]\n"
            "}");
  EXPECT_EQ(format_install_record("9.1.0", files, std::span(hashes).first(1)), format_install_record("9.1.0", files));
  EXPECT_EQ(parse_install_record(format_install_record("9.1.0", files, hashes)), (InstalledFiles{"9.1.0", files, hashes}));
}

// A hash list that cannot be matched to the files leaves every hash unknown, never the record
// unread: the uninstall still needs its files.
TEST(InstallRecordText, UnusableHashesAreUnknownAndTheFilesStillRead) {
  const std::string good = "\"" + std::string(64, 'a') + "\"";
  for (const std::string& hashes : std::vector<std::string>{"[]", "[" + good + "]", "[" + good + "," + good + "," + good + "]",
                                   "[" + good + ",\"" + std::string(64, 'A') + "\"]", "[" + good + ",\"abc\"]",
                                   "[" + good + ",7]", "\"x\"", "{}", "null"}) {
    const std::string text = R"({"version":"3","files":["a","b"],"sha256":)" + hashes + "}";
    EXPECT_EQ(parse_install_record(text), (InstalledFiles{"3", {"a", "b"}})) << hashes;
  }
  const std::string repeated = R"({"version":"3","files":["a"],"sha256":[)" + good + R"(],"sha256":[)" + good + "]}";
  EXPECT_EQ(parse_install_record(repeated), (InstalledFiles{"3", {"a"}}));
  const std::string valid = R"({"version":"3","files":["a","b"],"sha256":[)" + good + "," + good + "]}";
  EXPECT_EQ(parse_install_record(valid)->sha256.size(), 2u);
}

// The sizes follow the hashes, one decimal number per file; a list that does not give one unsigned
// number per file leaves every size unknown and the rest of the record read.
TEST(InstallRecordText, SizesFollowTheHashesAndUnusableOnesAreUnknown) {
  const Files files = {"QORA.exe", "a/b.txt"};
  const std::vector<Sha256Digest> hashes = {Sha256Digest{0x01}, Sha256Digest{0x02}};
  const std::vector<std::uint64_t> sizes = {0, 5000000000};
  const std::string text = format_install_record("9.1.0", files, hashes, sizes);
  EXPECT_TRUE(text.ends_with("  ],\n  \"sizes\": [\n    0,\n    5000000000\n  ]\n}")) << text;
  EXPECT_EQ(parse_install_record(text), (InstalledFiles{"9.1.0", files, hashes, sizes}));
  EXPECT_EQ(format_install_record("9.1.0", files, {}, std::span(sizes).first(1)), format_install_record("9.1.0", files));
  EXPECT_EQ(parse_install_record(format_install_record("9.1.0", files, {}, sizes)), (InstalledFiles{"9.1.0", files, {}, sizes}));
  for (const std::string& bad : {"[1]", "[1,2,3]", "[1,-2]", "[1,2.5]", "[1,\"2\"]", "{}", "null"}) {
    const std::string record = R"({"version":"3","files":["a","b"],"sizes":)" + bad + "}";
    EXPECT_EQ(parse_install_record(record), (InstalledFiles{"3", {"a", "b"}})) << bad;
  }
}

// Catches damaged or hostile records being accepted (and then trusted) instead of read as none,
// and a valid record with members reordered or an extra member being refused.
TEST(InstallRecordText, ReadsOnlyValidRecords) {
  EXPECT_EQ(parse_install_record(R"({"files":["a"],"extra":{"x":[1]},"version":"1"})"), (InstalledFiles{"1", {"a"}}));
  for (std::string_view bad : {"", "{", "[]", R"({"version":"1"})", R"({"files":[]})",
                               R"({"version":"1","files":[1]})", R"({"version":1,"files":[]})",
                               R"({"version":"1","files":"a"})", R"({"version":"1","files":[],"files":[]})",
                               R"({"version":"1","files":[]} x)", "{\"version\":\"1\",\"files\":[\"a\xFF\"]}",
                               "{\"version\":\"1\",\"files\":[\"\xC0\xAF\"]}"}) {
    EXPECT_EQ(parse_install_record(bad), std::nullopt) << bad;
  }
  // A genuine U+FFFD is valid UTF-8.
  EXPECT_TRUE(parse_install_record("{\"version\":\"1\",\"files\":[\"\xEF\xBF\xBD\"]}"));
}

// Catches deletion of a file that the new list holds in another spelling (ASCII case, the other
// separator, non-ASCII case, a "." component, trailing dots or spaces), a stale file kept, and
// unsafe record paths reaching the deletion list (a control character in "QORA.exe" + U+0000 + "x"
// would make Windows delete "QORA.exe" itself).
TEST(StalePaths, OnlyFilesTheNewListLacksAndOnlySafeOnes) {
  const Files current = {"old/tool.exe", "bin/\xC3\xA9t\xC3\xA9.dll", "QORA.exe", "docs/readme.txt"};
  const Files previous = {"OLD/TOOL.EXE",   "old\\tool.exe",  "bin/\xC3\x89T\xC3\x89.DLL", "./QORA.exe",
                          "QORA.exe. ",     "docs/./readme.txt", "gone/tool.exe",          "../outside.txt",
                          "C:\\x.txt",      "\\\\server\\share\\x", "/etc/x",               "a/../../b",
                          "gone.txt",       std::string("QORA.exe\0x", 10), "QORA.exe\x01"};
  EXPECT_EQ(stale_relative_paths(previous, current), (Files{"gone\\tool.exe", "gone.txt"}));
  EXPECT_EQ(stale_relative_paths(previous, {}).front(), "OLD\\TOOL.EXE");
}

// The folders of a tree as the walk meets them: "+name" on entering, "-" on leaving.
std::string walk_text(const FolderTree& tree, std::string_view skip = {}) {
  std::string out;
  tree.walk(
      [&](std::string_view name, std::size_t depth) {
        out += "+" + std::string(name) + std::to_string(depth) + " ";
        return name != skip;
      },
      [&] { out += "- "; });
  return out;
}

// Catches a parent left before its children (it would still hold them when pruned), a folder
// visited twice, unsafe paths contributing folders, a file taken for a folder, and a refused
// folder whose subfolders are still entered.
TEST(FolderTree, EveryFolderOnceAndLeftAfterItsSubfolders) {
  const FolderTree tree(Files{"a/b/c.txt", "a/d.txt", "x/y/z/w.txt", "a/b/e.txt", "top.txt", "../p/q.txt",
                              "C:/r/s.txt", "A/b/f.txt"});
  EXPECT_EQ(tree.size(), 7u);
  EXPECT_EQ(walk_text(tree), "+a1 +b2 - - +x1 +y2 +z3 - - - +A1 +b2 - - ");
  EXPECT_EQ(walk_text(tree, "y"), "+a1 +b2 - - +x1 +y2 - +A1 +b2 - - ");
  EXPECT_EQ(walk_text(FolderTree(Files{"top.txt", "../a/b"})), "");
}

// Catches pruning that costs more than the record's size: a 200 KB record with one deep path
// made every ancestor a whole string (about 10 GB). The tree holds each of its 100,000 folders as
// one component, and the walk goes down and back up once.
TEST(FolderTree, DeepPathIsLinear) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "d/";
  deep += "f.txt";
  const FolderTree tree(Files{deep});
  EXPECT_EQ(tree.size(), 100000u);
  std::size_t entered = 0, left = 0, deepest = 0;
  tree.walk(
      [&](std::string_view name, std::size_t depth) {
        ++entered;
        deepest = std::max(deepest, depth);
        return name == "d";
      },
      [&] { ++left; });
  EXPECT_EQ(entered, 100000u);
  EXPECT_EQ(left, 100000u);
  EXPECT_EQ(deepest, 100000u);
}

// Catches a spelling of the top-level "data" folder that Windows resolves to it (case, trailing
// dots and blanks) not being recognised, and other names taken for it.
TEST(DataFolder, EverySpellingWindowsResolves) {
  for (const char* name : {"data", "DATA", "Data.", "data ", "DATA. ."}) EXPECT_TRUE(names_data_folder(name)) << name;
  for (const char* name : {"data2", ".data", " data", "dat", "d\xC3\xA1ta", "data/x", "..", ""}) {
    EXPECT_FALSE(names_data_folder(name)) << name;
  }
  EXPECT_EQ(first_component("data\\x\\y.txt"), "data");
  EXPECT_EQ(first_component("top.txt"), "top.txt");
}

// Catches a record longer than the bound being parsed (and so read whole into memory).
TEST(InstallRecordText, LongerThanTheBoundIsRefused) {
  const std::string head = "{\"version\":\"1\",\"files\":[\"a\"]}";
  EXPECT_TRUE(parse_install_record(head + std::string(max_install_record_length - head.size(), ' ')));
  EXPECT_FALSE(parse_install_record(head + std::string(max_install_record_length - head.size() + 1, ' ')));
}

// Catches a backup suffix matched without case, a bare suffix treated as a backup of "".
TEST(BackupNames, SuffixIsExactAndFollowsAName) {
  EXPECT_EQ(backed_up_name("QORA.exe.qora-old"), "QORA.exe");
  EXPECT_EQ(backed_up_name(".qora-old"), std::nullopt);
  EXPECT_EQ(backed_up_name("QORA.exe.QORA-OLD"), std::nullopt);
  EXPECT_EQ(backed_up_name("QORA.exe.qora-new"), std::nullopt);
}

}  // namespace
}  // namespace qora
