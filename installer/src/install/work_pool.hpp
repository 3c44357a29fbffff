#pragma once
// A few worker threads that run queued tasks while their producer goes on: the install run's
// thread decodes the payload ahead while the workers write, close and rename files. The queue is
// bounded by a count and by a weight (the bytes a task holds), so a producer that is faster than
// the workers waits instead of piling up memory. The first failure stops the work: tasks still
// queued then are abandoned (handed to `abandon`, which releases what they hold) instead of run,
// and tasks already running finish. An exception on a worker (a task or its release that broke
// its promise not to throw, an allocation that failed) stops the work like a failure and is kept
// for the producer to rethrow, instead of ending the process. Platform-free.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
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
  // Starts a thread that runs the given function; throws when it cannot (std::system_error).
  using StartThread = std::function<std::thread(std::function<void()>)>;

  // Starts the workers. When some cannot start, the work goes on with those that did; when none
  // can, the constructor throws what the start threw, leaving no thread behind.
  WorkPool(Limits limits, Work work, Abandon abandon, const StartThread& start = start_thread)
      : limits_(limits), work_(std::move(work)), abandon_(std::move(abandon)) {
    const std::size_t threads = limits_.threads == 0 ? 1 : limits_.threads;
    workers_.reserve(threads);
    // Each worker records at most one failure (after it, queued tasks are abandoned): reserved
    // here, so that recording one never allocates.
    failures_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
      try {
        workers_.push_back(start([this] { serve(); }));
      } catch (...) {
        if (!workers_.empty()) break;
        throw;
      }
    }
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

  // The first exception that a worker caught, or none; to be rethrown by the producer once the
  // workers have ended (after `finish`).
  std::exception_ptr exception() const {
    std::lock_guard lock(lock_);
    return exception_;
  }

  // The workers that started.
  std::size_t threads() const { return workers_.size(); }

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

  static std::thread start_thread(std::function<void()> body) { return std::thread(std::move(body)); }

  // Stops the work on an exception that left a task or its release.
  void record_exception(std::exception_ptr error) noexcept {
    {
      std::lock_guard lock(lock_);
      if (!exception_) exception_ = std::move(error);
      stopped_ = true;
    }
    room_.notify_all();
    ready_.notify_all();
  }

  void serve() noexcept {
    try {
      serve_queue();
    } catch (...) {
      record_exception(std::current_exception());
      // What is still queued is released without running; a release that throws again is left
      // to the producer's cancel.
      try {
        drain();
      } catch (...) {
      }
    }
  }

  // Abandons every queued task (the work has stopped).
  void drain() {
    for (;;) {
      std::unique_lock lock(lock_);
      if (queue_.empty()) return;
      Queued next = std::move(queue_.front());
      queue_.pop_front();
      weight_ -= next.weight;
      lock.unlock();
      room_.notify_one();
      abandon_(next.task);
    }
  }

  void serve_queue() {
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
          if (failures_.size() < failures_.capacity()) failures_.push_back(std::move(*failure));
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
  std::exception_ptr exception_;  // the first exception a worker caught
  std::vector<std::thread> workers_;
};

}  // namespace qora
