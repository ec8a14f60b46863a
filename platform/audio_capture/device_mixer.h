// The IO procs of a capture device, shared by the backends of both protocols:
// what the server's thread writes into the device's rings is mixed and handed
// on in IO cycles on each proc's queue, kept in time with the clock by a
// TrackPacer. What the protocols differ in is in Rules.
//
// A pass runs when audio arrives (audioArrived() on the server's thread
// checks a flag and the rings' fill, and posts); a repeating timer on the
// proc's queue only paces a track that gets nothing, more often before its
// first audio, so that the files of a killed capture keep up with the clock
// meanwhile. The rings are the backend's; the mixer reads them on the queue.
//
// Owned through a shared_ptr by the backend's device, which outlives its
// procs' passes: stop() waits for them.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "platform/audio_capture/audio_capture.h"
#include "platform/audio_capture/float_ring.h"
#include "platform/audio_capture/track_pacer.h"
#include "platform/common/thread_safety.h"

namespace vesko::platform {

class DeviceMixer : public std::enable_shared_from_this<DeviceMixer> {
 public:
  struct Rules {
    TrackPacer::Rules pacer;
    Duration idlePass{};                       // the timer's period once audio came
    Duration joiningPass{};                    // before, for at most joiningAtMost
    Duration joiningAtMost = Duration::max();  // from the start
    // A source that delivered nothing for this long does not hold the mix
    // back (holdingsOf()).
    Duration idleSource{};
    // Audio every live ring holds before it wakes a pass: a pass for a
    // sliver would cost a thread switch for next to nothing.
    double minPassSeconds = 0;
    // At the stop, how long the audio the server recorded until then is
    // waited for, polled every stopPoll; the track then ends at the stop.
    // Zero: the last pass takes everything the rings hold and fills up to
    // the clock.
    Duration stopWait{};
    Duration stopPoll = std::chrono::milliseconds(10);
  };

  // One IO proc: its queue, its block, its track.
  class Proc;

  // format: the device's; every ring has ringChannels, averaged to mono,
  // and the rings are mixed by adding.
  static std::shared_ptr<DeviceMixer> create(const AudioFormat& format,
                                             uint32_t ringChannels,
                                             const Rules& rules,
                                             Clock& clock = platform::clock());

  // Any thread. A ring joins the mix; a retired one is drained, then
  // dropped.
  void addRing(std::shared_ptr<FloatRing> ring) VESKO_EXCLUDES(lock_);
  void retireRing(const std::shared_ptr<FloatRing>& ring) VESKO_EXCLUDES(lock_);

  std::shared_ptr<Proc> makeProc(SerialQueue& queue, IOBlock block);
  // Any thread but the proc's queue. Its track starts now; from then on
  // audio that arrives wakes its passes.
  void start(const std::shared_ptr<Proc>& proc) VESKO_EXCLUDES(lock_);
  // Any thread but the proc's queue. Its track ends now (Rules::stopWait);
  // once it has returned no pass of the proc runs. Safe when not started.
  void stop(const std::shared_ptr<Proc>& proc) VESKO_EXCLUDES(lock_);

  // The server's thread, after audio went into a ring: wakes the running
  // proc, once until its pass.
  void audioArrived() VESKO_EXCLUDES(lock_);

  DeviceMixer(const AudioFormat& format, uint32_t ringChannels, const Rules& rules, Clock& clock);

 private:
  // The proc's queue. With final, the last pass.
  void pass(Proc& proc, bool final) VESKO_EXCLUDES(lock_);
  // The proc's queue: whether every ring that delivers holds its audio up
  // to end.
  bool coveredUntil(Proc& proc, Duration end) VESKO_EXCLUDES(lock_);

  const AudioFormat format_;
  const uint32_t ringChannels_;
  const Rules rules_;
  Clock& clock_;
  Mutex lock_;
  std::vector<std::shared_ptr<FloatRing>> rings_ VESKO_GUARDED_BY(lock_);
  std::vector<std::shared_ptr<FloatRing>> retiring_ VESKO_GUARDED_BY(lock_);
  // The running proc that arriving audio wakes. Set while it runs, so a
  // posted pass never outlives it (stop() waits for the queue after
  // clearing it).
  Proc* wake_ VESKO_GUARDED_BY(lock_) = nullptr;
  std::vector<SourceHolding> arrived_ VESKO_GUARDED_BY(lock_);  // reused
  std::atomic<bool> passPending_{false};
};

class DeviceMixer::Proc {
 public:
  Proc(SerialQueue& queue, IOBlock block) : queue_(queue), block_(std::move(block)) {}

 private:
  friend class DeviceMixer;
  SerialQueue& queue_;
  IOBlock block_;
  // On the queue only.
  bool running_ = false;
  std::optional<TrackPacer> pacer_;
  std::optional<Duration> end_;  // the stop, for its last pass
  std::vector<float> mix_, frames_;
  // Reused at every pass so that a pass allocates nothing once warm.
  std::vector<std::shared_ptr<FloatRing>> rings_, retiring_;
  std::vector<SourceHolding> holdings_;
  // While it runs; 0 before and after. Any thread reads it, so a pass on
  // audio can put the idle pass off.
  std::atomic<SerialQueue::TimerId> idleTimer_{0};
};

}  // namespace vesko::platform
