// The microphone engines' tap, shared by the backends of both protocols: a
// ring that the server's thread fills, handed on in buffers of a fixed frame
// count on a tap thread of its own, kept in time with the clock by a
// TrackPacer; one track across restarts of the stream (a route change). What
// the protocols differ in is in Rules.
//
// The tap thread runs when a buffer is complete (audioArrived()); a timeout
// only paces a source that delivers nothing, and a shorter one a source
// that has not delivered yet (a server that joins the stream late), so that
// the files of a killed capture keep up with the clock meanwhile.
//
// Owned by its engine; install() and remove() on the main thread, one tap
// thread at a time.
#pragma once

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <functional>
#include <memory>
#include <thread>

#include "platform/audio_capture/audio_capture.h"
#include "platform/audio_capture/float_ring.h"
#include "platform/audio_capture/track_pacer.h"
#include "platform/common/thread_safety.h"

namespace vesko::platform {

class MicrophoneTap {
 public:
  struct Rules {
    TrackPacer::Rules pacer;
    Duration idlePass{};                       // the tap thread's timeout once audio came
    Duration joiningPass{};                    // before, for at most joiningAtMost
    Duration joiningAtMost = Duration::max();  // from the start
    // Covers a tap thread held up this long: it touches no file and no pipe
    // that can block, but a loaded machine can still hold it up.
    double ringSeconds = 4;
    // At the stop, how long the audio the server recorded until then is
    // waited for, polled every stopPoll; the track then ends at the stop.
    // Zero: the last pass takes everything the ring holds and fills up to
    // the clock.
    Duration stopWait{};
    Duration stopPoll = std::chrono::milliseconds(10);
  };

  explicit MicrophoneTap(const Rules& rules, Clock& clock = platform::clock());
  // The tap must be removed first.
  ~MicrophoneTap();

  // Main thread, no tap installed: a new ring, and the tap thread that
  // hands it on to block in buffers of frames frames.
  void install(uint32_t frames, const AudioFormat& format, MicrophoneTapBlock block)
      VESKO_EXCLUDES(lock_);
  bool installed() const { return thread_.joinable(); }
  // What the stream writes into; null before the first install().
  const std::shared_ptr<FloatRing>& ring() const { return ring_; }
  const AudioFormat& format() const { return format_; }

  // Main thread: the stream runs. The track keeps the time of the first
  // start.
  void started();
  // Main thread. With Rules::stopWait, waits for the server's audio up to
  // now, a few fragments at most, holding the tap thread's passes; then
  // stopStream(), so the last pass sees all of it; then the last pass, and
  // the tap thread ends. Once it has returned the block is not called
  // again. Does nothing when no tap is installed.
  void remove(const std::function<void()>& stopStream) VESKO_EXCLUDES(lock_);

  // The server's thread, after audio went into the ring: wakes the tap
  // thread (a lock held for a flag only) once the ring completes a tap
  // buffer; waking for a piece that fills none would only cost a thread
  // switch.
  void audioArrived() VESKO_EXCLUDES(lock_);

 private:
  void serve(uint32_t frames, const MicrophoneTapBlock& block) VESKO_EXCLUDES(lock_);

  const Rules rules_;
  Clock& clock_;
  AudioFormat format_;               // main thread; the tap thread's copy is its own
  std::shared_ptr<FloatRing> ring_;  // main thread

  Mutex lock_;
  std::condition_variable wake_;
  bool stopping_ VESKO_GUARDED_BY(lock_) = false;
  bool arrived_ VESKO_GUARDED_BY(lock_) = false;  // audio came since the tap thread looked
  std::atomic<int64_t> startedAt_{0};             // the track's origin once started; 0 before
  std::atomic<size_t> needed_{0};                 // frames that complete the tap thread's buffer
  std::atomic<int64_t> position_{0};              // the tap thread's track position after a pass
  std::atomic<int64_t> end_{0};                   // the track's end once the tap is being removed
  int64_t origin_ = 0;                            // main thread: the clock at the first start
  double trackSeconds_ = 0;  // what earlier taps handed on; one tap thread at a time
  std::thread thread_;
};

// A microphone engine around a MicrophoneTap, the same for both protocols
// apart from the stream: the tap's install and removal, and the stop. An
// engine adds what talks to its server, and calls removeTap() and stop()
// in its own destructor.
class TappedMicrophone : public MicrophoneEngine {
 public:
  void installTap(uint32_t bufferFrames,
                  const AudioFormat& format,
                  MicrophoneTapBlock block) final {
    assert(mainLoop().onMainThread());
    removeTap();
    tap_.install(bufferFrames, format, std::move(block));
  }
  void removeTap() final {
    assert(mainLoop().onMainThread());
    tap_.remove([this] { disconnect(); });
  }
  void stop() final {
    assert(mainLoop().onMainThread());
    disconnect();
  }

 protected:
  explicit TappedMicrophone(const MicrophoneTap::Rules& rules) : tap_(rules) {}
  // Main thread: the stream goes, and what it recorded from.
  virtual void disconnect() = 0;

  MicrophoneTap tap_;
};

}  // namespace vesko::platform
