#include "common/retry.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace qora {
namespace {

// Catches an attempt too many or too few, waits that do not follow the schedule, and sleeping
// after the final attempt or after success.
TEST(Retry, FollowsTheScheduleAndStopsOnSuccess) {
  std::vector<std::chrono::milliseconds> slept;
  const Sleep record = [&](std::chrono::milliseconds d) { slept.push_back(d); };
  using std::chrono::milliseconds;

  int calls = 0;
  bool ok = retry(RetrySchedule::fixed(25), record, [&] { return ++calls > 100; });
  EXPECT_FALSE(ok);
  EXPECT_EQ(calls, 25);
  EXPECT_EQ(slept, std::vector<milliseconds>(24, milliseconds(250)));

  slept.clear();
  calls = 0;
  auto found = retry(RetrySchedule::growing({milliseconds(250), milliseconds(500), milliseconds(750), milliseconds(1000)}),
                     record, [&]() -> std::optional<int> {
                       if (++calls < 3) return std::nullopt;
                       return calls;
                     });
  EXPECT_EQ(found, 3);
  EXPECT_EQ(slept, (std::vector<milliseconds>{milliseconds(250), milliseconds(500)}));
}

}  // namespace
}  // namespace qora
