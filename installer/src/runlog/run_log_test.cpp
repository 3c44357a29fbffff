#include "runlog/run_log.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/system.hpp"
#include "common/win_text.hpp"

namespace qora {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

SystemClock fixed_clock() {
  return [] { return std::chrono::system_clock::time_point{}; };
}

class RunLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / to_wide("qora-runlog-" + new_random_id()) / L"my  logs";
    fs::create_directories(folder_);
    file_ = folder_ / L"run.log";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_.parent_path(), ignored);
  }
  std::string line(std::string_view event) const {
    return R"({"time":"1970-01-01T00:00:00.000Z","pid":)" + std::to_string(::GetCurrentProcessId()) +
           R"(,"event":")" + std::string(event) + "\"}\n";
  }

  fs::path folder_;
  fs::path file_;
};

// Catches a log that truncates what an earlier run wrote, and two logs open on one file (the two
// uninstaller processes) that overwrite each other's lines instead of appending after them.
TEST_F(RunLogFile, AppendsAndSharesTheFile) {
  { std::ofstream(file_, std::ios::binary) << "earlier\n"; }
  RunLog first(path_to_utf8(file_), fixed_clock());
  RunLog second(path_to_utf8(file_), fixed_clock());
  ASSERT_TRUE(first.enabled());
  ASSERT_TRUE(second.enabled());
  first.write("a");
  second.write("b");
  first.write("c");
  EXPECT_EQ(read_all(file_), "earlier\n" + line("a") + line("b") + line("c"));
}

// Catches a log that cannot be opened making the caller fail or throw, or, when another process
// holds the file without sharing, writing into it anyway.
TEST_F(RunLogFile, OffWhenTheFileCannotBeOpened) {
  RunLog none(std::nullopt);
  EXPECT_FALSE(none.enabled());
  none.write("a");

  RunLog missing_folder(path_to_utf8(folder_ / L"missing" / L"run.log"), fixed_clock());
  EXPECT_FALSE(missing_folder.enabled());
  missing_folder.write("a");
  EXPECT_FALSE(fs::exists(folder_ / L"missing"));

  { std::ofstream(file_, std::ios::binary) << "held\n"; }
  FileHandle held(::CreateFileW(file_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held);
  RunLog blocked(path_to_utf8(file_), fixed_clock());
  EXPECT_FALSE(blocked.enabled());
  blocked.write("a");
  held.reset();
  EXPECT_EQ(read_all(file_), "held\n");
}

// Catches a relative log path forwarded as typed (the relaunched copy runs in another folder and
// would write elsewhere) and an absolute one altered.
TEST_F(RunLogFile, AbsoluteLogFile) {
  wchar_t current[MAX_PATH] = {};
  ::GetCurrentDirectoryW(MAX_PATH, current);
  EXPECT_EQ(absolute_log_file("logs\\run.log"), path_to_utf8(fs::path(current) / L"logs" / L"run.log"));
  EXPECT_EQ(absolute_log_file(path_to_utf8(file_)), path_to_utf8(file_));
}

}  // namespace
}  // namespace qora
