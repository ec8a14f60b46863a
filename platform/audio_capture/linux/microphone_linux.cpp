// The microphone engine: one record stream on the default source, in its own
// rate and channel count as 32-bit float, handed to the tap in fixed-size
// buffers on a tap thread of the engine's own.
#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/audio_capture/audio_capture.h"
#include "platform/audio_capture/linux/capture_backends.h"
#include "platform/audio_capture/linux/record_stream.h"
#include "platform/audio_capture/track_pacer.h"
#include "platform/common/thread_safety.h"
#include "platform/pulse/object_ids.h"
#include "platform/pulse/connection.h"

namespace vesko::platform {
namespace {

using pulse::Connection;

// The tap thread runs when a fragment arrives; this timeout only paces a
// source that delivers nothing, and a shorter one, in its first seconds, a
// source that has not delivered yet (a server that joins the stream late),
// so that the files of a killed capture keep up with the clock meanwhile.
constexpr auto kIdleTapInterval = std::chrono::milliseconds(250);
constexpr auto kJoiningTapInterval = std::chrono::milliseconds(50);
constexpr auto kJoiningAtMost = std::chrono::seconds(3);
// At the stop, how long the audio the server recorded until then is waited
// for: a few fragments.
constexpr auto kStopWait = std::chrono::milliseconds(300);
constexpr auto kStopPoll = std::chrono::milliseconds(10);
// Covers a tap thread held up for 4 s: it touches no file and no pipe that
// can block, but a loaded machine can still hold it up; there is one.
constexpr double kRingSeconds = 4;
// Audio may come 0.6 s late before its place is filled with silence: a
// source that delivers nothing for a while (a server that joins a new
// record stream late, a device that stalls) leaves a hole in the track
// rather than shifting the rest of it against the system track. A fill
// stops 0.3 s short of the clock, so the usual jitter after a late stretch
// does not cut the track again at once.
constexpr TrackPacer::Rules kTapRules{0.6, 0.3, kRecordFragmentSeconds, 0.05, kIdleTapInterval};

struct SourceInfo {
  std::string name;
  uint32_t index = PA_INVALID_INDEX;
  AudioFormat format;
};

// Lock held. The default source and its format; none without one.
std::optional<SourceInfo> defaultSource(Connection& c) VESKO_REQUIRES(c) {
  struct State {
    std::string name;
    SourceInfo info;
    bool found = false;
  } s;
  const auto& a = c.api();
  if (!c.wait(a.pa_context_get_server_info(
          c.context(),
          [](pa_context*, const pa_server_info* i, void* u) {
            if (i && i->default_source_name)
              static_cast<State*>(u)->name = i->default_source_name;
          },
          &s)) ||
      s.name.empty())
    return std::nullopt;
  if (!c.wait(a.pa_context_get_source_info_by_name(
          c.context(), s.name.c_str(),
          [](pa_context*, const pa_source_info* i, int eol, void* u) {
            if (eol || !i)
              return;
            auto* st = static_cast<State*>(u);
            st->info.name = i->name;
            st->info.index = i->index;
            st->info.format = AudioFormat{double(i->sample_spec.rate), i->sample_spec.channels};
            st->found = true;
          },
          &s)) ||
      !s.found)
    return std::nullopt;
  return s.info;
}

class LinuxMicrophone final : public MicrophoneEngine {
 public:
  explicit LinuxMicrophone(Connection& c) : c_(c) {
    // Changes are checked against what is recorded on the server's thread
    // with asynchronous queries only, then handed on.
    subscription_ = c_.subscribe(
        pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE),
        [this](pa_subscription_event_type_t t, uint32_t index) { onServerEvent(t, index); });
  }
  ~LinuxMicrophone() override {
    c_.unsubscribe(subscription_);
    removeTap();
    stop();
  }

  std::optional<AudioFormat> inputFormat() override {
    Connection::Lock lock(c_);
    auto s = defaultSource(c_);
    if (!s)
      return std::nullopt;
    return s->format;
  }

  std::optional<uint32_t> defaultInputDevice() override {
    Connection::Lock lock(c_);
    auto s = defaultSource(c_);
    if (!s)
      return std::nullopt;
    AudioObjectID id = pulse_ids::source(s->index);
    if (id == 0)
      return std::nullopt;
    return id;
  }

  void installTap(uint32_t bufferFrames,
                  const AudioFormat& format,
                  MicrophoneTapBlock block) override {
    assert(mainLoop().onMainThread());
    removeTap();
    tapFormat_ = format;
    ring_ = std::make_shared<FloatRing>(size_t(format.sampleRate * kRingSeconds) * format.channels,
                                        format.channels);
    MutexLock hold(m_);
    tapStop_ = false;
    startedAt_ = 0;
    tapEnd_ = 0;
    needed_ = bufferFrames;
    tapThread_ = std::thread([this, bufferFrames, block = std::move(block), ring = ring_, format] {
      serveTap(bufferFrames, block, ring, format);
    });
  }

  void removeTap() override {
    assert(mainLoop().onMainThread());
    if (!tapThread_.joinable())
      return;
    // What the server recorded until now reaches the ring a fragment or so
    // later: the tap thread holds its passes while it is waited for, a few
    // fragments at most, rather than fill it with silence. Then the stream
    // stops, so the last pass sees all of it, and the track ends here.
    if (trackOrigin_ != 0) {
      const Duration end = clock().monotonic();
      tapEnd_ = end.count();
      const auto due = int64_t(std::chrono::duration<double>(end - Duration(trackOrigin_)).count() *
                               tapFormat_.sampleRate);
      for (const Duration until = end + kStopWait; clock().monotonic() < until;
           clock().sleepFor(kStopPoll))
        if (ring_->sinceLastWrite() > kStopWait ||
            int64_t(ring_->availableFrames()) >= due - tapPosition_.load())
          break;
    }
    disconnect();
    {
      MutexLock hold(m_);
      tapStop_ = true;
    }
    wake_.notify_all();
    tapThread_.join();
  }

  bool start(std::string* error) override {
    assert(mainLoop().onMainThread());
    auto failed = [error](std::string why) {
      *error = std::move(why);
      return false;
    };
    if (!ring_)
      return failed("no microphone tap installed");
    Connection::Lock lock(c_);
    if (!c_.alive())
      return failed(c_.lastError());
    auto s = defaultSource(c_);
    if (!s)
      return failed("no default audio input");
    recorded_ = s->name;
    notified_ = false;
    stream_ = RecordStream::create(
        c_, "Vesko microphone", tapFormat_, s->name.c_str(), PA_INVALID_INDEX, ring_,
        [this] { changed(); }, [this, ring = ring_.get()] { fragmentArrived(*ring); });
    if (!stream_)
      return failed(c_.lastError());
    bool ok = c_.waitUntil([&] {
      auto st = stream_->state();
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (!ok || stream_->state() != PA_STREAM_READY) {
      std::string why = c_.lastError();
      stream_.reset();
      return failed(why);
    }
    // One track across restarts (a route change): it keeps the time of the
    // first start.
    if (trackOrigin_ == 0)
      trackOrigin_ = clock().monotonic().count();
    startedAt_ = trackOrigin_;
    return true;
  }

  void stop() override {
    assert(mainLoop().onMainThread());
    disconnect();
  }

  void setConfigurationChangeHandler(std::function<void()> handler) override {
    Connection::Lock lock(c_);
    handler_ = std::move(handler);
  }

 private:
  void disconnect() {
    Connection::Lock lock(c_);
    stream_.reset();
    recorded_.clear();
  }

  // Server thread, lock held.
  void onServerEvent(pa_subscription_event_type_t t, uint32_t index) {
    c_.lockHeld();
    if (recorded_.empty() || notified_)
      return;
    auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && type == PA_SUBSCRIPTION_EVENT_REMOVE) {
      if (stream_ && stream_->sourceIndex() == index)
        changed();
      return;
    }
    if (facility != PA_SUBSCRIPTION_EVENT_SERVER)
      return;
    pa_operation* op = c_.api().pa_context_get_server_info(
        c_.context(),
        [](pa_context*, const pa_server_info* i, void* u) {
          auto* self = static_cast<LinuxMicrophone*>(u);
          if (!i || self->recorded_.empty())
            return;
          std::string now = i->default_source_name ? i->default_source_name : "";
          if (now != self->recorded_)
            self->changed();
        },
        this);
    if (op)
      c_.api().pa_operation_unref(op);
  }

  // Server thread: wakes the tap thread (a lock held for a flag only) once
  // the ring completes a tap buffer; the server hands audio over in pieces,
  // and waking for a piece that fills no buffer would only cost a thread
  // switch. The idle timeout still paces a source that stalls.
  void fragmentArrived(const FloatRing& ring) {
    if (ring.availableFrames() < needed_.load(std::memory_order_relaxed))
      return;
    {
      MutexLock hold(m_);
      fragment_ = true;
    }
    wake_.notify_one();
  }

  // Server thread, lock held. One notice per recorded source.
  void changed() {
    if (notified_)
      return;
    notified_ = true;
    if (handler_)
      handler_();
  }

  // The tap thread: whole buffers from the ring, kept in time with the
  // clock by the pacer, and what is left when the tap goes.
  void serveTap(uint32_t frames,
                const MicrophoneTapBlock& block,
                const std::shared_ptr<FloatRing>& ring,
                AudioFormat format) {
    const uint32_t ch = format.channels;
    std::vector<float> buffer(size_t(frames) * ch);
    uint32_t fill = 0;
    TrackPacer pacer(format.sampleRate, kTapRules, clock());
    // n frames into the tap buffers: silence, or the ring's audio with
    // silence where it has none.
    auto put = [&](int64_t n, bool silent) {
      while (n > 0) {
        uint32_t chunk = uint32_t(std::min<int64_t>(n, frames - fill));
        float* at = buffer.data() + size_t(fill) * ch;
        size_t got = silent ? 0 : ring->read(at, chunk);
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
        MutexLock lock(m_);
        const bool joining =
            !pacer.heard() &&
            (!pacer.started() || clock().monotonic() - pacer.origin() < kJoiningAtMost);
        lock.waitFor(wake_, joining ? kJoiningTapInterval : kIdleTapInterval,
                     [this]() VESKO_REQUIRES(m_) { return tapStop_ || fragment_; });
        fragment_ = false;
        last = tapStop_;
      }
      if (!last && tapEnd_.load() != 0)
        continue;  // the stop waits for the server's last audio
      if (!pacer.started())
        if (int64_t at = startedAt_.load(); at != 0)
          pacer.start(Duration(at), int64_t(trackSeconds_ * format.sampleRate));
      const int64_t avail = int64_t(ring->availableFrames());
      const int64_t end = tapEnd_.load();
      const auto plan =
          last && end != 0 ? pacer.finish(avail, Duration(end)) : pacer.next(avail, avail, last);
      put(plan.silence, true);
      if (plan.keep < avail)
        ring->discard(size_t(avail - plan.keep));
      put(plan.take, false);
      needed_.store(frames - fill, std::memory_order_relaxed);
      tapPosition_.store(pacer.position());
      if (last) {
        if (fill > 0)
          block(AudioBufferView{format, buffer.data(), fill});
        if (pacer.started())
          trackSeconds_ = double(pacer.position()) / format.sampleRate;
        return;
      }
    }
  }

  Connection& c_;
  Connection::SubscriptionId subscription_ = 0;
  AudioFormat tapFormat_;
  std::shared_ptr<FloatRing> ring_;
  std::unique_ptr<RecordStream> stream_;  // under the connection lock
  std::string recorded_;                  // under the connection lock
  bool notified_ = false;                 // under the connection lock
  std::function<void()> handler_;         // under the connection lock

  Mutex m_;
  std::condition_variable wake_;
  bool tapStop_ VESKO_GUARDED_BY(m_) = false;
  bool fragment_ VESKO_GUARDED_BY(m_) = false;  // a fragment came since the tap thread looked
  std::atomic<int64_t> startedAt_{0};           // the track's origin once started; 0 before
  std::atomic<size_t> needed_{0};               // frames that complete the tap thread's buffer
  std::atomic<int64_t> tapPosition_{0};         // the tap thread's track position after a pass
  std::atomic<int64_t> tapEnd_{0};              // the track's end once the tap is being removed
  int64_t trackOrigin_ = 0;  // main thread: clock().monotonic() at the first start
  double trackSeconds_ = 0;  // what earlier taps handed on; one tap thread at a time
  std::thread tapThread_;
};

}  // namespace

std::unique_ptr<MicrophoneEngine> createPulseMicrophone(std::string* error) {
  Connection* c = Connection::shared();
  if (!c) {
    *error = "audio server unavailable";
    return nullptr;
  }
  return std::make_unique<LinuxMicrophone>(*c);
}

}  // namespace vesko::platform
