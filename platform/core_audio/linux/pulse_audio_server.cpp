// The audio server on the PulseAudio client library (PulseAudio, and
// PipeWire through pipewire-pulse).
//
// A fetch reads the whole server state in one round trip: server info,
// sinks, sources, playback and record streams and clients, requested
// together and waited for once.
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "platform/core_audio/linux/audio_server.h"
#include "platform/loop/loop.h"
#include "platform/pulse/connection.h"
#include "platform/pulse/object_ids.h"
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

struct Fetched {
  std::string defaultSink, defaultSource;
  std::vector<Device> sinks, sources;
  std::vector<Stream> playback, record;
  pulse::Clients clients;
};

Stream readStream(const Api& a, pa_proplist* p, uint32_t client, bool corked) {
  return Stream{{pulse::readClaim(a, p), client}, corked};
}

void onSink(pa_context*, const pa_sink_info* i, int eol, void* u) {
  if (eol || !i)
    return;
  static_cast<Fetched*>(u)->sinks.push_back(
      {i->index, i->name ? i->name : "", i->state == PA_SINK_RUNNING, i->volume});
}

void onSource(pa_context*, const pa_source_info* i, int eol, void* u) {
  if (eol || !i)
    return;
  static_cast<Fetched*>(u)->sources.push_back(
      {i->index, i->name ? i->name : "", i->state == PA_SOURCE_RUNNING, i->volume});
}

void onPlayback(pa_context*, const pa_sink_input_info* i, int eol, void* u) {
  if (eol || !i)
    return;
  static_cast<Fetched*>(u)->playback.push_back(
      readStream(*pulse::api(), i->proplist, i->client, i->corked != 0));
}

void onRecord(pa_context*, const pa_source_output_info* i, int eol, void* u) {
  if (eol || !i)
    return;
  static_cast<Fetched*>(u)->record.push_back(
      readStream(*pulse::api(), i->proplist, i->client, i->corked != 0));
}

// Volume over the server's normal volume: the scale of volume sliders.
float volumeOf(const pa_cvolume& v) {
  return float(double(pulse::api()->pa_cvolume_max(&v)) / PA_VOLUME_NORM);
}

class PulseAudioServer final : public AudioServer {
 public:
  // Without full, only the default devices are fetched (the server resolves
  // its own default names), which is all a snapshot reads.
  bool fetch(ServerState& st, bool full) override {
    Connection* c = Connection::shared();
    if (!c)
      return false;
    const Api& a = c->api();
    Connection::Lock lock(*c);
    if (!c->alive())
      return false;
    pa_context* ctx = c->context();
    Fetched f;
    bool ok;
    if (full) {
      ok = c->waitAll({
          a.pa_context_get_server_info(
              ctx,
              [](pa_context*, const pa_server_info* i, void* u) {
                auto* s = static_cast<Fetched*>(u);
                if (!i)
                  return;
                s->defaultSink = i->default_sink_name ? i->default_sink_name : "";
                s->defaultSource = i->default_source_name ? i->default_source_name : "";
              },
              &f),
          a.pa_context_get_sink_info_list(ctx, onSink, &f),
          a.pa_context_get_source_info_list(ctx, onSource, &f),
          a.pa_context_get_sink_input_info_list(ctx, onPlayback, &f),
          a.pa_context_get_source_output_info_list(ctx, onRecord, &f),
          pulse::requestClients(*c, &f.clients),
      });
    } else {
      // A missing default answers with an error and no device.
      ok = c->waitAll({
          a.pa_context_get_sink_info_by_name(ctx, "@DEFAULT_SINK@", onSink, &f),
          a.pa_context_get_source_info_by_name(ctx, "@DEFAULT_SOURCE@", onSource, &f),
          a.pa_context_get_sink_input_info_list(ctx, onPlayback, &f),
          a.pa_context_get_source_output_info_list(ctx, onRecord, &f),
          pulse::requestClients(*c, &f.clients),
      });
      if (!f.sinks.empty())
        f.defaultSink = f.sinks[0].name;
      if (!f.sources.empty())
        f.defaultSource = f.sources[0].name;
    }
    if (!ok)
      return false;
    st.full = full;
    for (auto& d : f.sinks) {
      AudioObjectID id = pulse_ids::sink(d.index);
      st.devices.push_back({id, true, d.name, d.running, volumeOf(d.volume)});
      if (d.name == f.defaultSink)
        st.defaultOutput = id;
    }
    for (auto& d : f.sources) {
      AudioObjectID id = pulse_ids::source(d.index);
      st.devices.push_back({id, false, d.name, d.running, std::nullopt});
      if (d.name == f.defaultSource)
        st.defaultInput = id;
    }
    pulse::HostPids host;
    for (auto* list : {&f.playback, &f.record}) {
      for (auto& s : *list) {
        pid_t pid = pulse::ownerPid(s.claim, f.clients, host);
        AudioObjectID id = pid > 0 ? pulse_ids::process(pid) : pulse_ids::client(s.claim.client);
        if (id == kAudioObjectUnknown)
          continue;  // streams of the server's own modules
        ServerProcess& p = st.processes[id];
        p.pid = pid;
        if (!s.corked)
          (list == &f.playback ? p.runningOutput : p.runningInput) = true;
        if (p.streamAppId.empty())
          p.streamAppId = pulse::ownerAppId(s.claim, f.clients);
      }
    }
    return true;
  }

  AudioStatus setVolume(AudioObjectID device, float value) override {
    auto index = pulse_ids::sinkIndex(device);
    if (!index)
      return kAudioBadObjectError;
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
    auto read = [&](Found& found) VESKO_REQUIRES(c) {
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

  bool watch(std::function<void(bool back)> changed) override {
    // A watcher hears of the server whenever it comes, also one that is
    // away now.
    Connection* c = Connection::sharedWatching();
    if (!c)
      return false;
    // Server objects behind every watched property.
    c->subscribe(static_cast<pa_subscription_mask_t>(
                     PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                     PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                     PA_SUBSCRIPTION_MASK_SERVER),
                 [changed](pa_subscription_event_type_t, uint32_t) { changed(false); });
    c->onReconnect([changed] { changed(true); });
    return true;
  }
};

}  // namespace

std::unique_ptr<AudioServer> createPulseAudioServer() {
  return std::make_unique<PulseAudioServer>();
}

}  // namespace vesko::platform
