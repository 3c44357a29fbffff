#include "common/system.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "common/handles.hpp"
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
// then stay open in it). The marker file's handle is inheritable; a child started with plain
// inheritance does see it, which shows that the probe notices such a leak.
TEST(RunHidden, ChildInheritsNoOtherHandle) {
  const std::filesystem::path probe = std::filesystem::path(QORA_TEST_PROGRAMS) / L"qora-handle-probe.exe";
  const std::filesystem::path dir = temporary_folder() / L"qora-run-hidden-inherit";
  std::filesystem::create_directories(dir);
  const std::string marker_name = "marker-" + new_random_id() + ".txt";
  const std::filesystem::path report = dir / L"report.txt";
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  FileHandle marker(::CreateFileW((dir / to_wide(marker_name)).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                  CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(marker);
  const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(marker.get()));
  const auto reported = [&] {
    std::ifstream in(report);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  std::wstring command = L"probe " + to_wide(value) + L" \"" + report.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(::CreateProcessW(probe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                               &info));
  ProcessHandle plain(info.hProcess);
  ThreadHandle thread(info.hThread);
  ASSERT_EQ(::WaitForSingleObject(plain.get(), 60000), WAIT_OBJECT_0);
  ASSERT_NE(reported().find(marker_name), std::string::npos) << "control: " << reported();

  const std::string arguments[] = {value, path_to_utf8(report)};
  EXPECT_TRUE(run_hidden(probe, arguments));
  EXPECT_EQ(reported().find(marker_name), std::string::npos) << reported();
  marker.reset();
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

}  // namespace
}  // namespace qora
