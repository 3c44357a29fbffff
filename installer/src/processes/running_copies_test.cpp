#include "processes/running_copies.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/handles.hpp"
#include "common/system.hpp"
#include "common/win_text.hpp"
#include "processes/standin_process.hpp"

namespace qora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::StandIn;
using testing::standin_app;

// A fresh folder below the Windows temporary folder, removed with its contents.
class ScratchFolder {
 public:
  ScratchFolder() {
    wchar_t temp[MAX_PATH + 1] = {};
    ::GetTempPathW(MAX_PATH + 1, temp);
    path_ = fs::path(temp) / (L"qora-test-" + fs::path(new_random_id()).wstring());
    fs::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};


std::set<DWORD> ids_found_in(const fs::path& folder) {
  std::set<DWORD> ids;
  for (const RunningCopy& copy : find_running_copies(folder)) ids.insert(copy.process_id);
  return ids;
}

// A clock that leaps 10 s at every reading, so that every deadline has passed at once.
MonotonicClock leaping_clock() {
  auto offset = std::make_shared<std::chrono::steady_clock::duration>();
  return [offset] {
    *offset += 10s;
    return real_monotonic_now() + *offset;
  };
}

// Catches copies missed for another spelling of the folder (case, slashes, trailing separators),
// a sibling folder with a longer name counted, a subfolder's program missed, and a folder that does
// not exist yet matching anything.
TEST(FindRunningCopies, FindsCopiesByWhereTheyLie) {
  ScratchFolder scratch;
  const fs::path apps = scratch.path() / L"Apps";
  StandIn main(apps / L"QORA" / L"QORA.exe", L"--no-window --ignore-quit");
  StandIn tool(apps / L"QORA" / L"bin" / L"tool.exe", L"--no-window --ignore-quit");
  StandIn other(apps / L"QORA2" / L"tool.exe", L"--no-window --ignore-quit");

  std::wstring lower = (apps / L"qora").wstring();
  std::transform(lower.begin(), lower.end(), lower.begin(), ::towlower);
  std::wstring slashed = lower;
  std::replace(slashed.begin(), slashed.end(), L'\\', L'/');
  for (const fs::path& folder : {apps / L"QORA", fs::path(lower), fs::path(slashed + L"/"),
                                 fs::path((apps / L"QORA").wstring() + L"\\\\")}) {
    EXPECT_EQ(ids_found_in(folder), (std::set<DWORD>{main.id(), tool.id()})) << folder.string();
  }
  const auto copies = find_running_copies(apps / L"QORA" / L"bin");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].process_id, tool.id());
  EXPECT_EQ(copies[0].image.filename(), fs::path(L"tool.exe"));
  EXPECT_TRUE(ids_found_in(apps / L"QORA" / L"not-yet").empty());
}

// Catches the setup counting itself as a running copy of the folder it runs from.
TEST(FindRunningCopies, NeverListsTheCallingProcess) {
  std::wstring self(32768, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  EXPECT_EQ(ids_found_in(fs::path(self).parent_path()).count(::GetCurrentProcessId()), 0u);
}

// Catches a grace period waited out, the event signalled or sleeps spent when nothing runs.
TEST(CloseRunningCopies, NothingRunningReturnsAtOnce) {
  ScratchFolder scratch;
  EventHandle quit(::CreateEventW(nullptr, TRUE, FALSE, L"Local\\Velmora-Quit"));
  ASSERT_TRUE(quit);
  ::ResetEvent(quit.get());
  int sleeps = 0;
  CloseSeams seams;
  seams.sleep = [&](std::chrono::milliseconds) { ++sleeps; };
  EXPECT_TRUE(close_running_copies(scratch.path(), 20s, seams));
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(::WaitForSingleObject(quit.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

// Catches the grace poll using another step than 250 ms, not stopping once the copies have ended,
// or asking the copies to quit before the grace is over.
TEST(CloseRunningCopies, GracePollsEvery250msUntilTheCopiesEnd) {
  ScratchFolder scratch;
  const fs::path app = scratch.path() / L"QORA";
  StandIn copy(app / L"QORA.exe", L"--no-window");
  std::vector<std::chrono::milliseconds> sleeps;
  auto now = real_monotonic_now();
  CloseSeams seams;
  seams.now = [&] { return now; };
  seams.sleep = [&](std::chrono::milliseconds step) {
    sleeps.push_back(step);
    now += step;
    if (sleeps.size() == 3) copy.end(7);
  };
  EXPECT_TRUE(close_running_copies(app, 20s, seams));
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(3, 250ms));
  EXPECT_EQ(copy.exit_code(), 7u);
}

// Catches the quit event not being signalled (a windowless copy could only end by it) and WM_CLOSE
// not being posted (a copy that ignores the event could only end by it), and a terminate step used
// for copies that did end.
TEST(CloseRunningCopies, AsksByQuitEventAndByWmClose) {
  ScratchFolder scratch;
  const fs::path app = scratch.path() / L"QORA";
  StandIn by_event(app / L"QORA.exe", L"--no-window");
  StandIn by_close(app / L"QORA.exe", L"--ignore-quit");
  StandIn hidden_by_close(app / L"QORA.exe", L"--ignore-quit --hidden-window");
  int terminated = 0;
  CloseSeams seams;
  seams.terminate = [&](HANDLE) { ++terminated; };
  EXPECT_TRUE(close_running_copies(app, 0s, seams));
  EXPECT_EQ(by_event.exit_code(), 0u);
  EXPECT_EQ(by_close.exit_code(), 0u);
  EXPECT_EQ(hidden_by_close.exit_code(), 0u);
  EXPECT_EQ(terminated, 0);
}

// Catches a copy that ignores the event and WM_CLOSE being left running, terminated with another
// exit code, or the folder then reported busy; and the grace not being polled to its end.
TEST(CloseRunningCopies, TerminatesCopiesThatIgnoreEverything) {
  ScratchFolder scratch;
  const fs::path app = scratch.path() / L"QORA";
  StandIn stubborn(app / L"QORA.exe", L"--ignore-quit --ignore-close");
  std::vector<std::chrono::milliseconds> sleeps;
  // The fake grace time lies an hour back, so real time is past its deadline once it is over.
  auto grace_time = real_monotonic_now() - 1h;
  bool grace_over = false;
  CloseSeams seams;
  // Fake time during the grace, real time for the common wait.
  seams.now = [&] { return grace_over ? real_monotonic_now() : grace_time; };
  seams.sleep = [&](std::chrono::milliseconds step) {
    sleeps.push_back(step);
    grace_time += step;
    if (sleeps.size() == 4) grace_over = true;
  };
  EXPECT_TRUE(close_running_copies(app, 1s, seams));
  EXPECT_EQ(sleeps.size(), 4u);
  EXPECT_EQ(stubborn.exit_code(), 1u);
  EXPECT_TRUE(find_running_copies(app).empty());
}

// Catches survivors of the terminate step reported as success, or a message that does not name
// every survivor (the same executable twice).
TEST(CloseRunningCopies, NamesCopiesThatSurviveTermination) {
  ScratchFolder scratch;
  const fs::path app = scratch.path() / L"QORA";
  StandIn first(app / L"QORA.exe", L"--no-window --ignore-quit");
  StandIn second(app / L"QORA.exe", L"--no-window --ignore-quit");
  int terminate_calls = 0;
  CloseSeams seams;
  seams.now = leaping_clock();
  seams.terminate = [&](HANDLE) { ++terminate_calls; };
  auto result = close_running_copies(app, 0s, seams);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "These programs would not close: QORA.exe, QORA.exe. Close them and try again.");
  EXPECT_EQ(terminate_calls, 2);
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(second.running());
}

// Catches a hidden window counted as shown, a visible one missed, and a wait that does not stop
// when the process ends.
TEST(WaitForWindow, VisibleHiddenAndEnded) {
  ScratchFolder scratch;
  const fs::path app = scratch.path() / L"QORA";
  StandIn shown(app / L"QORA.exe", L"--ignore-quit");
  EXPECT_TRUE(wait_for_window(shown.id()));

  StandIn hidden(app / L"QORA.exe", L"--ignore-quit --hidden-window");
  EXPECT_FALSE(wait_for_window(hidden.id(), leaping_clock()));
  EXPECT_TRUE(hidden.running());

  StandIn ended(app / L"QORA.exe", L"--exit-now");
  EXPECT_EQ(ended.exit_code(), 0u);
  EXPECT_FALSE(wait_for_window(ended.id()));
  EXPECT_FALSE(wait_for_window(0));
}

}  // namespace
}  // namespace qora
