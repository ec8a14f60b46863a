// The audio hardware layer on the PulseAudio client library (PulseAudio, and
// PipeWire through pipewire-pulse). docs/platform-linux.md gives the mapping
// of objects and properties.
//
// A read fetches the whole server state in one round trip: server info,
// sinks, sources, playback and record streams, requested together and waited
// for once. Inside a read batch that state is reused.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "platform/applications/applications.h"
#include "platform/common/utf8.h"
#include "platform/core_audio/core_audio.h"
#include "platform/core_audio/linux/object_ids.h"
#include "platform/loop/loop.h"
#include "platform/pulse/connection.h"
#include "platform/pulse/stream_owner.h"

namespace vesko::platform {
namespace {

using pulse::Api;
using pulse::Connection;

constexpr int kVolumeSettleTries = 50;
constexpr auto kVolumeSettlePoll = std::chrono::milliseconds(10);

struct Device {
  uint32_t index = 0;
  std::string name;
  bool running = false;
  pa_cvolume volume{};
};

struct Stream {
  pulse::StreamClaim claim;
  bool corked = false;
};

struct Process {
  pid_t pid = 0;  // 0: a process whose host pid cannot be known
  bool runningOutput = false;
  bool runningInput = false;
  std::string streamAppId;
  std::optional<std::string> bundleID;  // worked out on first read
};

struct State {
  bool full = false;  // every device, not only the defaults
  std::string defaultSink, defaultSource;
  std::vector<Device> sinks, sources;
  std::vector<Stream> playback, record;
  pulse::Clients clients;
  std::map<AudioObjectID, Process> processes;  // by pid, then pidless by client

  const Device* sink(AudioObjectID id) const {
    auto i = pulse_ids::sinkIndex(id);
    if (!i)
      return nullptr;
    for (auto& d : sinks)
      if (d.index == *i)
        return &d;
    return nullptr;
  }
  const Device* source(AudioObjectID id) const {
    auto i = pulse_ids::sourceIndex(id);
    if (!i)
      return nullptr;
    for (auto& d : sources)
      if (d.index == *i)
        return &d;
    return nullptr;
  }
  Process* process(AudioObjectID id) {
    auto it = processes.find(id);
    return it == processes.end() ? nullptr : &it->second;
  }
};

Stream readStream(const Api& a, pa_proplist* p, uint32_t client, bool corked) {
  return Stream{{pulse::readClaim(a, p), client}, corked};
}

void onSink(pa_context*, const pa_sink_info* i, int eol, void* u) {
  if (eol || !i)
    return;
  static_cast<State*>(u)->sinks.push_back(
      {i->index, i->name ? i->name : "", i->state == PA_SINK_RUNNING, i->volume});
}

void onSource(pa_context*, const pa_source_info* i, int eol, void* u) {
  if (eol || !i)
    return;
  static_cast<State*>(u)->sources.push_back(
      {i->index, i->name ? i->name : "", i->state == PA_SOURCE_RUNNING, i->volume});
}

void onPlayback(pa_context*, const pa_sink_input_info* i, int eol, void* u) {
  if (eol || !i)
    return;
  static_cast<State*>(u)->playback.push_back(
      readStream(*pulse::api(), i->proplist, i->client, i->corked != 0));
}

void onRecord(pa_context*, const pa_source_output_info* i, int eol, void* u) {
  if (eol || !i)
    return;
  static_cast<State*>(u)->record.push_back(
      readStream(*pulse::api(), i->proplist, i->client, i->corked != 0));
}

// Fetches the server state; false when the server cannot be asked. Without
// full, only the default devices are fetched (the server resolves its own
// default names), which is all a snapshot reads.
bool fetchState(State& st, bool full) {
  Connection* c = Connection::shared();
  if (!c)
    return false;
  const Api& a = c->api();
  Connection::Lock lock(*c);
  if (!c->alive())
    return false;
  pa_context* ctx = c->context();
  st.full = full;
  bool ok;
  if (full) {
    ok = c->waitAll({
        a.pa_context_get_server_info(
            ctx,
            [](pa_context*, const pa_server_info* i, void* u) {
              auto* s = static_cast<State*>(u);
              if (!i)
                return;
              s->defaultSink = i->default_sink_name ? i->default_sink_name : "";
              s->defaultSource = i->default_source_name ? i->default_source_name : "";
            },
            &st),
        a.pa_context_get_sink_info_list(ctx, onSink, &st),
        a.pa_context_get_source_info_list(ctx, onSource, &st),
        a.pa_context_get_sink_input_info_list(ctx, onPlayback, &st),
        a.pa_context_get_source_output_info_list(ctx, onRecord, &st),
        pulse::requestClients(*c, &st.clients),
    });
  } else {
    // A missing default answers with an error and no device.
    ok = c->waitAll({
        a.pa_context_get_sink_info_by_name(ctx, "@DEFAULT_SINK@", onSink, &st),
        a.pa_context_get_source_info_by_name(ctx, "@DEFAULT_SOURCE@", onSource, &st),
        a.pa_context_get_sink_input_info_list(ctx, onPlayback, &st),
        a.pa_context_get_source_output_info_list(ctx, onRecord, &st),
        pulse::requestClients(*c, &st.clients),
    });
    if (!st.sinks.empty())
      st.defaultSink = st.sinks[0].name;
    if (!st.sources.empty())
      st.defaultSource = st.sources[0].name;
  }
  if (!ok)
    return false;
  pulse::HostPids host;
  for (auto* list : {&st.playback, &st.record}) {
    for (auto& s : *list) {
      pid_t pid = pulse::ownerPid(s.claim, st.clients, host);
      AudioObjectID id = pid > 0 ? pulse_ids::process(pid) : pulse_ids::client(s.claim.client);
      if (id == kAudioObjectUnknown)
        continue;  // streams of the server's own modules
      Process& p = st.processes[id];
      p.pid = pid;
      if (!s.corked)
        (list == &st.playback ? p.runningOutput : p.runningInput) = true;
      if (p.streamAppId.empty())
        p.streamAppId = pulse::ownerAppId(s.claim, st.clients);
    }
  }
  // This process is a client of the server too, as every user of the audio
  // layer is one of its process objects.
  pid_t self = ::getpid();
  st.processes[pulse_ids::process(self)].pid = self;
  return true;
}

std::optional<uint32_t> deviceIdNamed(const std::vector<Device>& list,
                                      const std::string& name,
                                      bool sink) {
  for (auto& d : list)
    if (d.name == name)
      return sink ? pulse_ids::sink(d.index) : pulse_ids::source(d.index);
  return std::nullopt;
}

// A property value as the listeners compare it.
using Value = std::optional<std::string>;

class LinuxCoreAudio final : public CoreAudio {
 public:
  bool hasProperty(AudioObjectID object, const AudioPropertyAddress& a) override {
    return withState(object, a, [&](State& st) {
             return kind(st, object, a) != Kind::kNone ? kAudioOK : 1;
           }) == kAudioOK;
  }

  AudioStatus getPropertyDataSize(AudioObjectID object,
                                  const AudioPropertyAddress& a,
                                  uint32_t* size) override {
    return withState(object, a, [&](State& st) -> AudioStatus {
      switch (kind(st, object, a)) {
        case Kind::kNone:
          return missing(st, object);
        case Kind::kList:
          *size = uint32_t(4 * objectList(st, a).size());
          return kAudioOK;
        case Kind::kString:
          *size = uint32_t(stringValue(st, object).size());
          return kAudioOK;
        default:
          *size = 4;
          return kAudioOK;
      }
    });
  }

  AudioStatus getUInt32(AudioObjectID object,
                        const AudioPropertyAddress& a,
                        uint32_t* value) override {
    return withState(object, a, [&](State& st) -> AudioStatus {
      Kind k = kind(st, object, a);
      if (k == Kind::kNone)
        return missing(st, object);
      if (k != Kind::kUInt32)
        return kAudioBadPropertySizeError;
      *value = uint32Value(st, object, a);
      return kAudioOK;
    });
  }

  AudioStatus getFloat32(AudioObjectID object,
                         const AudioPropertyAddress& a,
                         float* value) override {
    return withState(object, a, [&](State& st) -> AudioStatus {
      Kind k = kind(st, object, a);
      if (k == Kind::kNone)
        return missing(st, object);
      if (k != Kind::kFloat32)
        return kAudioBadPropertySizeError;
      *value = volumeOf(st.sink(object)->volume);
      return kAudioOK;
    });
  }

  AudioStatus getString(AudioObjectID object,
                        const AudioPropertyAddress& a,
                        std::optional<std::string>* value) override {
    return withState(object, a, [&](State& st) -> AudioStatus {
      Kind k = kind(st, object, a);
      if (k == Kind::kNone)
        return missing(st, object);
      if (k != Kind::kString)
        return kAudioBadPropertySizeError;
      *value = stringValue(st, object);
      return kAudioOK;
    });
  }

  AudioStatus getObjectList(AudioObjectID object,
                            const AudioPropertyAddress& a,
                            std::vector<AudioObjectID>* value) override {
    return withState(object, a, [&](State& st) -> AudioStatus {
      Kind k = kind(st, object, a);
      if (k == Kind::kNone)
        return missing(st, object);
      if (k != Kind::kList)
        return kAudioBadPropertySizeError;
      *value = objectList(st, a);
      return kAudioOK;
    });
  }

  AudioStatus setFloat32(AudioObjectID object,
                         const AudioPropertyAddress& a,
                         float value) override {
    if (a.selector != kAudioDevicePropertyVirtualMainVolume || a.scope != AudioScope::kOutput)
      return pulse_ids::sinkIndex(object) ? kAudioUnsupportedOperationError
                                          : kAudioUnknownPropertyError;
    auto index = pulse_ids::sinkIndex(object);
    if (!index)
      return kAudioBadObjectError;
    if (!(value >= 0.0f))
      return kAudioUnsupportedOperationError;  // NaN too
    Connection* c = Connection::shared();
    if (!c)
      return kAudioNotRunningError;
    const Api& api = c->api();
    Connection::Lock lock(*c);
    if (!c->alive())
      return kAudioNotRunningError;
    struct Found {
      bool found = false;
      pa_cvolume volume{};
    };
    auto read = [&](Found& found) {
      return c->wait(api.pa_context_get_sink_info_by_index(
                 c->context(), *index,
                 [](pa_context*, const pa_sink_info* i, int eol, void* u) {
                   if (eol || !i)
                     return;
                   auto* f = static_cast<Found*>(u);
                   f->found = true;
                   f->volume = i->volume;
                 },
                 &found)) &&
             found.found;
    };
    Found found;
    if (!read(found))
      return kAudioBadObjectError;
    double raw = std::round(double(value) * PA_VOLUME_NORM);
    pa_volume_t target = pa_volume_t(std::min(raw, double(PA_VOLUME_MAX)));
    // Scaling keeps the balance between channels.
    api.pa_cvolume_scale(&found.volume, target);
    int success = 0;
    bool ok = c->wait(api.pa_context_set_sink_volume_by_index(
        c->context(), *index, &found.volume,
        [](pa_context*, int s, void* u) { *static_cast<int*>(u) = s; }, &success));
    if (!ok)
      return kAudioNotRunningError;
    if (!success)
      return kAudioUnsupportedOperationError;
    // PipeWire answers before the sink has the new volume: a read right
    // after this one would see the old volume. Wait until it shows (it
    // does at once on PulseAudio), a little while at most.
    pa_volume_t wanted = api.pa_cvolume_max(&found.volume);
    for (int i = 0; i < kVolumeSettleTries; ++i) {
      Found now;
      if (!read(now) || api.pa_cvolume_max(&now.volume) == wanted)
        break;
      api.pa_threaded_mainloop_unlock(c->mainloop());
      clock().sleepFor(kVolumeSettlePoll);
      api.pa_threaded_mainloop_lock(c->mainloop());
    }
    return kAudioOK;
  }

  void beginReadBatch() override {
    std::lock_guard<std::mutex> hold(m_);
    if (batchDepth_++ == 0)
      batch_.reset();
  }

  void endReadBatch() override {
    std::lock_guard<std::mutex> hold(m_);
    if (batchDepth_ > 0 && --batchDepth_ == 0)
      batch_.reset();
  }

  AudioStatus addPropertyListener(AudioObjectID object,
                                  const AudioPropertyAddress& a,
                                  SerialQueue* queue,
                                  Listener listener,
                                  ListenerID* id) override {
    // A watcher hears of the server whenever it comes, also one that is
    // away now: the system object is always there to watch.
    Connection* c = Connection::sharedWatching();
    if (!c)
      return kAudioNotRunningError;
    State st;
    if (!fetchState(st, true)) {
      if (object != kAudioObjectSystemObject)
        return kAudioNotRunningError;
      st = State();
    }
    if (kind(st, object, a) == Kind::kNone)
      return missing(st, object);
    Value initial = valueOf(st, object, a);
    std::lock_guard<std::mutex> hold(listenersM_);
    if (!watching_) {
      watching_ = true;
      refresher_ = createSerialQueue("vesko.audio-listeners");
      // Server objects behind every watched property.
      c->subscribe(static_cast<pa_subscription_mask_t>(
                       PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                       PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                       PA_SUBSCRIPTION_MASK_SERVER),
                   [this](pa_subscription_event_type_t, uint32_t) { scheduleRefresh(); });
      c->onReconnect([this] {
        reconnected_ = true;
        scheduleRefresh();
      });
    }
    ListenerID lid = nextListener_++;
    listeners_[lid] =
        Watch{object, a, queue, std::make_shared<Live>(std::move(listener)), std::move(initial)};
    *id = lid;
    return kAudioOK;
  }

  AudioStatus removePropertyListener(ListenerID id) override {
    std::lock_guard<std::mutex> hold(listenersM_);
    auto it = listeners_.find(id);
    if (it == listeners_.end())
      return kAudioBadObjectError;
    it->second.live->active = false;
    listeners_.erase(it);
    return kAudioOK;
  }

 private:
  enum class Kind { kNone, kUInt32, kFloat32, kString, kList };

  struct Live {
    explicit Live(Listener l) : listener(std::move(l)) {}
    std::atomic<bool> active{true};
    Listener listener;
  };
  struct Watch {
    AudioObjectID object;
    AudioPropertyAddress address;
    SerialQueue* queue;
    std::shared_ptr<Live> live;
    Value last;
  };

  // Whether answering about object needs every device of the server.
  static bool needsFull(const State& st, AudioObjectID object, const AudioPropertyAddress& a) {
    if (st.full)
      return false;
    if (object == kAudioObjectSystemObject)
      return a.selector == kAudioHardwarePropertyDevices;
    if (pulse_ids::sinkIndex(object))
      return !st.sink(object);
    if (pulse_ids::sourceIndex(object))
      return !st.source(object);
    return false;
  }

  template <class F>
  AudioStatus withState(AudioObjectID object, const AudioPropertyAddress& a, F&& f) {
    std::unique_lock<std::mutex> hold(m_);
    if (batchDepth_ > 0) {
      if (!batch_ || needsFull(*batch_, object, a)) {
        bool upgrade = batch_ != nullptr;
        auto st = std::make_shared<State>();
        if (!fetchState(*st, upgrade))
          return kAudioNotRunningError;
        if (!upgrade && needsFull(*st, object, a)) {
          st = std::make_shared<State>();
          if (!fetchState(*st, true))
            return kAudioNotRunningError;
        }
        batch_ = st;
      }
      return f(*batch_);
    }
    hold.unlock();
    State st;
    if (!fetchState(st, false))
      return kAudioNotRunningError;
    if (needsFull(st, object, a)) {
      st = State();
      if (!fetchState(st, true))
        return kAudioNotRunningError;
    }
    return f(st);
  }

  static Kind kind(State& st, AudioObjectID object, const AudioPropertyAddress& a) {
    if (object == kAudioObjectSystemObject) {
      if (a.scope != AudioScope::kGlobal)
        return Kind::kNone;
      switch (a.selector) {
        case kAudioHardwarePropertyDefaultOutputDevice:
        case kAudioHardwarePropertyDefaultInputDevice:
          return Kind::kUInt32;
        case kAudioHardwarePropertyProcessObjectList:
        case kAudioHardwarePropertyDevices:
          return Kind::kList;
      }
      return Kind::kNone;
    }
    if ((st.sink(object) || st.source(object)) && a.selector == kAudioDevicePropertyDeviceUID)
      return a.scope == AudioScope::kGlobal ? Kind::kString : Kind::kNone;
    if (st.sink(object)) {
      if (a.scope != AudioScope::kOutput)
        return Kind::kNone;
      if (a.selector == kAudioDevicePropertyDeviceIsRunningSomewhere)
        return Kind::kUInt32;
      if (a.selector == kAudioDevicePropertyVirtualMainVolume)
        return Kind::kFloat32;
      return Kind::kNone;
    }
    if (st.source(object)) {
      if (a.scope != AudioScope::kInput)
        return Kind::kNone;
      if (a.selector == kAudioDevicePropertyDeviceIsRunningSomewhere)
        return Kind::kUInt32;
      return Kind::kNone;
    }
    if (st.process(object)) {
      if (a.scope != AudioScope::kGlobal)
        return Kind::kNone;
      switch (a.selector) {
        case kAudioProcessPropertyPID:
          // A sandboxed process whose host pid nobody can tell has none.
          return st.process(object)->pid > 0 ? Kind::kUInt32 : Kind::kNone;
        case kAudioProcessPropertyIsRunningOutput:
        case kAudioProcessPropertyIsRunningInput:
          return Kind::kUInt32;
        case kAudioProcessPropertyBundleID:
          return Kind::kString;
      }
    }
    return Kind::kNone;
  }

  static AudioStatus missing(State& st, AudioObjectID object) {
    bool exists = object == kAudioObjectSystemObject || st.sink(object) || st.source(object) ||
                  st.process(object);
    return exists ? kAudioUnknownPropertyError : kAudioBadObjectError;
  }

  static uint32_t uint32Value(State& st, AudioObjectID object, const AudioPropertyAddress& a) {
    if (object == kAudioObjectSystemObject) {
      bool out = a.selector == kAudioHardwarePropertyDefaultOutputDevice;
      auto id = out ? deviceIdNamed(st.sinks, st.defaultSink, true)
                    : deviceIdNamed(st.sources, st.defaultSource, false);
      return id.value_or(kAudioObjectUnknown);
    }
    if (const Device* d = st.sink(object))
      return d->running ? 1 : 0;
    if (const Device* d = st.source(object))
      return d->running ? 1 : 0;
    Process* p = st.process(object);
    switch (a.selector) {
      case kAudioProcessPropertyPID:
        return uint32_t(p->pid);
      case kAudioProcessPropertyIsRunningOutput:
        return p->runningOutput ? 1 : 0;
      default:
        return p->runningInput ? 1 : 0;
    }
  }

  // Volume over the server's normal volume: the scale of volume sliders.
  static float volumeOf(const pa_cvolume& v) {
    return float(double(pulse::api()->pa_cvolume_max(&v)) / PA_VOLUME_NORM);
  }

  static std::string bundleID(State& st, AudioObjectID object) {
    Process* p = st.process(object);
    if (!p)
      return "";
    if (!p->bundleID) {
      std::string id = p->pid > 0 ? applications().identifierOfProcess(p->pid) : "";
      p->bundleID = utf8::makeValid(id.empty() ? p->streamAppId : id);
    }
    return *p->bundleID;
  }

  static std::vector<AudioObjectID> objectList(State& st, const AudioPropertyAddress& a) {
    std::vector<AudioObjectID> ids;
    if (a.selector == kAudioHardwarePropertyDevices) {
      for (auto& d : st.sinks)
        ids.push_back(pulse_ids::sink(d.index));
      for (auto& d : st.sources)
        ids.push_back(pulse_ids::source(d.index));
      return ids;
    }
    for (auto& [id, p] : st.processes)
      ids.push_back(id);
    return ids;
  }

  static std::string stringValue(State& st, AudioObjectID object) {
    if (const Device* d = st.sink(object))
      return utf8::makeValid(d->name);
    if (const Device* d = st.source(object))
      return utf8::makeValid(d->name);
    return bundleID(st, object);
  }

  static Value valueOf(State& st, AudioObjectID object, const AudioPropertyAddress& a) {
    switch (kind(st, object, a)) {
      case Kind::kNone:
        return std::nullopt;
      case Kind::kUInt32:
        return std::to_string(uint32Value(st, object, a));
      case Kind::kFloat32:
        return std::to_string(pulse::api()->pa_cvolume_max(&st.sink(object)->volume));
      case Kind::kString:
        return stringValue(st, object);
      case Kind::kList: {
        std::string ids;
        for (AudioObjectID id : objectList(st, a))
          ids += std::to_string(id) + ",";
        return ids;
      }
    }
    return std::nullopt;
  }

  // On the connection's thread: one refresh covers every event until it runs.
  void scheduleRefresh() {
    if (refreshPending_.exchange(true))
      return;
    refresher_->post([this] { refresh(); });
  }

  void refresh() {
    refreshPending_ = false;
    State st;
    if (!fetchState(st, true))
      return;
    // A new server: whoever watches the system object hears of it even when
    // its defaults look the same, and re-reads the rest.
    bool back = reconnected_.exchange(false);
    std::vector<std::pair<SerialQueue*, std::shared_ptr<Live>>> due;
    {
      std::lock_guard<std::mutex> hold(listenersM_);
      for (auto& [id, w] : listeners_) {
        Value now = valueOf(st, w.object, w.address);
        // A vanished object sends nothing; its listener waits for it.
        if (!now || (now == w.last && !(back && w.object == kAudioObjectSystemObject)))
          continue;
        w.last = now;
        due.push_back({w.queue, w.live});
      }
    }
    for (auto& [queue, live] : due) {
      auto fire = [live] {
        if (live->active)
          live->listener();
      };
      if (queue)
        queue->post(fire);
      else
        mainLoop().post(fire);
    }
  }

  std::mutex m_;
  int batchDepth_ = 0;
  std::shared_ptr<State> batch_;

  std::mutex listenersM_;
  bool watching_ = false;
  std::unique_ptr<SerialQueue> refresher_;
  std::atomic<bool> refreshPending_{false};
  std::atomic<bool> reconnected_{false};
  std::map<ListenerID, Watch> listeners_;
  ListenerID nextListener_ = 1;
};

}  // namespace

CoreAudio& coreAudio() {
  static LinuxCoreAudio* ca = new LinuxCoreAudio();
  return *ca;
}

}  // namespace vesko::platform
