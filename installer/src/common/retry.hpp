#pragma once
// Retries and time, behind seams: tests inject the sleep and the clock so that retries are
// counted, not waited for.
#include <chrono>
#include <functional>
#include <vector>

namespace qora {

using Sleep = std::function<void(std::chrono::milliseconds)>;
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The real sleep and the real monotonic clock.
void real_sleep(std::chrono::milliseconds duration);
std::chrono::steady_clock::time_point real_monotonic_now();

// The waits between attempts: N waits make N + 1 attempts.
struct RetrySchedule {
  std::vector<std::chrono::milliseconds> waits;

  // `attempts` attempts with a fixed step between them (the system's 250 ms by default).
  static RetrySchedule fixed(int attempts, std::chrono::milliseconds step = std::chrono::milliseconds(250));
  // One attempt, then one more after each of the given waits.
  static RetrySchedule growing(std::vector<std::chrono::milliseconds> waits) { return {std::move(waits)}; }
  int attempts() const { return static_cast<int>(waits.size()) + 1; }
};

// Calls `attempt` until its result converts to true or the schedule runs out, sleeping the
// schedule's waits in between; returns the last result. Works for bool, optional and expected.
template <class Attempt>
auto retry(const RetrySchedule& schedule, const Sleep& sleep, Attempt&& attempt) {
  auto result = attempt();
  for (auto wait : schedule.waits) {
    if (static_cast<bool>(result)) break;
    sleep(wait);
    result = attempt();
  }
  return result;
}

}  // namespace qora
