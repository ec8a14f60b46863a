// The microphone engine on PipeWire's own protocol: one capture stream of
// ours in the default source's own rate and channel count as 32-bit float,
// linked by this process to that source's outputs (a sink's monitor when the
// default source names a sink), handed to the tap in fixed-size buffers by a
// MicrophoneTap (microphone_tap.h). The stream's real-time callback only
// copies into the tap's ring and wakes the tap thread once a tap buffer is
// complete.
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>

#include "platform/audio_capture/audio_capture.h"
#include "platform/audio_capture/linux/capture_backends.h"
#include "platform/audio_capture/microphone_tap.h"
#include "platform/pipewire/connection.h"
#include "platform/pulse/object_ids.h"

namespace vesko::platform {
namespace {

using pipewire::Connection;

// As on the PulseAudio protocol (microphone_linux.cpp): audio may come 0.6 s
// late before its place is filled with silence, up to 0.3 s behind the
// clock. A graph cycle is far shorter than a fragment there. The stop's
// audio comes a cycle later: the stop waits for it before the stream goes,
// so the track ends at the stop with what was recorded until then.
constexpr MicrophoneTap::Rules kTapRules{
    .pacer = {0.6, 0.3, 0.05, 0.05, std::chrono::milliseconds(250)},
    .idlePass = std::chrono::milliseconds(250),
    .joiningPass = std::chrono::milliseconds(125),
    .ringSeconds = 4,
    .stopWait = std::chrono::milliseconds(300),
    .stopPoll = std::chrono::milliseconds(5),
};
constexpr uint32_t kMonitorFlag = 0x10000;  // pipewire-pulse's index of a sink's monitor
constexpr uint32_t kDefaultRate = 48000;
constexpr uint32_t kMaxChannels = 8;

// Connection lock held. The default source: its node, the ports that carry
// what it records (a sink's monitor outputs when it is a sink), its format.
struct SourceInfo {
  uint32_t node = 0;
  std::string name;
  AudioObjectID id = 0;
  std::vector<uint32_t> ports;  // in port id order: the channels' order
  AudioFormat format;
};

std::optional<SourceInfo> defaultSource(const pipewire::Graph& g) {
  SourceInfo s;
  const pipewire::Node* n = g.nodeNamed(g.defaultSource, &s.node);
  if (!n)
    return std::nullopt;
  bool sink = n->mediaClass == "Audio/Sink";
  if (!sink && n->mediaClass != "Audio/Source" && n->mediaClass != "Audio/Source/Virtual")
    return std::nullopt;
  s.name = n->name;
  s.id = pulse_ids::source(sink ? s.node | kMonitorFlag : s.node);
  for (auto& [id, p] : g.ports)
    if (p.node == s.node && p.output && p.monitor == sink)
      s.ports.push_back(id);
  if (s.ports.empty() || s.ports.size() > kMaxChannels || s.id == kAudioObjectUnknown)
    return std::nullopt;
  uint32_t rate = kDefaultRate;
  if (const char* r = n->prop(PW_KEY_AUDIO_RATE))
    rate = uint32_t(std::max(8000l, std::min(384000l, std::atol(r))));
  s.format = AudioFormat{double(rate), uint32_t(s.ports.size())};
  return s;
}

class PipeWireMicrophone final : public TappedMicrophone {
 public:
  explicit PipeWireMicrophone(Connection& c) : TappedMicrophone(kTapRules), c_(c) {
    // A lost server empties the graph: the recorded source is gone then.
    subscription_ = c_.subscribe([this] {
      c_.lockHeld();
      onGraphChange();
    });
    // Its stream and links go with its core.
    drop_ = c_.onDrop([this] {
      changed();
      closeStream();
    });
  }
  ~PipeWireMicrophone() override {
    c_.unsubscribe(subscription_);
    c_.removeDropHandler(drop_);
    removeTap();
    stop();
  }

  std::optional<AudioFormat> inputFormat() override {
    Connection::Lock lock(c_);
    if (!c_.roundTrip())
      return std::nullopt;
    auto s = defaultSource(c_.graph());
    if (!s)
      return std::nullopt;
    return s->format;
  }

  std::optional<uint32_t> defaultInputDevice() override {
    Connection::Lock lock(c_);
    if (!c_.roundTrip())
      return std::nullopt;
    auto s = defaultSource(c_.graph());
    if (!s)
      return std::nullopt;
    return s->id;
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
    if (!c_.roundTrip())
      return failed("audio server unavailable");
    auto s = defaultSource(c_.graph());
    if (!s)
      return failed("no default audio input");
    if (s->format.channels != tap_.format().channels)
      return failed("the default audio input changed");
    const pipewire::Api& a = c_.api();
    // No media.role: the session manager keeps a stream's volume under its
    // role, which other applications share.
    pw_properties* props = a.pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_NAME,
        "Vesko microphone", PW_KEY_NODE_NAME, "vesko-microphone", PW_KEY_NODE_DONT_RECONNECT,
        "true", "state.restore-props", "false", "state.restore-target", "false", nullptr);
    stream_ = a.pw_stream_new(c_.core(), "Vesko microphone", props);
    if (!stream_)
      return failed("cannot make a capture stream");
    a.pw_stream_add_listener(stream_, &listener_, &kEvents, this);
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = uint32_t(tap_.format().sampleRate);
    info.channels = tap_.format().channels;
    if (info.channels == 1) {
      info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    } else if (info.channels == 2) {
      info.position[0] = SPA_AUDIO_CHANNEL_FL;
      info.position[1] = SPA_AUDIO_CHANNEL_FR;
    } else {
      info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
    }
    const spa_pod* params[] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    // No AUTOCONNECT: this process links it, to the source it chose.
    auto flags = pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    if (a.pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) != 0) {
      closeStream();
      return failed("cannot connect the capture stream");
    }
    recorded_ = *s;
    notified_ = false;
    link();
    // Ready once the server has made the stream's node and ports.
    bool ok = c_.waitUntil([&] {
      auto st = a.pw_stream_get_state(stream_, nullptr);
      return st == PW_STREAM_STATE_PAUSED || st == PW_STREAM_STATE_STREAMING ||
             st == PW_STREAM_STATE_ERROR;
    });
    if (!ok || a.pw_stream_get_state(stream_, nullptr) == PW_STREAM_STATE_ERROR) {
      closeStream();
      return failed("the capture stream failed");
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
    closeStream();
  }

  // Connection lock held. Its links go with it.
  void closeStream() {
    for (pw_proxy* l : links_)
      c_.api().pw_proxy_destroy(l);
    links_.clear();
    recorded_.reset();
    if (!stream_)
      return;
    spa_hook_remove(&listener_);
    c_.api().pw_stream_destroy(stream_);
    stream_ = nullptr;
  }

  // Connection lock held: links the recorded source's ports to ours, one by
  // one in channel order, once our node has its ports.
  void link() VESKO_REQUIRES(c_) {
    if (!stream_ || !recorded_ || !links_.empty())
      return;
    pw_core* core = c_.core();
    uint32_t own = c_.api().pw_stream_get_node_id(stream_);
    std::vector<uint32_t> ours;
    for (auto& [id, p] : c_.graph().ports)
      if (p.node == own && !p.output)
        ours.push_back(id);
    if (!core || ours.size() != recorded_->ports.size())
      return;
    for (size_t i = 0; i < ours.size(); ++i) {
      std::string out = std::to_string(recorded_->ports[i]), in = std::to_string(ours[i]);
      spa_dict_item items[] = {
          SPA_DICT_ITEM_INIT(PW_KEY_LINK_OUTPUT_PORT, out.c_str()),
          SPA_DICT_ITEM_INIT(PW_KEY_LINK_INPUT_PORT, in.c_str()),
          SPA_DICT_ITEM_INIT(PW_KEY_OBJECT_LINGER, "false"),
      };
      spa_dict props = SPA_DICT_INIT_ARRAY(items);
      if (auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(
              core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props, 0)))
        links_.push_back(proxy);
    }
  }

  // Connection thread, lock held.
  void onGraphChange() VESKO_REQUIRES(c_) {
    if (!recorded_ || notified_)
      return;
    const pipewire::Graph& g = c_.graph();
    auto it = g.nodes.find(recorded_->node);
    if (it == g.nodes.end() || (!g.defaultSource.empty() && g.defaultSource != recorded_->name)) {
      changed();
      return;
    }
    link();
  }

  static void onProcess(void* data) {
    auto* self = static_cast<PipeWireMicrophone*>(data);
    const pipewire::Api& a = self->c_.api();
    pw_buffer* b = a.pw_stream_dequeue_buffer(self->stream_);
    if (!b)
      return;
    spa_buffer* buf = b->buffer;
    if (buf->n_datas > 0 && buf->datas[0].data && buf->datas[0].chunk) {
      const spa_data& d = buf->datas[0];
      uint32_t offset = std::min(d.chunk->offset, d.maxsize);
      uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
      self->tap_.ring()->write(
          reinterpret_cast<const float*>(static_cast<const uint8_t*>(d.data) + offset),
          size / sizeof(float));
    }
    a.pw_stream_queue_buffer(self->stream_, b);
    self->tap_.audioArrived();
  }

  static void onState(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<PipeWireMicrophone*>(data);
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED)
      self->changed();
    self->c_.lockHeld();
    self->c_.signal();
  }

  static constexpr pw_stream_events kEvents = {.version = PW_VERSION_STREAM_EVENTS,
                                               .destroy = nullptr,
                                               .state_changed = onState,
                                               .control_info = nullptr,
                                               .io_changed = nullptr,
                                               .param_changed = nullptr,
                                               .add_buffer = nullptr,
                                               .remove_buffer = nullptr,
                                               .process = onProcess,
                                               .drained = nullptr,
                                               .command = nullptr,
                                               .trigger_done = nullptr};

  // Connection thread, lock held. One notice per recorded source.
  void changed() {
    if (notified_ || !recorded_)
      return;
    notified_ = true;
    if (handler_)
      handler_();
  }

  Connection& c_;
  Connection::SubscriptionId subscription_ = 0;
  Connection::SubscriptionId drop_ = 0;
  // Under the connection lock.
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  std::vector<pw_proxy*> links_;
  std::optional<SourceInfo> recorded_;
  bool notified_ = false;
  std::function<void()> handler_;
};

}  // namespace

std::unique_ptr<MicrophoneEngine> createPipeWireMicrophone() {
  Connection* c = Connection::shared();
  if (!c)
    return nullptr;
  return std::make_unique<PipeWireMicrophone>(*c);
}

}  // namespace vesko::platform
