// Process taps and aggregate devices on PipeWire's own protocol.
//
// A started device is one capture stream of ours (stereo float at the
// graph's rate, never linked by the session manager) whose input ports this
// process links itself, on the connection's thread at every change of the
// graph: an app tap to the output ports of exactly the tapped processes'
// playback nodes (new ones join as they come, ended ones leave), a global tap
// to the default sink's monitor ports (following a switch of the default
// sink). The server mixes what the links carry into the stream's ports, and
// the links, like the stream, are our client's: they go with the process,
// however it ends. The stream's real-time callback only copies each buffer
// into a ring and wakes the caller's queue, where a DeviceMixer
// (device_mixer.h) hands the ring on in IO cycles.
#include <spa/param/audio/format-utils.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/audio_capture/audio_capture.h"
#include "platform/audio_capture/mixing_capture.h"
#include "platform/audio_capture/device_mixer.h"
#include "platform/audio_capture/linux/capture_backends.h"
#include "platform/audio_capture/linux/port_channels.h"
#include "platform/common/thread_safety.h"
#include "platform/pipewire/connection.h"
#include "platform/pipewire/stream_nodes.h"
#include "platform/pulse/object_ids.h"

namespace vesko::platform {
namespace {

using pipewire::Connection;

// As on the PulseAudio protocol: a pass runs when a buffer arrives, a timer
// only paces a track that gets nothing (nothing linked, or nothing
// playing), more often before its first audio; audio may come 1 s late
// before its place is filled with silence, up to 0.4 s behind the clock. A
// graph cycle is far shorter than a fragment there; 0.05 s places the first
// audio after a fill. The graph hands over the stop's audio a cycle later
// (two at a large quantum): the stop waits for it, so the track ends at the
// stop with what was played until then.
constexpr DeviceMixer::Rules kMixRules{
    .pacer = {1.0, 0.4, 0.05, 0.05, std::chrono::milliseconds(250)},
    .idlePass = std::chrono::milliseconds(250),
    .joiningPass = std::chrono::milliseconds(125),
    .idleSource = std::chrono::milliseconds(300),
    .stopWait = std::chrono::milliseconds(300),
    .stopPoll = std::chrono::milliseconds(5),
};
// Covers a queue held up for 2 s (what does not fit is dropped and counted).
constexpr double kRingSeconds = 2;
// The graph's rate when the default sink names none.
constexpr uint32_t kDefaultRate = 48000;

// Its format is the capture stream's (the graph's rate, stereo); its mixer
// has one stereo ring, its sides averaged.
struct Device : CaptureDevice {
  // The stream and its links: the connection's thread, under its lock.
  const pipewire::Api* api = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  std::map<std::pair<uint32_t, uint32_t>, pw_proxy*> links;  // (output port, our port)
  TapDescription tapped;                                     // what the links follow

  std::shared_ptr<FloatRing> ring;  // written on the stream's real-time thread
  bool heldOne = false;             // the real-time thread's: a large buffer waited
};

// A graph at a large quantum (nothing in it asks for a low latency) hands
// over this much or more a cycle; there every other buffer wakes the queue:
// half the wake-ups, for a live stream that is a cycle late already.
constexpr double kLargeBufferSeconds = 0.02;

// The stream's real-time thread: copies, and wakes the caller's queue.
void onProcess(void* data) {
  auto* dev = static_cast<Device*>(data);
  pw_buffer* b = dev->api->pw_stream_dequeue_buffer(dev->stream);
  if (!b)
    return;
  spa_buffer* buf = b->buffer;
  uint32_t frames = 0;
  if (buf->n_datas > 0 && buf->datas[0].data && buf->datas[0].chunk) {
    const spa_data& d = buf->datas[0];
    uint32_t offset = std::min(d.chunk->offset, d.maxsize);
    uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
    frames = size / uint32_t(sizeof(float) * dev->format.channels);
    dev->ring->write(reinterpret_cast<const float*>(static_cast<const uint8_t*>(d.data) + offset),
                     size / sizeof(float));
  }
  dev->api->pw_stream_queue_buffer(dev->stream, b);
  if (frames >= dev->format.sampleRate * kLargeBufferSeconds && !dev->heldOne) {
    dev->heldOne = true;
    return;
  }
  dev->heldOne = false;
  dev->mixer->audioArrived();
}

constexpr pw_stream_events kStreamEvents = {.version = PW_VERSION_STREAM_EVENTS,
                                            .destroy = nullptr,
                                            .state_changed = nullptr,
                                            .control_info = nullptr,
                                            .io_changed = nullptr,
                                            .param_changed = nullptr,
                                            .add_buffer = nullptr,
                                            .remove_buffer = nullptr,
                                            .process = onProcess,
                                            .drained = nullptr,
                                            .command = nullptr,
                                            .trigger_done = nullptr};

class PipeWireAudioCapture final : public MixingAudioCapture {
 public:
  explicit PipeWireAudioCapture(Connection& c) : c_(c) {
    // The streams and links of a lost server go with its core; from then
    // on the devices have no stream and their tracks get silence.
    c_.onDrop([this] {
      for (auto& dev : devices<Device>())
        closeStream(*dev);
    });
  }

  bool processTapsAvailable() override { return true; }

  AudioStatus createAggregateDevice(const AggregateDeviceDescription& d,
                                    AudioObjectID* device) override {
    if (d.taps.size() != 1)
      return kAudioUnsupportedOperationError;
    ProcessTaps::Found found;
    if (!taps_.find(d.taps[0].uid, &found))
      return kAudioBadObjectError;
    auto dev = std::make_shared<Device>();
    dev->tap = found.id;
    dev->tapped = std::move(found.description);
    uint32_t rate = kDefaultRate;
    {
      Connection::Lock lock(c_);
      if (!c_.roundTrip())
        return kAudioNotRunningError;
      const pipewire::Graph& g = c_.graph();
      if (const pipewire::Node* sink = g.nodeNamed(g.defaultSink))
        if (const char* r = sink->prop(PW_KEY_AUDIO_RATE))
          rate = uint32_t(std::max(8000l, std::min(384000l, std::atol(r))));
    }
    dev->description = d;
    dev->api = &c_.api();
    // Stereo whatever the sink has: what the links carry is mixed down to
    // two channels by position (port_channels.h).
    dev->format = AudioFormat{double(rate), 2};
    dev->ring = std::make_shared<FloatRing>(size_t(rate * kRingSeconds) * 2, 2);
    dev->mixer = DeviceMixer::create(dev->format, 2, kMixRules);
    dev->mixer->addRing(dev->ring);
    *device = addDevice(std::move(dev));
    return 0;
  }

 private:
  AudioStatus openDevice(CaptureDevice& d) override {
    auto& dev = static_cast<Device&>(d);
    watchGraph();
    Connection::Lock lock(c_);
    if (!dev.stream)
      if (AudioStatus s = openStream(dev); s != 0)
        return s;
    reconcile();
    return 0;
  }
  void closeDevice(CaptureDevice& dev) override {
    Connection::Lock lock(c_);
    closeStream(static_cast<Device&>(dev));
  }
  void tapChanged(AudioObjectID tap, const TapDescription& d) override {
    std::vector<std::shared_ptr<Device>> carrying;
    for (auto& dev : devices<Device>())
      if (dev->tap == tap)
        carrying.push_back(dev);
    Connection::Lock lock(c_);
    for (auto& dev : carrying)
      dev->tapped = d;
    reconcile();
  }

  // Connection lock held.
  AudioStatus openStream(Device& dev) VESKO_REQUIRES(c_) {
    const pipewire::Api& a = c_.api();
    pw_core* core = c_.core();
    if (!core)
      return kAudioNotRunningError;
    // No media.role: the session manager keeps a stream's volume under its
    // role, which other applications share.
    pw_properties* props = a.pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_NAME,
        dev.description.name.c_str(), PW_KEY_NODE_NAME, "vesko-capture", PW_KEY_NODE_DONT_RECONNECT,
        "true", "state.restore-props", "false", "state.restore-target", "false", nullptr);
    dev.stream = a.pw_stream_new(core, dev.description.name.c_str(), props);
    if (!dev.stream)
      return kAudioNotRunningError;
    a.pw_stream_add_listener(dev.stream, &dev.listener, &kStreamEvents, &dev);
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = uint32_t(dev.format.sampleRate);
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    // No AUTOCONNECT: nobody but this process links it.
    auto flags = pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    if (a.pw_stream_connect(dev.stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) != 0) {
      closeStream(dev);
      return kAudioNotRunningError;
    }
    return 0;
  }

  // Connection lock held. The links go with the stream's node.
  void closeStream(Device& dev) {
    for (auto& [ports, proxy] : dev.links)
      c_.api().pw_proxy_destroy(proxy);
    dev.links.clear();
    if (!dev.stream)
      return;
    spa_hook_remove(&dev.listener);
    c_.api().pw_stream_destroy(dev.stream);
    dev.stream = nullptr;
  }

  void watchGraph() {
    std::call_once(watchOnce_, [this] {
      c_.subscribe([this] {
        c_.lockHeld();
        reconcile();
      });
      // The streams of a lost core stay failed; a capture on the new server
      // would need a new one, which the capture does not ask for.
    });
  }

  // Connection lock held, any thread (the connection's at every change of
  // the graph). Makes every started device's links match what its tap names
  // now. Sends requests only; never waits.
  void reconcile() VESKO_REQUIRES(c_) {
    std::vector<std::shared_ptr<Device>> devices;
    for (auto& dev : this->devices<Device>())
      if (dev->stream)
        devices.push_back(dev);
    if (devices.empty())
      return;
    const pipewire::Graph& g = c_.graph();
    std::optional<std::map<uint32_t, pipewire::StreamNode>> streams;
    for (auto& dev : devices) {
      const TapDescription& tap = dev->tapped;
      uint32_t own = c_.api().pw_stream_get_node_id(dev->stream);
      // Our ports by the side they take.
      std::vector<std::pair<uint32_t, PortSide>> inputs;
      for (auto& [id, p] : g.ports)
        if (p.node == own && !p.output)
          inputs.push_back({id, sideOf(p.channel)});
      // The output ports to record.
      std::set<uint32_t> sources;
      if (tap.global) {
        uint32_t sink = 0;
        if (const pipewire::Node* n = g.nodeNamed(g.defaultSink, &sink);
            n && n->mediaClass == "Audio/Sink")
          for (auto& [id, p] : g.ports)
            if (p.node == sink && p.output && p.monitor)
              sources.insert(id);
      } else {
        if (!streams)
          streams = pipewire::streamNodes(g);
        std::set<AudioObjectID> wanted(tap.processes.begin(), tap.processes.end());
        std::set<uint32_t> nodes;
        for (auto& [id, s] : *streams)
          if (s.output &&
              wanted.count(s.pid > 0 ? pulse_ids::process(s.pid) : pulse_ids::client(s.client)))
            nodes.insert(id);
        for (auto& [id, p] : g.ports)
          if (p.output && !p.monitor && nodes.count(p.node))
            sources.insert(id);
      }
      std::set<std::pair<uint32_t, uint32_t>> want;
      for (uint32_t out : sources) {
        PortSide side = sideOf(g.ports.at(out).channel);
        for (auto& [in, takes] : inputs)
          if (carries(side, takes))
            want.insert({out, in});
      }
      for (auto it = dev->links.begin(); it != dev->links.end();) {
        if (want.count(it->first)) {
          ++it;
          continue;
        }
        c_.api().pw_proxy_destroy(it->second);
        it = dev->links.erase(it);
      }
      pw_core* core = c_.core();
      if (!core)
        continue;
      for (auto& ports : want) {
        if (dev->links.count(ports))
          continue;
        std::string out = std::to_string(ports.first), in = std::to_string(ports.second);
        spa_dict_item items[] = {
            SPA_DICT_ITEM_INIT(PW_KEY_LINK_OUTPUT_PORT, out.c_str()),
            SPA_DICT_ITEM_INIT(PW_KEY_LINK_INPUT_PORT, in.c_str()),
            SPA_DICT_ITEM_INIT(PW_KEY_OBJECT_LINGER, "false"),
        };
        spa_dict props = SPA_DICT_INIT_ARRAY(items);
        auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(
            core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props, 0));
        if (proxy)
          dev->links[ports] = proxy;
      }
    }
  }

  Connection& c_;
  std::once_flag watchOnce_;
};

}  // namespace

AudioCapture* createPipeWireAudioCapture() {
  Connection* c = Connection::shared();
  return c ? new PipeWireAudioCapture(*c) : nullptr;
}

}  // namespace vesko::platform
