#include "install/work_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

namespace qora {
namespace {

struct Failure {
  int task;
};

// Catches a failure that lets queued tasks run (the install would go on placing files after a
// failed one), a queued task that is neither run nor abandoned (its temporary file would stay),
// and a submit after the failure that runs its task.
TEST(WorkPool, FailureStopsTheWorkAndAbandonsWhatIsQueued) {
  std::mutex lock;
  std::set<int> ran, abandoned;
  std::atomic<bool> release = false;
  WorkPool<int, Failure> pool(
      {1, 1000, 1000},
      [&](int& task) -> std::optional<Failure> {
        if (task == 0) {
          while (!release) std::this_thread::yield();  // the others queue up meanwhile
          return Failure{0};
        }
        std::lock_guard guard(lock);
        ran.insert(task);
        return std::nullopt;
      },
      [&](int& task) {
        std::lock_guard guard(lock);
        abandoned.insert(task);
      });
  for (int task = 0; task < 20; ++task) ASSERT_TRUE(pool.submit(task, 1));
  release = true;
  while (!pool.stopped()) std::this_thread::yield();
  EXPECT_FALSE(pool.submit(99, 1)) << "the work has stopped";
  const auto failures = pool.finish();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].task, 0);
  EXPECT_TRUE(ran.empty()) << "a task queued behind the failure ran";
  EXPECT_EQ(abandoned.size(), 20u) << "every other task is handed back, the late one too";
  EXPECT_TRUE(pool.finish().empty()) << "failures are returned once";
}

// Catches a producer that runs ahead of slow workers without bound (the install would hold the
// whole payload in memory): queued weight stays within the budget, except for one task heavier
// than the whole budget, which goes in alone.
TEST(WorkPool, QueuedWeightStaysWithinItsBudget) {
  std::atomic<int> queued_weight = 0, most = 0;
  std::atomic<int> done = 0;
  WorkPool<int, Failure> pool(
      {2, 100, 10},
      [&](int& weight) -> std::optional<Failure> {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        queued_weight -= weight;
        ++done;
        return std::nullopt;
      },
      [](int&) {});
  const int weights[] = {3, 3, 3, 3, 25, 3, 3, 3, 3, 3, 3, 3};
  for (int weight : weights) {
    queued_weight += weight;
    ASSERT_TRUE(pool.submit(weight, static_cast<std::size_t>(weight)));
    // What is queued or running once the submit returned: at most the budget of 10 in the queue
    // and two tasks running, the heavy one of 25 at most; all 61 without a bound.
    const int now = queued_weight;
    int seen = most;
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  }
  EXPECT_TRUE(pool.finish().empty());
  EXPECT_EQ(done, 12);
  EXPECT_LE(most, 10 + 25 + 3);
}

// Catches an exception on a worker ending the process (std::terminate: the install could not roll
// back): it stops the work like a failure, what is queued is abandoned, and the producer gets the
// exception back to rethrow.
TEST(WorkPool, ExceptionOnAWorkerStopsTheWorkAndIsHandedBack) {
  std::atomic<int> abandoned = 0;
  std::atomic<bool> release = false;
  WorkPool<int, Failure> pool(
      {1, 1000, 1000},
      [&](int& task) -> std::optional<Failure> {
        if (task == 0) {
          while (!release) std::this_thread::yield();
          throw std::bad_alloc();
        }
        return std::nullopt;
      },
      [&](int&) { ++abandoned; });
  for (int task = 0; task < 10; ++task) ASSERT_TRUE(pool.submit(task, 1));
  release = true;
  EXPECT_TRUE(pool.finish().empty());
  EXPECT_TRUE(pool.stopped());
  EXPECT_EQ(abandoned, 9);
  const std::exception_ptr thrown = pool.exception();
  ASSERT_TRUE(thrown);
  EXPECT_THROW(std::rethrow_exception(thrown), std::bad_alloc);
}

// Catches a worker that cannot start ending the process (a joinable thread destroyed while the
// constructor unwinds): the pool goes on with the workers that started, and throws only when none
// did, with no thread left behind.
TEST(WorkPool, WorkerThatCannotStartLeavesTheOthersOrFailsTheStart) {
  const struct {
    int startable;
    std::size_t threads;  // that serve; 0: the constructor throws
  } cases[] = {{1, 1}, {2, 2}, {0, 0}};
  for (const auto& c : cases) {
    int started = 0;
    const auto start = [&](std::function<void()> body) {
      if (started == c.startable) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      ++started;
      return std::thread(std::move(body));
    };
    std::atomic<int> ran = 0;
    const auto work = [&](int&) -> std::optional<Failure> {
      ++ran;
      return std::nullopt;
    };
    if (c.threads == 0) {
      EXPECT_THROW((WorkPool<int, Failure>({3, 100, 100}, work, [](int&) {}, start)), std::system_error);
      continue;
    }
    WorkPool<int, Failure> pool({3, 100, 100}, work, [](int&) {}, start);
    EXPECT_EQ(pool.threads(), c.threads);
    for (int task = 0; task < 20; ++task) ASSERT_TRUE(pool.submit(task, 1));
    EXPECT_TRUE(pool.finish().empty());
    EXPECT_EQ(ran, 20) << "startable " << c.startable;
  }
}

}  // namespace
}  // namespace qora
