#include "install/install_record.hpp"

#include <gtest/gtest.h>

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

// Catches a wrong pruning order (parents before children, equal depths reordered), neighbouring
// repeats kept, unsafe paths contributing folders, and the install folder itself being listed.
TEST(PruneOrder, DeepestFirstWithoutNeighbouringRepeats) {
  EXPECT_EQ(folders_to_prune(Files{"a/b/c.txt", "a/d.txt", "x/y/z/w.txt", "a/b/e.txt", "top.txt", "../p/q.txt",
                                   "C:/r/s.txt"}),
            (Files{"x\\y\\z", "a\\b", "x\\y", "a\\b", "a", "x", "a"}));
  EXPECT_EQ(folders_to_prune(Files{"a/b/c.txt", "A/b/d.txt", "a/b/e.txt"}), (Files{"a\\b", "A\\b", "a\\b", "a", "A", "a"}));
  EXPECT_EQ(folders_to_prune(Files{"a/b/c.txt", "a/b/d.txt"}), (Files{"a\\b", "a"}));
  EXPECT_EQ(folders_to_prune(Files{"top.txt"}), Files{});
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
