/*
 * Carries microphone audio from a ring to a block in buffers of fixed size, on a thread that lives
 * from install() to remove(). audioArrived() wakes that thread, and each pass of serve() asks the
 * pacer how much silence to insert, how much audio to take and how much to drop. remove() can hold
 * the passes back until the last audio is in, then stops the stream and joins the thread. The
 * first start time and the length handed on outlive a tap, so the next one continues the same
 * track.
 */
#include "platform/audio_capture/microphone_tap.h"

#include <algorithm>
#include <cassert>
#include <vector>

namespace vesko::platform {

MicrophoneTap::MicrophoneTap(const Rules& rules, Clock& clock) : rules_(rules), clock_(clock) {}

MicrophoneTap::~MicrophoneTap() {
  assert(!thread_.joinable());
}

void MicrophoneTap::install(uint32_t frames, const AudioFormat& format, MicrophoneTapBlock block) {
  assert(!thread_.joinable());
  format_ = format;
  // The size is in samples: 4 s of 48000 Hz stereo is 384000.
  ring_ = std::make_shared<FloatRing>(
      size_t(format.sampleRate * rules_.ringSeconds) * format.channels, format.channels);
  MutexLock hold(lock_);
  stopping_ = false;
  // origin_ and trackSeconds_ are deliberately left alone here: they carry the track over to this
  // tap. The zero keeps the pacer unstarted until started() is called.
  startedAt_ = 0;
  end_ = 0;
  needed_ = frames;
  thread_ = std::thread([this, frames, block = std::move(block)] { serve(frames, block); });
}

void MicrophoneTap::started() {
  if (origin_ == 0)
    origin_ = clock_.monotonic().count();
  startedAt_ = origin_;
}

void MicrophoneTap::remove(const std::function<void()>& stopStream) {
  if (!thread_.joinable())
    return;
  if (rules_.stopWait > Duration::zero() && origin_ != 0) {
    const Duration end = clock_.monotonic();
    end_ = end.count();
    // The frames the track should have by now. Stopped 10 s after the start at 48000 Hz, 480000
    // are due; with position_ at 475200, the loop waits until the ring holds 4800.
    const auto due = int64_t(std::chrono::duration<double>(end - Duration(origin_)).count() *
                             format_.sampleRate);
    for (const Duration until = end + rules_.stopWait; clock_.monotonic() < until;
         clock_.sleepFor(rules_.stopPoll))
      if (ring_->sinceLastWrite() > rules_.stopWait ||
          int64_t(ring_->availableFrames()) >= due - position_.load())
        break;
  }
  stopStream();
  {
    MutexLock hold(lock_);
    // Set under the lock, so that the tap thread cannot check its condition, miss the flag and
    // sleep through the wake-up.
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void MicrophoneTap::audioArrived() {
  if (ring_->availableFrames() < needed_.load(std::memory_order_relaxed))
    return;
  {
    MutexLock hold(lock_);
    arrived_ = true;
  }
  wake_.notify_one();
}

// Whole buffers from the ring, kept in time with the clock by the pacer,
// and what is left when the tap goes.
void MicrophoneTap::serve(uint32_t frames, const MicrophoneTapBlock& block) {
  const AudioFormat format = format_;
  FloatRing& ring = *ring_;
  const uint32_t ch = format.channels;
  std::vector<float> buffer(size_t(frames) * ch);
  uint32_t fill = 0;
  TrackPacer pacer(format.sampleRate, rules_.pacer, clock_);
  // n frames into the tap buffers: silence, or the ring's audio with
  // silence where it has none.
  auto put = [&](int64_t n, bool silent) {
    while (n > 0) {
      // At most what the buffer still lacks. With 1024-frame buffers and 1000 filled, 100 frames
      // go in as 24, which completes a buffer and calls the block, and 76 that stay for later.
      uint32_t chunk = uint32_t(std::min<int64_t>(n, frames - fill));
      float* at = buffer.data() + size_t(fill) * ch;
      size_t got = silent ? 0 : ring.read(at, chunk);
      std::fill_n(at + got * ch, size_t(chunk - got) * ch, 0.0f);
      fill += chunk;
      n -= chunk;
      if (fill == frames) {
        block(AudioBufferView{format, buffer.data(), frames});
        fill = 0;
      }
    }
  };
  for (;;) {
    bool last;
    {
      MutexLock lock(lock_);
      // The short timeout applies until the pacer has heard audio, but no longer than
      // joiningAtMost after its origin.
      const bool joining =
          !pacer.heard() &&
          (!pacer.started() || clock_.monotonic() - pacer.origin() < rules_.joiningAtMost);
      lock.waitFor(wake_, joining ? rules_.joiningPass : rules_.idlePass,
                   [this]() VESKO_REQUIRES(lock_) { return stopping_ || arrived_; });
      arrived_ = false;
      last = stopping_;
    }
    if (!last && end_.load() != 0)
      continue;  // the stop waits for the server's last audio
    if (!pacer.started())
      if (int64_t at = startedAt_.load(); at != 0)
        pacer.start(Duration(at), int64_t(trackSeconds_ * format.sampleRate));
    const int64_t avail = int64_t(ring.availableFrames());
    const int64_t end = end_.load();
    const auto plan =
        last && end != 0 ? pacer.finish(avail, Duration(end)) : pacer.next(avail, avail, last);
    put(plan.silence, true);
    // The surplus goes before the take, so that what is read next comes from the audio to be kept.
    if (plan.keep < avail)
      ring.discard(size_t(avail - plan.keep));
    put(plan.take, false);
    needed_.store(frames - fill, std::memory_order_relaxed);
    position_.store(pacer.position());
    if (last) {
      // The last buffer may be shorter than the rest; its view carries the real frame count.
      if (fill > 0)
        block(AudioBufferView{format, buffer.data(), fill});
      if (pacer.started())
        trackSeconds_ = double(pacer.position()) / format.sampleRate;
      return;
    }
  }
}

}  // namespace vesko::platform
