// A single-producer, single-consumer ring of float samples. The audio
// server's thread writes, one worker reads; neither ever waits or allocates.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vesko::platform {

class FloatRing {
 public:
  // Holds capacity samples, rounded up to whole frames; writes and reads
  // move whole frames. Exactly that: every tapped stream has a ring, and a
  // power-of-two size would waste up to half of each.
  FloatRing(size_t capacity, uint32_t channels) : channels_(channels ? channels : 1) {
    capacity = std::max<size_t>(capacity, channels_);
    buf_.assign(capacity + (channels_ - capacity % channels_) % channels_, 0.0f);
  }

  uint32_t channels() const { return channels_; }
  size_t availableFrames() const {
    return (head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed)) /
           channels_;
  }

  // Producer. samples == nullptr writes silence. What does not fit is
  // dropped and counted, so a stalled reader never stalls the writer.
  void write(const float* samples, size_t count) {
    count -= count % channels_;
    size_t head = head_.load(std::memory_order_relaxed);
    size_t free = buf_.size() - (head - tail_.load(std::memory_order_acquire));
    free -= free % channels_;
    if (count > free) {
      dropped_.fetch_add((count - free) / channels_, std::memory_order_relaxed);
      count = free;
    }
    for (size_t done = 0, at = head % buf_.size(); done < count; at = 0) {
      size_t chunk = std::min(count - done, buf_.size() - at);
      if (samples)
        std::memcpy(&buf_[at], samples + done, chunk * sizeof(float));
      else
        std::memset(&buf_[at], 0, chunk * sizeof(float));
      done += chunk;
    }
    head_.store(head + count, std::memory_order_release);
    lastWrite_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                     std::memory_order_relaxed);
  }

  // When the producer last wrote (steady clock), 0 before the first write.
  std::chrono::steady_clock::duration sinceLastWrite() const {
    auto at = lastWrite_.load(std::memory_order_relaxed);
    if (at == 0)
      return std::chrono::steady_clock::duration::max();
    return std::chrono::steady_clock::now().time_since_epoch() -
           std::chrono::steady_clock::duration(at);
  }

  // Consumer. Reads up to frames frames; returns the frames read. When add
  // is set the samples are added to out instead of copied.
  size_t read(float* out, size_t frames, bool add = false) {
    size_t tail = tail_.load(std::memory_order_relaxed);
    size_t avail = head_.load(std::memory_order_acquire) - tail;
    size_t count = std::min(avail, frames * channels_);
    count -= count % channels_;
    for (size_t done = 0, at = tail % buf_.size(); done < count; at = 0) {
      size_t chunk = std::min(count - done, buf_.size() - at);
      if (add)
        for (size_t i = 0; i < chunk; ++i)
          out[done + i] += buf_[at + i];
      else
        std::memcpy(out + done, &buf_[at], chunk * sizeof(float));
      done += chunk;
    }
    tail_.store(tail + count, std::memory_order_release);
    return count / channels_;
  }

  // Consumer. Drops up to frames of the oldest frames; returns how many.
  size_t discard(size_t frames) {
    size_t tail = tail_.load(std::memory_order_relaxed);
    size_t avail = head_.load(std::memory_order_acquire) - tail;
    size_t count = std::min(avail, frames * channels_);
    count -= count % channels_;
    tail_.store(tail + count, std::memory_order_release);
    return count / channels_;
  }

  uint64_t droppedFrames() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  uint32_t channels_;
  std::vector<float> buf_;
  std::atomic<size_t> head_{0};
  std::atomic<size_t> tail_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<std::chrono::steady_clock::rep> lastWrite_{0};
};

}  // namespace vesko::platform
