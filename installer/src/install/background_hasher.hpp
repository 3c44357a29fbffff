#pragma once
// Hashes a stream of chunks on a thread of its own, so that the thread that decodes and writes a
// large file never waits for the hash: it fills a free buffer, hands it over, and takes the next
// one. A few buffers circulate; when all are waiting to be hashed, the producer waits, so memory
// stays bounded. Platform-free.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "common/sha256.hpp"

namespace qora {

class BackgroundHasher {
 public:
  // Starts the hashing thread; throws std::system_error when it cannot.
  explicit BackgroundHasher(std::size_t chunk_size, std::size_t buffers = 6) {
    buffers_.resize(buffers == 0 ? 1 : buffers);
    for (std::vector<std::uint8_t>& buffer : buffers_) {
      buffer.resize(chunk_size);
      free_.push_back(&buffer);
    }
    thread_ = std::thread([this] { serve(); });
  }
  BackgroundHasher(const BackgroundHasher&) = delete;
  BackgroundHasher& operator=(const BackgroundHasher&) = delete;
  ~BackgroundHasher() {
    {
      std::lock_guard lock(lock_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // A buffer of the chunk size to fill, waiting while every buffer is queued for hashing.
  std::span<std::uint8_t> acquire() {
    std::unique_lock lock(lock_);
    changed_.wait(lock, [&] { return !free_.empty(); });
    std::vector<std::uint8_t>* buffer = free_.front();
    free_.pop_front();
    return *buffer;
  }

  // Queues the first `length` bytes of a buffer that `acquire` gave, to be hashed after everything
  // queued before; the buffer comes back free once hashed.
  void submit(std::span<std::uint8_t> buffer, std::size_t length) {
    {
      std::lock_guard lock(lock_);
      queued_.push_back({owner_of(buffer), length});
    }
    changed_.notify_all();
  }

  // Gives a buffer from `acquire` back unhashed.
  void release(std::span<std::uint8_t> buffer) {
    {
      std::lock_guard lock(lock_);
      free_.push_back(owner_of(buffer));
    }
    changed_.notify_all();
  }

  // Waits until everything queued is hashed; the digest of all of it since the last finish (or the
  // start). What the hashing thread threw is rethrown here.
  Sha256Digest finish() {
    std::unique_lock lock(lock_);
    changed_.wait(lock, [&] { return (queued_.empty() && !busy_) || thrown_; });
    if (thrown_) std::rethrow_exception(thrown_);
    return hash_.finish();
  }

 private:
  struct Chunk {
    std::vector<std::uint8_t>* buffer;
    std::size_t length;
  };

  std::vector<std::uint8_t>* owner_of(std::span<std::uint8_t> buffer) {
    for (std::vector<std::uint8_t>& owned : buffers_) {
      if (owned.data() == buffer.data()) return &owned;
    }
    std::terminate();  // a buffer that no acquire gave: a programming error
  }

  void serve() {
    std::unique_lock lock(lock_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
      if (queued_.empty()) return;  // stopping with nothing left
      const Chunk chunk = queued_.front();
      queued_.pop_front();
      busy_ = true;
      lock.unlock();
      std::exception_ptr failure;
      try {
        if (!thrown_) hash_.update(std::span(chunk.buffer->data(), chunk.length));
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      busy_ = false;
      if (failure) thrown_ = failure;
      free_.push_back(chunk.buffer);
      changed_.notify_all();
    }
  }

  std::vector<std::vector<std::uint8_t>> buffers_;  // never resized after the constructor
  Sha256 hash_;  // the hashing thread's while it hashes a chunk; `finish` only when none is queued
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::vector<std::uint8_t>*> free_;
  std::deque<Chunk> queued_;
  bool busy_ = false;
  bool stopping_ = false;
  std::exception_ptr thrown_;
  std::thread thread_;  // last: started once everything it uses exists
};

}  // namespace qora
