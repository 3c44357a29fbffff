#include "cli/setup_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/win_text.hpp"

namespace qora {
namespace {

// Catches a second guard being granted while the first is held, and the guard not being given
// back when released.
TEST(SetupGuard, SecondGuardIsAlreadyRunningUntilTheFirstIsReleased) {
  {
    GuardOutcome first = acquire_setup_guard(true);
    ASSERT_TRUE(std::holds_alternative<SetupGuard>(first));
    GuardOutcome second = acquire_setup_guard(true);
    EXPECT_TRUE(std::holds_alternative<AlreadyRunning>(second));
  }
  GuardOutcome again = acquire_setup_guard(true);
  EXPECT_TRUE(std::holds_alternative<SetupGuard>(again));
}

// Catches a look at the guard that takes it (a setup started after a verification would then be
// refused) or that misses a held one.
TEST(SetupGuard, HeldIsSeenWithoutTakingIt) {
  EXPECT_FALSE(setup_guard_held());
  {
    GuardOutcome held = acquire_setup_guard(true);
    ASSERT_TRUE(std::holds_alternative<SetupGuard>(held));
    EXPECT_TRUE(setup_guard_held());
  }
  EXPECT_FALSE(setup_guard_held());
  GuardOutcome after = acquire_setup_guard(true);
  EXPECT_TRUE(std::holds_alternative<SetupGuard>(after));
}

// Catches two setups started together both getting the guard (or both being refused).
TEST(SetupGuard, TwoAtOnceGiveExactlyOneAlreadyRunning) {
  std::atomic<int> ready{0};
  GuardOutcome results[2] = {NoGuard{}, NoGuard{}};
  auto take = [&](int i) {
    ++ready;
    while (ready.load() < 2) {
    }
    results[i] = acquire_setup_guard(true);
  };
  std::thread a(take, 0), b(take, 1);
  a.join();
  b.join();
  int guards = 0, running = 0;
  for (auto& r : results) {
    guards += std::holds_alternative<SetupGuard>(r);
    running += std::holds_alternative<AlreadyRunning>(r);
  }
  EXPECT_EQ(guards, 1);
  EXPECT_EQ(running, 1);
}

// Catches the warning box missing, having the wrong text or caption, or appearing in a silent run.
TEST(SetupGuard, WarnsWithAMessageBoxUnlessSilent) {
  GuardOutcome held = acquire_setup_guard(true);
  ASSERT_TRUE(std::holds_alternative<SetupGuard>(held));

  std::atomic<bool> done{false};
  std::wstring seen_text;
  std::thread answer([&] {
    while (!done) {
      if (HWND box = ::FindWindowW(L"#32770", L"QORA")) {
        // The text of a message box is its static control 0xFFFF.
        wchar_t text[256] = {};
        ::GetDlgItemTextW(box, 0xFFFF, text, 256);
        seen_text = text;
        ::PostMessageW(box, WM_COMMAND, IDOK, 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  GuardOutcome loud = acquire_setup_guard(false);
  done = true;
  answer.join();
  EXPECT_TRUE(std::holds_alternative<AlreadyRunning>(loud));
  EXPECT_EQ(seen_text, L"Setup is already running.");
}

// Catches a mutex that exists but cannot be opened (another setup created it with rights this one
// lacks) being taken for "no guard", which would let two setups run at once.
TEST(SetupGuard, MutexWithoutAccessMeansAlreadyRunning) {
  SECURITY_DESCRIPTOR descriptor;
  ASSERT_TRUE(::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  ACL empty_acl;  // a DACL without entries grants nothing to anybody
  ASSERT_TRUE(::InitializeAcl(&empty_acl, sizeof(empty_acl), ACL_REVISION));
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&descriptor, TRUE, &empty_acl, FALSE));
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), &descriptor, FALSE};
  MutexHandle foreign(::CreateMutexW(&attributes, TRUE, setup_mutex_name().c_str()));
  ASSERT_TRUE(foreign);

  // The same open that the guard does must be refused, or this test shows nothing.
  MutexHandle probe(::CreateMutexW(nullptr, TRUE, setup_mutex_name().c_str()));
  const DWORD probe_error = ::GetLastError();
  if (probe) GTEST_SKIP() << "this system grants access despite the empty DACL (error " << probe_error << ")";
  ASSERT_EQ(probe_error, static_cast<DWORD>(ERROR_ACCESS_DENIED));

  EXPECT_TRUE(std::holds_alternative<AlreadyRunning>(acquire_setup_guard(true)));
}

}  // namespace
}  // namespace qora
