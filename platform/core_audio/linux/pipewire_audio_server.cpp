// The audio server on PipeWire's own protocol. The connection keeps the
// server's graph up to date from its events, so a fetch costs one round trip
// (to see everything the server did before it) and no listing.
//
// Ids are those that pipewire-pulse gives the same objects: a node's id is
// its sink or source index, a sink's monitor is the sink's id with
// kMonitorFlag; processes are named as on the PulseAudio protocol.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/core_audio/linux/audio_server.h"
#include "platform/loop/loop.h"
#include "platform/pipewire/connection.h"
#include "platform/pipewire/sink_volume.h"
#include "platform/pipewire/stream_nodes.h"
#include "platform/pulse/object_ids.h"

namespace vesko::platform {
namespace {

using pipewire::Connection;

// pipewire-pulse's index of a sink's monitor source.
constexpr uint32_t kMonitorFlag = 0x10000;
constexpr int kVolumeSettleTries = 50;
constexpr auto kVolumeSettlePoll = std::chrono::milliseconds(10);

bool isSink(const pipewire::Node& n) {
  return n.mediaClass == "Audio/Sink";
}
bool isSource(const pipewire::Node& n) {
  return n.mediaClass == "Audio/Source" || n.mediaClass == "Audio/Source/Virtual";
}

// Linear channel volumes to the volume sliders' scale (the loudest channel,
// cubic), as pipewire-pulse shows them.
float sliderVolume(const std::vector<float>& linear) {
  float most = 0;
  for (float v : linear)
    most = std::max(most, v);
  return float(std::cbrt(double(most)));
}

class PipeWireAudioServer final : public AudioServer {
 public:
  explicit PipeWireAudioServer(Connection& c) : c_(c) {}

  bool fetch(ServerState& st, bool) override {
    Connection::Lock lock(c_);
    if (!c_.roundTrip())
      return false;
    const pipewire::Graph& g = c_.graph();
    st.full = true;
    for (auto& [id, n] : g.nodes) {
      if (!isSink(n))
        continue;
      std::optional<float> volume;
      const auto& linear = pipewire::volumesAt(g, id, pipewire::volumeTarget(g, id));
      if (!linear.empty())
        volume = sliderVolume(linear);
      st.devices.push_back(
          {pulse_ids::sink(id), true, n.name, n.state == PW_NODE_STATE_RUNNING, volume});
      if (n.name == g.defaultSink)
        st.defaultOutput = pulse_ids::sink(id);
    }
    for (auto& [id, n] : g.nodes) {
      bool running = n.state == PW_NODE_STATE_RUNNING;
      if (isSource(n)) {
        st.devices.push_back({pulse_ids::source(id), false, n.name, running, std::nullopt});
        if (n.name == g.defaultSource)
          st.defaultInput = pulse_ids::source(id);
      } else if (isSink(n) && id < kMonitorFlag) {
        // A sink's monitor runs while the sink does and something records
        // it: a link from the sink's own outputs, which are its monitor.
        bool recorded = std::any_of(g.links.begin(), g.links.end(),
                                    [id = id](auto& l) { return l.second.outputNode == id; });
        AudioObjectID mon = pulse_ids::source(id | kMonitorFlag);
        st.devices.push_back({mon, false, n.name + ".monitor", running && recorded, std::nullopt});
        if (n.name == g.defaultSource)
          st.defaultInput = mon;
      }
    }
    for (auto& [id, sn] : pipewire::streamNodes(g)) {
      AudioObjectID process =
          sn.pid > 0 ? pulse_ids::process(sn.pid) : pulse_ids::client(sn.client);
      if (process == kAudioObjectUnknown)
        continue;  // streams of the server's own modules
      ServerProcess& p = st.processes[process];
      p.pid = sn.pid;
      if (sn.running)
        (sn.output ? p.runningOutput : p.runningInput) = true;
      if (p.streamAppId.empty())
        p.streamAppId = sn.appId;
    }
    return true;
  }

  AudioStatus setVolume(AudioObjectID device, float value) override {
    auto index = pulse_ids::sinkIndex(device);
    if (!index)
      return kAudioBadObjectError;
    Connection::Lock lock(c_);
    if (!c_.roundTrip())
      return kAudioNotRunningError;
    auto current = [&]() VESKO_REQUIRES(c_) -> const pipewire::Node* {
      auto it = c_.graph().nodes.find(*index);
      return it != c_.graph().nodes.end() && isSink(it->second) ? &it->second : nullptr;
    };
    if (!current())
      return kAudioBadObjectError;
    // A card's volume is on its device's route, where the node is not.
    const pipewire::VolumeTarget target = pipewire::volumeTarget(c_.graph(), *index);
    auto at = [&]() VESKO_REQUIRES(c_) -> const std::vector<float>& {
      return pipewire::volumesAt(c_.graph(), *index, target);
    };
    if (at().empty())
      return kAudioUnsupportedOperationError;
    // Scaling every channel by the same factor on the sliders' scale keeps
    // the balance between channels.
    std::vector<float> volumes = at();
    double most = sliderVolume(volumes);
    for (float& v : volumes)
      v = most > 0 ? float(v * std::pow(double(value) / most, 3))
                   : float(std::pow(double(value), 3));
    bool asked = target.kind == pipewire::VolumeTarget::Kind::kRoute
                     ? c_.setRouteVolumes(target.device, target.routeIndex, target.routeDevice,
                                          volumes)
                     : c_.setChannelVolumes(*index, volumes);
    if (!asked)
      return kAudioUnsupportedOperationError;
    // The node or device answers with its new Props or Route; wait until the
    // graph shows them, a little while at most.
    auto shows = [&]() VESKO_REQUIRES(c_) {
      const std::vector<float>& now = at();
      if (now.size() != volumes.size())
        return false;
      for (size_t i = 0; i < volumes.size(); ++i)
        if (std::fabs(now[i] - volumes[i]) > 1e-6f * std::max(1.0f, volumes[i]))
          return false;
      return true;
    };
    for (int i = 0; i < kVolumeSettleTries; ++i) {
      if (!c_.roundTrip())
        return kAudioNotRunningError;
      if (shows() || !current())
        break;
      lock.unlock();
      clock().sleepFor(kVolumeSettlePoll);
      lock.lock();
    }
    return kAudioOK;
  }

  bool watch(std::function<void(bool back)> changed) override {
    c_.subscribe([changed] { changed(false); });
    c_.onReconnect([changed] { changed(true); });
    return true;
  }

 private:
  Connection& c_;
};

}  // namespace

std::unique_ptr<AudioServer> createPipeWireAudioServer() {
  Connection* c = Connection::shared();
  if (!c)
    return nullptr;
  return std::make_unique<PipeWireAudioServer>(*c);
}

}  // namespace vesko::platform
