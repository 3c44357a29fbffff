#pragma once
// A few worker threads that run queued tasks while their producer goes on: the install run's
// thread decodes the payload ahead while the workers write, close and rename files. The queue is
// bounded by a count and by a weight (the bytes a task holds), so a producer that is faster than
// the workers waits instead of piling up memory. The first failure stops the work: tasks still
// queued then are abandoned (handed to `abandon`, which releases what they hold) instead of run,
// and tasks already running finish. Platform-free.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace qora {

template <class Task, class Failure>
class WorkPool {
 public:
  struct Limits {
    std::size_t threads = 2;       // 0 counts as 1
    std::size_t max_tasks = 64;    // queued, not yet taken by a worker
    std::size_t max_weight = 4u << 20;
  };
  // Runs a task on a worker; its failure, or none. Must not throw: it turns its own exceptions
  // into failures.
  using Work = std::function<std::optional<Failure>(Task&)>;
  // Releases a task that will not run (the work stopped on a failure, or was cancelled).
  using Abandon = std::function<void(Task&)>;

  WorkPool(Limits limits, Work work, Abandon abandon)
      : limits_(limits), work_(std::move(work)), abandon_(std::move(abandon)) {
    const std::size_t threads = limits_.threads == 0 ? 1 : limits_.threads;
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { serve(); });
  }
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  ~WorkPool() {
    cancel();
    (void)finish();
  }

  // Queues a task of the given weight, waiting while the queue is full; a task heavier than the
  // whole budget goes in once the queue is empty. False when the work has stopped: the task is
  // then abandoned here, never run.
  bool submit(Task task, std::size_t weight) {
    std::unique_lock lock(lock_);
    room_.wait(lock, [&] {
      return stopped_ || queue_.empty() ||
             (queue_.size() < limits_.max_tasks && weight_ + weight <= limits_.max_weight);
    });
    if (stopped_ || closed_) {
      lock.unlock();
      abandon_(task);
      return false;
    }
    weight_ += weight;
    queue_.push_back({std::move(task), weight});
    lock.unlock();
    ready_.notify_one();
    return true;
  }

  // True once a task has failed or the work was cancelled.
  bool stopped() const {
    std::lock_guard lock(lock_);
    return stopped_;
  }

  // Stops the work: what is queued is abandoned, what runs finishes.
  void cancel() {
    {
      std::lock_guard lock(lock_);
      stopped_ = true;
    }
    room_.notify_all();
    ready_.notify_all();
  }

  // Waits until every queued task has run (or been abandoned) and the workers have ended; returns
  // the failures in the order they happened. Later calls return nothing.
  std::vector<Failure> finish() {
    {
      std::lock_guard lock(lock_);
      closed_ = true;
    }
    ready_.notify_all();
    for (std::thread& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
    std::lock_guard lock(lock_);
    return std::exchange(failures_, {});
  }

 private:
  struct Queued {
    Task task;
    std::size_t weight;
  };

  void serve() {
    for (;;) {
      std::unique_lock lock(lock_);
      ready_.wait(lock, [&] { return !queue_.empty() || closed_ || stopped_; });
      if (queue_.empty()) {
        if (closed_ || stopped_) return;
        continue;
      }
      Queued next = std::move(queue_.front());
      queue_.pop_front();
      weight_ -= next.weight;
      const bool run = !stopped_;
      lock.unlock();
      room_.notify_one();
      if (!run) {
        abandon_(next.task);
        continue;
      }
      if (std::optional<Failure> failure = work_(next.task)) {
        {
          std::lock_guard failed(lock_);
          failures_.push_back(std::move(*failure));
          stopped_ = true;
        }
        room_.notify_all();
        ready_.notify_all();
      }
    }
  }

  const Limits limits_;
  const Work work_;
  const Abandon abandon_;
  mutable std::mutex lock_;
  std::condition_variable ready_;  // a task was queued, or the work is closing
  std::condition_variable room_;   // the queue has room again, or the work stopped
  std::deque<Queued> queue_;
  std::size_t weight_ = 0;
  bool stopped_ = false;  // a failure or a cancel: queued tasks are abandoned
  bool closed_ = false;   // no more tasks come: workers end once the queue is empty
  std::vector<Failure> failures_;
  std::vector<std::thread> workers_;
};

}  // namespace qora
