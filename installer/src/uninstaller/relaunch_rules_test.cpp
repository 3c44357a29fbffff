#include "uninstaller/relaunch_rules.hpp"

#include <gtest/gtest.h>

#include "common/command_line.hpp"

namespace qora {
namespace {

// Catches switches lost or reordered on the way to the relaunched copy (the log file after "_?="
// would be read as part of the folder), and a folder with blanks that would not survive the
// relaunch (the copy's parser reads "_?=" to the end of the line).
TEST(RelaunchRules, ArgumentsCarryTheSwitchesAndTheFolder) {
  RunOptions options;
  options.silent = options.purge = true;
  options.log_file = "C:\\Logs\\run.txt";
  EXPECT_EQ(relaunch_arguments(options, 4242, "C:\\My  Apps\\QORA"),
            (std::vector<std::string>{"/S", "/PURGE", "/LOG=C:\\Logs\\run.txt", "--parent=4242",
                                      "_?=C:\\My  Apps\\QORA"}));
  options = RunOptions{};
  options.passive = true;
  EXPECT_EQ(relaunch_arguments(options, 1, "D:\\Q"), (std::vector<std::string>{"/P", "--parent=1", "_?=D:\\Q"}));
}

// Catches a folder that the relaunched copy reads back other than the installed copy wrote it: a
// trailing backslash inside the quoted argument came back doubled, a quote or a tab inside it
// ended it, or switch text inside it was read as a switch; and a log path with blanks and quotes
// that came back other than it was.
TEST(RelaunchRules, RelaunchedCopyReadsItsLineBack) {
  for (const char* folder : {"C:\\My  Apps\\QORA", "C:\\My Apps\\QORA\\", "D:\\Q\\", "\\\\server\\share x\\",
                             "C:\\Q\\\\", "D:\\a\"b c\\", "C:\\tab\there\\ /S", "C:\\Us\xC3\xA9rs\\\xE3\x81\x82 x\\"}) {
    RunOptions options;
    options.passive = options.purge = true;
    options.log_file = "C:\\My  Logs\\x \"y\".txt";
    const std::string line =
        "\"C:\\Temp\\uninstall.exe\" " + join_command_arguments(relaunch_arguments(options, 77, folder));
    RunOptions expected = options;
    expected.parent_pid = 77u;
    expected.installed_dir = folder;
    EXPECT_EQ(parse_command_line(line), expected) << line;
  }
}

// Catches a report line read too loosely (garbage taken as a code) or too strictly (a blank or a
// CR from the pipe making a good line unreadable).
TEST(RelaunchRules, ExitCodeReport) {
  const struct {
    const char* line;
    std::optional<int> code;
  } cases[] = {{"0\n", 0},       {" 3 \r\n", 3},   {"+4", 4},          {"-1", -1},       {"2147483647", 2147483647},
               {"", std::nullopt}, {"x", std::nullopt}, {"3x", std::nullopt}, {"+-1", std::nullopt},
               {"2147483648", std::nullopt}, {"1 2", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_exit_code_report(c.line), c.code) << c.line;
}

}  // namespace
}  // namespace qora
