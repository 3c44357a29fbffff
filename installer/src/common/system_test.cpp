#include "common/system.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <vector>

#include "common/handles.hpp"
#include "common/inheritance_probe.hpp"
#include "common/os_error.hpp"
#include "common/win_text.hpp"

namespace qora {
namespace {

// Catches an error text without the code or in another shape than "<message> (os error N)".
TEST(OsError, TextCarriesMessageAndCode) {
  const std::string text = os_error_text(ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(text.ends_with(". (os error 2)")) << text;
  EXPECT_GT(text.size(), std::string(" (os error 2)").size() + 1);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(os_io_error(ERROR_PATH_NOT_FOUND).kind, IoErrorKind::NotFound);
  EXPECT_EQ(os_io_error(ERROR_SHARING_VIOLATION).kind, IoErrorKind::Other);
}

// Catches a tool being looked up anywhere but %SystemRoot%\System32 (a planted program on the
// search path would run instead).
TEST(SystemToolPath, FollowsSystemRoot) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"SystemRoot", L"D:\\scratch\\root"));
  EXPECT_EQ(system_tool_path(L"curl.exe").wstring(), L"D:\\scratch\\root\\System32\\curl.exe");
  ASSERT_TRUE(::SetEnvironmentVariableW(L"SystemRoot", nullptr));
  EXPECT_EQ(system_tool_path(L"schtasks.exe").wstring(), L"C:\\Windows\\System32\\schtasks.exe");
  ::SetEnvironmentVariableW(L"SystemRoot", L"C:\\windows");
}

// Catches identifiers that are not version-4, not 32 lowercase hex digits, or not fresh.
TEST(NewRandomId, IsFreshVersion4Hex) {
  std::set<std::string> seen;
  const std::regex shape("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  for (int i = 0; i < 64; ++i) {
    const std::string id = new_random_id();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// Catches exit codes being ignored and programs that cannot start counting as success.
TEST(RunHidden, SucceedsOnlyOnExitCodeZero) {
  const auto cmd = system_tool_path(L"cmd.exe");
  const std::string ok[] = {"/c", "exit 0"};
  const std::string fail[] = {"/c", "exit 3"};
  EXPECT_TRUE(run_hidden(cmd, ok));
  EXPECT_FALSE(run_hidden(cmd, fail));
  EXPECT_FALSE(run_hidden(L"C:\\no\\such\\program.exe", {}));
}

// Catches a hidden child inheriting a handle that it was not given (a pipe of the caller's would
// then stay open in it). The stand-in browser logs the file behind the probe's handle value; a
// control child started with plain inheritance does see it, so the probe notices such a leak.
TEST(RunHidden, ChildInheritsNoOtherHandle) {
  const std::filesystem::path standin = std::filesystem::path(QORA_TEST_PROGRAMS) / L"qora-browser-standin.exe";
  const std::filesystem::path dir = temporary_folder() / to_wide("qora-run-hidden-" + new_random_id());
  std::filesystem::create_directories(dir);
  const std::filesystem::path log = dir / L"log.txt";
  testing::InheritanceProbe marker(dir / L"marker.txt");
  ASSERT_TRUE(marker.ok());
  // Set from the start: the stand-in ends as soon as it has logged its line.
  const std::wstring done_name = to_wide("Local\\qora-run-hidden-" + new_random_id());
  EventHandle done(::CreateEventW(nullptr, TRUE, TRUE, done_name.c_str()));
  ASSERT_TRUE(done);
  ::SetEnvironmentVariableW(L"QORA_STANDIN_BROWSER_LOG", log.c_str());
  ::SetEnvironmentVariableW(L"QORA_STANDIN_BROWSER_CLOSE", done_name.c_str());

  testing::ControlChild control = testing::start_inheriting(standin, L"--control");
  if (control.process) ::WaitForSingleObject(control.process.get(), 60000);
  const std::string hidden_argument[] = {"--hidden"};
  const bool hidden_ok = run_hidden(standin, hidden_argument);
  for (const wchar_t* name : {L"QORA_STANDIN_BROWSER_LOG", L"QORA_STANDIN_BROWSER_CLOSE"}) {
    ::SetEnvironmentVariableW(name, nullptr);
  }
  ASSERT_TRUE(control.process);
  EXPECT_TRUE(hidden_ok);

  // Each line: own path, working folder, the probe's file, then the arguments; tab-separated.
  std::ifstream in(log);
  std::map<std::string, std::string> probe_by_argument;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    for (std::size_t at = 0;;) {
      const std::size_t tab = line.find('\t', at);
      fields.push_back(line.substr(at, tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    if (fields.size() == 4) probe_by_argument[fields[3]] = fields[2];
  }
  EXPECT_EQ(probe_by_argument["--control"], marker.final_path());
  EXPECT_EQ(probe_by_argument["--hidden"], "none");
  in.close();
  marker.close();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// Catches paths_equal missing the same folder written differently, and canonical_path keeping
// the "\\?\" prefix.
TEST(PathsEqual, SameFolderWrittenDifferently) {
  wchar_t temp[MAX_PATH + 1] = {};
  ::GetTempPathW(MAX_PATH + 1, temp);
  const std::filesystem::path dir = std::filesystem::path(temp) / L"qora-paths-equal";
  std::filesystem::create_directories(dir / L"sub");
  EXPECT_TRUE(paths_equal(dir / L"sub", dir / L"SUB\\"));
  EXPECT_TRUE(paths_equal(dir / L"sub", dir / L"x" / L".." / L"sub"));
  EXPECT_FALSE(paths_equal(dir / L"sub", dir));
  const auto canonical = canonical_path(dir / L"sub").wstring();
  EXPECT_FALSE(canonical.starts_with(L"\\\\?\\")) << canonical;
  EXPECT_EQ(canonical_path(L"C:\\no\\such\\thing").wstring(), L"C:\\no\\such\\thing");
  std::filesystem::remove_all(dir);
}

// Catches absolute_path leaving a relative path relative, losing the tail of a path longer than
// its first buffer, or answering something for an empty path.
TEST(AbsolutePath, ResolvesAgainstTheCurrentFolder) {
  wchar_t current[MAX_PATH + 1] = {};
  ::GetCurrentDirectoryW(MAX_PATH + 1, current);
  const std::filesystem::path here(current);
  const std::wstring long_name(300, L'n');
  const struct {
    std::filesystem::path given;
    std::filesystem::path expected;
  } cases[] = {
      {L"browser.exe", here / L"browser.exe"},
      {L"sub\\..\\browser.exe", here / L"browser.exe"},
      {L"C:\\Tools\\browser.exe", L"C:\\Tools\\browser.exe"},
      {L"C:\\" + long_name + L"\\browser.exe", L"C:\\" + long_name + L"\\browser.exe"},
      {L"", L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(absolute_path(c.given).wstring(), c.expected.wstring()) << c.given.wstring();
  }
}

}  // namespace
}  // namespace qora
