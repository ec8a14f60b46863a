// A single-producer, single-consumer queue of meeting-format samples from a
// track's audio thread to the tracks' file thread. Allocated once; neither side ever
// waits, locks or allocates.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace vesko {

class SampleQueue {
 public:
  // Holds at least capacity samples (rounded up to a power of two).
  explicit SampleQueue(size_t capacity) {
    size_t n = 1;
    while (n < capacity)
      n <<= 1;
    buf_.assign(n, 0);
    mask_ = n - 1;
  }

  size_t capacity() const { return buf_.size(); }
  // Either side; a snapshot.
  size_t size() const {
    return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire);
  }
  // Samples ever pushed: a position in the stream the consumer can be
  // waited for.
  uint64_t pushed() const { return head_.load(std::memory_order_acquire); }
  // Samples ever popped.
  uint64_t popped() const { return tail_.load(std::memory_order_acquire); }

  // Producer. Takes what fits, oldest first; returns how many it took.
  size_t push(std::span<const int16_t> samples) {
    const uint64_t head = head_.load(std::memory_order_relaxed);
    const size_t free = buf_.size() - size_t(head - tail_.load(std::memory_order_acquire));
    const size_t count = std::min(samples.size(), free);
    for (size_t done = 0; done < count;) {
      const size_t at = size_t(head + done) & mask_;
      const size_t chunk = std::min(count - done, buf_.size() - at);
      std::memcpy(&buf_[at], samples.data() + done, chunk * sizeof(int16_t));
      done += chunk;
    }
    head_.store(head + count, std::memory_order_release);
    return count;
  }

  // Consumer. What is queued, oldest first, in at most two pieces; they
  // stay valid until pop().
  std::array<std::span<const int16_t>, 2> front() const {
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    const size_t count = size_t(head_.load(std::memory_order_acquire) - tail);
    const size_t at = size_t(tail) & mask_;
    const size_t first = std::min(count, buf_.size() - at);
    return {std::span<const int16_t>(&buf_[at], first),
            std::span<const int16_t>(buf_.data(), count - first)};
  }

  // Consumer. Releases the oldest n samples to the producer.
  void pop(size_t n) {
    tail_.store(tail_.load(std::memory_order_relaxed) + n, std::memory_order_release);
  }

 private:
  std::vector<int16_t> buf_;
  size_t mask_ = 0;
  std::atomic<uint64_t> head_{0};
  std::atomic<uint64_t> tail_{0};
};

}  // namespace vesko
