/*
 * Supplies the real sleep and clock, and builds evenly spaced retry schedules.
 */
#include "common/retry.hpp"

#include <thread>

namespace qora {

void real_sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

std::chrono::steady_clock::time_point real_monotonic_now() { return std::chrono::steady_clock::now(); }

RetrySchedule RetrySchedule::fixed(int attempts, std::chrono::milliseconds step) {
  RetrySchedule schedule;
  // Counts from 1 because the first attempt needs no wait: 25 attempts give 24 waits.
  for (int i = 1; i < attempts; ++i) schedule.waits.push_back(step);
  return schedule;
}

}  // namespace qora
