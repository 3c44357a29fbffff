#include "ui/context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qora {
namespace {

using Paths = std::vector<WidePath>;

// Catches appended lists that land in front of the seed or of an earlier uninstall's entries, an
// install folder lost or cleared by an outcome that names none, and lists left behind after they
// were taken out.
TEST(Context, CleanupListsKeepTheirOrderAndAreMovedOut) {
  Context context(UninstallTarget{L"C:\\Apps\\QORA"}, RunOptions{}, UninstallOutcome{{L"C:\\Temp\\data"}, {}, {}});
  context.add_cleanup(UninstallOutcome{{L"C:\\Apps\\QORA\\uninstall.exe", L"C:\\Data"}, {L"C:\\Apps\\QORA"}, L"C:\\Apps\\QORA"});
  context.add_cleanup(UninstallOutcome{{L"C:\\More"}, {L"C:\\Apps"}, {}});

  UninstallOutcome taken = context.take_cleanup();
  EXPECT_EQ(taken.leftover_paths, (Paths{L"C:\\Temp\\data", L"C:\\Apps\\QORA\\uninstall.exe", L"C:\\Data", L"C:\\More"}));
  EXPECT_EQ(taken.folders_to_prune, (Paths{L"C:\\Apps\\QORA", L"C:\\Apps"}));
  EXPECT_EQ(taken.install_folder, WidePath(L"C:\\Apps\\QORA"));

  UninstallOutcome again = context.take_cleanup();
  EXPECT_TRUE(again.leftover_paths.empty());
  EXPECT_TRUE(again.folders_to_prune.empty());
  EXPECT_TRUE(again.install_folder.empty());
}

// Catches a last install that is not empty at first or keeps an older executable after a newer
// install.
TEST(Context, LastInstallIsReplaced) {
  Context context(InstallTarget{}, RunOptions{});
  EXPECT_EQ(context.last_install(), std::nullopt);
  EXPECT_FALSE(context.busy.load());
  context.set_last_install(L"C:\\A\\QORA.exe");
  context.set_last_install(L"D:\\B\\QORA.exe");
  EXPECT_EQ(context.last_install(), WidePath(L"D:\\B\\QORA.exe"));
}

// Catches a lock missing around the after-exit lists or the last install: concurrent appends
// would lose entries or mix up one writer's order (and the sanitizers see the race).
TEST(Context, ConcurrentCommandsLoseNothing) {
  Context context(InstallTarget{}, RunOptions{});
  constexpr int writers = 4;
  constexpr int appends = 300;
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&context, w] {
      for (int i = 0; i < appends; ++i) {
        const std::wstring name = std::to_wstring(w) + L"-" + std::to_wstring(i);
        context.add_cleanup(UninstallOutcome{{name}, {name}, {}});
        context.set_last_install(name);
        (void)context.last_install();
      }
    });
  }
  for (auto& t : threads) t.join();

  const UninstallOutcome taken = context.take_cleanup();
  ASSERT_EQ(taken.leftover_paths.size(), static_cast<std::size_t>(writers * appends));
  EXPECT_EQ(taken.folders_to_prune, taken.leftover_paths);
  std::vector<int> next(writers, 0);
  for (const WidePath& p : taken.leftover_paths) {
    const std::wstring& text = p.native();
    const int w = std::stoi(text.substr(0, text.find(L'-')));
    EXPECT_EQ(std::stoi(text.substr(text.find(L'-') + 1)), next[w]++) << text;
  }
  ASSERT_TRUE(context.last_install().has_value());
  EXPECT_TRUE(context.last_install()->native().ends_with(L"-" + std::to_wstring(appends - 1)));
}

// Catches a window that reports success for a failed run, a passive run's window closed before
// its run (or after a failed one) ending with 0, a plain window closed without any run ending
// with 1, and a loop's own failure code replaced. An update that did not apply ends with 5.
TEST(WindowExit, FollowsTheLastRun) {
  const struct {
    int loop;
    bool passive;
    RunResult last;
    int code;
    bool reason;
  } cases[] = {
      {0, false, RunResult::None, 0, false},       {0, false, RunResult::Succeeded, 0, false},
      {0, false, RunResult::Failed, 1, true},      {0, true, RunResult::None, 1, true},
      {0, true, RunResult::Failed, 1, true},       {0, true, RunResult::Succeeded, 0, false},
      {1, false, RunResult::Succeeded, 1, false},  {1, true, RunResult::None, 1, false},
      {0, false, RunResult::NotApplicable, 5, true}, {0, true, RunResult::NotApplicable, 5, true},
  };
  for (const auto& c : cases) {
    const WindowExit exit = window_exit(c.loop, c.passive, c.last, false);
    SCOPED_TRACE(testing::Message() << "loop " << c.loop << " passive " << c.passive << " last "
                                    << static_cast<int>(c.last));
    EXPECT_EQ(exit.code, c.code);
    EXPECT_EQ(exit.reason.has_value(), c.reason);
  }
  EXPECT_EQ(window_exit(0, true, RunResult::None, true).reason,
            "The window of the passive run was closed before the uninstall succeeded.");
  EXPECT_EQ(window_exit(0, false, RunResult::Failed, false).reason, "The window was closed after the install failed.");
}

}  // namespace
}  // namespace qora
