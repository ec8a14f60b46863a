// Process taps and aggregate devices on the audio server.
//
// A tap names what to record: the playback streams of some processes, or
// the default sink's monitor. Its aggregate device, once started, keeps one
// record stream per source (a monitor stream restricted to one playback
// stream, or the default sink's monitor), each filling a ring on the
// server's thread, which a DeviceMixer (device_mixer.h) mixes into IO cycles
// on the caller's queue as soon as a fragment came.
// A control queue of its own follows the server: new playback streams of a
// tapped process join, moved ones are followed to their new sink, a switch
// of the default sink moves a global tap.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/audio_capture/audio_capture.h"
#include "platform/audio_capture/mixing_capture.h"
#include "platform/audio_capture/device_mixer.h"
#include "platform/audio_capture/linux/capture_backends.h"
#include "platform/audio_capture/linux/record_stream.h"
#include "platform/common/thread_safety.h"
#include "platform/pulse/connection.h"
#include "platform/pulse/object_ids.h"
#include "platform/pulse/stream_owner.h"

namespace vesko::platform {
namespace {

using pulse::Connection;

// A pass runs when a fragment arrives; a timer only paces a track that gets
// nothing, and more often in its first seconds until its first audio (a
// server that joins the stream late). Audio may arrive 1 s late before its
// place is filled with silence; a fill goes up to 0.4 s behind the clock, so
// that the usual jitter of a stream that has just been late does not cut it
// again at once. At least 5 ms to mix: the streams' fragments are cut at
// different places. At the stop, the audio the server recorded until then
// is waited for, a few fragments at most.
constexpr DeviceMixer::Rules kMixRules{
    .pacer = {1.0, 0.4, kRecordFragmentSeconds, 0.05, std::chrono::milliseconds(250)},
    .idlePass = std::chrono::milliseconds(250),
    .joiningPass = std::chrono::milliseconds(50),
    .joiningAtMost = std::chrono::seconds(3),
    .idleSource = std::chrono::milliseconds(300),
    .minPassSeconds = 0.005,
    .stopWait = std::chrono::milliseconds(300),
    .stopPoll = std::chrono::milliseconds(10),
};
// Per source: covers a mixing queue held up for 2 s (what does not fit is
// dropped and counted). The queue touches no file and no pipe that can
// block, but a loaded machine can still hold it up for over a second; every
// tapped stream has a ring, so it is no longer than that.
constexpr double kRingSeconds = 2;

// The server's view that reconciling needs, fetched in one round trip.
struct ServerView {
  std::string defaultSink;
  std::map<std::string, std::string> monitorOfSink;  // sink name to its monitor source
  struct Input {
    uint32_t index;
    pid_t pid;
    pulse::StreamClaim claim;
  };
  std::vector<Input> inputs;
  pulse::Clients clients;
};

bool fetchView(Connection& c, ServerView& v) VESKO_REQUIRES(c) {
  const auto& a = c.api();
  pa_context* ctx = c.context();
  pa_operation* ops[4] = {
      a.pa_context_get_server_info(
          ctx,
          [](pa_context*, const pa_server_info* i, void* u) {
            if (i && i->default_sink_name)
              static_cast<ServerView*>(u)->defaultSink = i->default_sink_name;
          },
          &v),
      a.pa_context_get_sink_info_list(
          ctx,
          [](pa_context*, const pa_sink_info* i, int eol, void* u) {
            if (eol || !i || !i->name || !i->monitor_source_name)
              return;
            static_cast<ServerView*>(u)->monitorOfSink[i->name] = i->monitor_source_name;
          },
          &v),
      a.pa_context_get_sink_input_info_list(
          ctx,
          [](pa_context*, const pa_sink_input_info* i, int eol, void* u) {
            if (eol || !i)
              return;
            static_cast<ServerView*>(u)->inputs.push_back(
                {i->index, 0, {pulse::readClaim(*pulse::api(), i->proplist), i->client}});
          },
          &v),
      pulse::requestClients(c, &v.clients),
  };
  bool ok = true;
  for (auto* op : ops)
    ok = c.wait(op) && ok;
  pulse::HostPids host;
  for (auto& in : v.inputs)
    in.pid = pulse::ownerPid(in.claim, v.clients, host);
  return ok;
}

struct Source {
  std::unique_ptr<RecordStream> stream;  // touched under the connection lock
  std::shared_ptr<FloatRing> ring;
};

// Its mixer's rings are in the device's format, one a source.
struct Device : CaptureDevice {
  bool started = false;
  // key ("monitor:<source>" or "input:<index>") to its stream; control
  // queue only, under the connection lock.
  std::map<std::string, Source> sources;
};

class LinuxAudioCapture final : public MixingAudioCapture {
 public:
  bool processTapsAvailable() override {
    Connection* c = Connection::shared();
    if (!c)
      return false;
    Connection::Lock lock(*c);
    // Recording one playback stream (a monitor stream) came with protocol 13.
    return c->alive() && c->api().pa_context_get_server_protocol_version(c->context()) >= 13;
  }

  AudioStatus createProcessTap(const TapDescription& d, AudioObjectID* tap) override {
    if (!Connection::shared())
      return kAudioNotRunningError;
    return MixingAudioCapture::createProcessTap(d, tap);
  }

  AudioStatus createAggregateDevice(const AggregateDeviceDescription& d,
                                    AudioObjectID* device) override {
    Connection* c = Connection::shared();
    if (!c)
      return kAudioNotRunningError;
    if (d.taps.size() != 1)
      return kAudioUnsupportedOperationError;
    ProcessTaps::Found found;
    if (!taps_.find(d.taps[0].uid, &found))
      return kAudioBadObjectError;
    const AudioObjectID tap = found.id;
    // The device runs at the default sink's own rate and channel count: the
    // format of what the user hears.
    AudioFormat format;
    {
      Connection::Lock lock(*c);
      struct Spec {
        std::string sink;
        pa_sample_spec spec{};
        bool found = false;
      } s;
      bool ok = c->wait(c->api().pa_context_get_server_info(
          c->context(),
          [](pa_context*, const pa_server_info* i, void* u) {
            if (i && i->default_sink_name)
              static_cast<Spec*>(u)->sink = i->default_sink_name;
          },
          &s));
      if (ok && !s.sink.empty())
        ok = c->wait(c->api().pa_context_get_sink_info_by_name(
            c->context(), s.sink.c_str(),
            [](pa_context*, const pa_sink_info* i, int eol, void* u) {
              if (eol || !i)
                return;
              static_cast<Spec*>(u)->spec = i->sample_spec;
              static_cast<Spec*>(u)->found = true;
            },
            &s));
      if (!ok)
        return kAudioNotRunningError;
      // No output at all: record a silent stereo stream at a common rate.
      format.sampleRate = s.found ? s.spec.rate : 48000;
      format.channels = s.found ? s.spec.channels : 2;
    }
    auto dev = std::make_shared<Device>();
    dev->description = d;
    dev->tap = tap;
    dev->format = format;
    dev->mixer = DeviceMixer::create(format, format.channels, kMixRules);
    *device = addDevice(std::move(dev));
    return 0;
  }

 private:
  AudioStatus openDevice(CaptureDevice& d) override {
    auto& dev = static_cast<Device&>(d);
    watchServer();
    AudioStatus status = 0;
    control().postAndWait([&] {
      dev.started = true;
      status = reconcile();
    });
    return status;
  }
  void closeDevice(CaptureDevice& dev) override {
    control().postAndWait([&] { closeSources(static_cast<Device&>(dev)); });
  }
  void tapChanged(AudioObjectID, const TapDescription&) override { reconcileSoon(); }

  SerialQueue& control() {
    std::call_once(controlOnce_, [this] {
      control_ = createSerialQueue("com.kestrovane.vesko.capture.control");
    });
    return *control_;
  }

  // Server events only schedule a reconcile; it runs on the control queue.
  void watchServer() {
    std::call_once(watchOnce_, [this] {
      Connection* c = Connection::shared();
      c->subscribe(pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                          PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK),
                   [this](pa_subscription_event_type_t, uint32_t) { reconcileSoon(); });
    });
  }

  void reconcileSoon() {
    if (pending_.exchange(true))
      return;
    control().post([this] {
      pending_ = false;
      reconcile();
    });
  }

  // Control queue. Makes each started device's record streams match what
  // its tap names now.
  AudioStatus reconcile() {
    Connection* c = Connection::shared();
    if (!c)
      return kAudioNotRunningError;
    std::vector<std::pair<std::shared_ptr<Device>, TapDescription>> work;
    for (auto& dev : devices<Device>())
      if (TapDescription tapped; dev->started && taps_.read(dev->tap, &tapped))
        work.emplace_back(dev, std::move(tapped));
    if (work.empty())
      return 0;
    Connection::Lock lock(*c);
    ServerView view;
    if (!c->alive() || !fetchView(*c, view))
      return kAudioNotRunningError;
    for (auto& [dev, tap] : work) {
      std::map<std::string, std::pair<const char*, uint32_t>> wanted;  // key: source, input
      std::string monitor;
      if (tap.global) {
        auto it = view.monitorOfSink.find(view.defaultSink);
        if (it != view.monitorOfSink.end()) {
          monitor = it->second;
          wanted["monitor:" + monitor] = {monitor.c_str(), PA_INVALID_INDEX};
        }
      } else {
        std::set<pid_t> pids;
        for (AudioObjectID p : tap.processes)
          if (auto pid = pulse_ids::processPid(p))
            pids.insert(*pid);
        for (auto& in : view.inputs)
          if (pids.count(in.pid))
            wanted["input:" + std::to_string(in.index)] = {nullptr, in.index};
      }
      std::vector<std::shared_ptr<FloatRing>> added, removed;
      for (auto it = dev->sources.begin(); it != dev->sources.end();) {
        if (!wanted.count(it->first) || it->second.stream->ended()) {
          removed.push_back(it->second.ring);
          it = dev->sources.erase(it);  // disconnects under the lock
        } else {
          ++it;
        }
      }
      for (auto& [key, where] : wanted) {
        if (dev->sources.count(key))
          continue;
        // Each source in the device's channels, as the user hears it: the
        // recorder averages them. A server's own mono conversion is its
        // choice (PipeWire's adds the channels at -3 dB, so a stereo call
        // comes out 3 dB louder and clips).
        const AudioFormat& format = dev->format;
        auto ring = std::make_shared<FloatRing>(
            size_t(format.sampleRate * kRingSeconds) * format.channels, format.channels);
        DeviceMixer* mixer = dev->mixer.get();  // the device's sources go before it
        auto stream = RecordStream::create(
            *c, dev->description.name, format, where.first, where.second, ring,
            [this] { reconcileSoon(); }, [mixer] { mixer->audioArrived(); });
        if (!stream)
          continue;
        dev->sources[key] = Source{std::move(stream), ring};
        added.push_back(ring);
      }
      for (auto& r : removed)
        dev->mixer->retireRing(r);
      for (auto& r : added)
        dev->mixer->addRing(r);
    }
    return 0;
  }

  void closeSources(Device& dev) {
    Connection* c = Connection::shared();
    if (!c)
      return;
    Connection::Lock lock(*c);
    dev.sources.clear();
    dev.started = false;
  }

  std::once_flag controlOnce_, watchOnce_;
  std::unique_ptr<SerialQueue> control_;
  std::atomic<bool> pending_{false};
};

}  // namespace

AudioCapture* createPulseAudioCapture() {
  return new LinuxAudioCapture();
}

}  // namespace vesko::platform
