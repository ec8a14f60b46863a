// The microphone engine: one record stream on the default source, in its own
// rate and channel count as 32-bit float, into the ring of a MicrophoneTap
// (microphone_tap.h), which hands it to the tap in fixed-size buffers.
#include <cassert>

#include "platform/audio_capture/audio_capture.h"
#include "platform/audio_capture/linux/capture_backends.h"
#include "platform/audio_capture/linux/record_stream.h"
#include "platform/audio_capture/microphone_tap.h"
#include "platform/common/thread_safety.h"
#include "platform/pulse/connection.h"
#include "platform/pulse/object_ids.h"

namespace vesko::platform {
namespace {

using pulse::Connection;

// The tap thread runs when a fragment arrives; its timeout only paces a
// source that delivers nothing, and a shorter one, in its first seconds, a
// source that has not delivered yet. Audio may come 0.6 s late before its
// place is filled with silence: a source that delivers nothing for a while
// (a server that joins a new record stream late, a device that stalls)
// leaves a hole in the track rather than shifting the rest of it against
// the system track. A fill stops 0.3 s short of the clock, so the usual
// jitter after a late stretch does not cut the track again at once. The
// ring covers a tap thread held up for 4 s. At the stop, the audio the
// server recorded until then is waited for, a few fragments at most.
constexpr MicrophoneTap::Rules kTapRules{
    .pacer = {0.6, 0.3, kRecordFragmentSeconds, 0.05, std::chrono::milliseconds(250)},
    .idlePass = std::chrono::milliseconds(250),
    .joiningPass = std::chrono::milliseconds(50),
    .joiningAtMost = std::chrono::seconds(3),
    .ringSeconds = 4,
    .stopWait = std::chrono::milliseconds(300),
    .stopPoll = std::chrono::milliseconds(10),
};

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

class LinuxMicrophone final : public TappedMicrophone {
 public:
  explicit LinuxMicrophone(Connection& c) : TappedMicrophone(kTapRules), c_(c) {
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

  bool start(std::string* error) override {
    assert(mainLoop().onMainThread());
    auto failed = [error](std::string why) {
      *error = std::move(why);
      return false;
    };
    if (!tap_.ring())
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
        c_, "Vesko microphone", tap_.format(), s->name.c_str(), PA_INVALID_INDEX, tap_.ring(),
        [this] { changed(); }, [this] { tap_.audioArrived(); });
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
    tap_.started();
    return true;
  }

  void setConfigurationChangeHandler(std::function<void()> handler) override {
    Connection::Lock lock(c_);
    handler_ = std::move(handler);
  }

 private:
  void disconnect() override {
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

  // Server thread, lock held. One notice per recorded source.
  void changed() {
    if (notified_)
      return;
    notified_ = true;
    if (handler_)
      handler_();
  }

  Connection& c_;
  Connection::SubscriptionId subscription_ = 0;
  std::unique_ptr<RecordStream> stream_;  // under the connection lock
  std::string recorded_;                  // under the connection lock
  bool notified_ = false;                 // under the connection lock
  std::function<void()> handler_;         // under the connection lock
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
