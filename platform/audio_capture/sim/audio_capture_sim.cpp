// Process taps, aggregate devices and the microphone on the simulated
// platform: constant-level audio in virtual time, failures on request.
#include <map>
#include <memory>
#include <set>

#include "platform/audio_capture/audio_capture.h"
#include "platform/sim/runtime.h"

namespace vesko::platform {
namespace {

using nlohmann::json;
using sim::Runtime;

// A reference into the simulated world, looked up at each call, so a change to the world shows at
// the next one.
nlohmann::json& section() {
  return Runtime::get().world("audioCapture");
}

// The status a step should fail with, or 0 to go on. With {"fail": {"startDevice": -50}},
// startDevice() returns -50 and the other steps work. The entry is not used up: the step fails
// until the world changes.
AudioStatus failureOf(const char* step) {
  auto& s = section();
  if (!s.contains("fail") || !s["fail"].contains(step))
    return 0;
  return s["fail"][step].get<AudioStatus>();
}

// 4800 frames at 48000 Hz give 100 ms; a fraction below the clock's tick is cut off.
Duration framesToDuration(uint32_t frames, double rate) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(frames / rate));
}

// Simulates the capture objects with three tables and a repeating timer for each running proc. The
// calls must come in the real order: a tap, its UID, a device made from that UID, a proc, then the
// start. Many steps first ask failureOf(), so a requested failure leaves the tables as they were.
// Successful changes to taps and devices go into the journal.
class SimAudioCapture final : public AudioCapture {
 public:
  bool processTapsAvailable() override { return section().value("processTaps", true); }

  AudioStatus createProcessTap(const TapDescription& d, AudioObjectID* tap) override {
    if (auto s = failureOf("createProcessTap"))
      return s;
    *tap = nextId_++;
    taps_[*tap] = d;
    Runtime::get().journal("audioCapture", "create-tap",
                           {{"tap", *tap},
                            {"name", d.name},
                            {"global", d.global},
                            {"processes", d.processes},
                            {"private", d.isPrivate},
                            {"muted", d.muted}});
    return 0;
  }
  AudioStatus readTapUID(AudioObjectID tap, std::string* uid) override {
    if (auto s = failureOf("readTapUID"))
      return s;
    if (!taps_.count(tap))
      return kAudioBadObjectError;
    *uid = "sim-tap-" + std::to_string(tap);
    return 0;
  }
  AudioStatus writeTapDescription(AudioObjectID tap, const TapDescription& d) override {
    // Unlike the other steps, this one also journals a failure, with its status; the old
    // description then stays in force.
    AudioStatus s = failureOf("writeTapDescription");
    if (s == 0 && !taps_.count(tap))
      s = kAudioBadObjectError;
    if (s == 0)
      taps_[tap] = d;
    Runtime::get().journal("audioCapture", "update-tap",
                           {{"tap", tap}, {"processes", d.processes}, {"status", s}});
    return s;
  }
  AudioStatus destroyProcessTap(AudioObjectID tap) override {
    // Devices that carry the tap do not prevent this; they hear silence afterwards, as levelOf()
    // finds no tap.
    if (!taps_.erase(tap))
      return kAudioBadObjectError;
    Runtime::get().journal("audioCapture", "destroy-tap", {{"tap", tap}});
    return 0;
  }

  AudioStatus createAggregateDevice(const AggregateDeviceDescription& d,
                                    AudioObjectID* device) override {
    if (auto s = failureOf("createAggregateDevice"))
      return s;
    if (d.taps.size() != 1)
      return kAudioUnsupportedOperationError;
    // Skips the 8 characters of "sim-tap-", so "sim-tap-100" gives 100. The UID must be one from
    // readTapUID(): the conversion throws on text without a number.
    AudioObjectID tap = AudioObjectID(std::stoul(d.taps[0].uid.substr(8)));
    *device = nextId_++;
    devices_[*device] = Device{tap};
    Runtime::get().journal("audioCapture", "create-aggregate",
                           {{"device", *device},
                            {"name", d.name},
                            {"uid", d.uid},
                            {"tapUID", d.taps[0].uid},
                            {"private", d.isPrivate}});
    return 0;
  }
  AudioStatus destroyAggregateDevice(AudioObjectID device) override {
    if (!devices_.erase(device))
      return kAudioBadObjectError;
    Runtime::get().journal("audioCapture", "destroy-aggregate", {{"device", device}});
    return 0;
  }
  AudioStatus readInputStreamFormat(AudioObjectID device, AudioFormat* f) override {
    if (auto s = failureOf("readInputStreamFormat"))
      return s;
    if (!devices_.count(device))
      return kAudioBadObjectError;
    // Without an "output" entry the device is 48000 Hz stereo.
    auto out = section().value("output", json::object());
    f->sampleRate = out.value("rate", 48000.0);
    f->channels = out.value("channels", 2u);
    return 0;
  }

  AudioStatus createIOProc(AudioObjectID device,
                           SerialQueue& queue,
                           IOBlock block,
                           IOProcID* id) override {
    if (auto s = failureOf("createIOProc"))
      return s;
    auto it = devices_.find(device);
    if (it == devices_.end())
      return kAudioBadObjectError;
    // Simulates a call that succeeds but yields no proc. Zero is never a real number here, so a
    // later start with it returns kAudioBadObjectError.
    if (section().value("noIOProcID", false)) {
      *id = 0;
      return 0;
    }
    *id = nextId_++;
    auto proc = std::make_shared<Proc>();
    proc->queue = &queue;
    proc->block = std::move(block);
    procs_[*id] = proc;
    return 0;
  }
  AudioStatus startDevice(AudioObjectID device, IOProcID id) override {
    if (auto s = failureOf("startDevice"))
      return s;
    auto it = procs_.find(id);
    if (it == procs_.end() || !devices_.count(device))
      return kAudioBadObjectError;
    auto proc = it->second;
    AudioFormat f;
    (void)readInputStreamFormat(device, &f);
    proc->running = true;
    proc->format = f;
    uint32_t frames = section().value("ioFrames", 4800u);
    // The timer's period is the length of one block, so audio keeps pace with virtual time; the
    // first block comes one period after the start.
    auto period = framesToDuration(frames, f.sampleRate);
    AudioObjectID tap = devices_[device].tap;
    // The closure shares ownership of the proc, which keeps its sample buffer alive while the
    // block reads from it.
    proc->timer = proc->queue->addRepeatingTimer(period, period, [this, proc, frames, tap] {
      if (!proc->running)
        return;
      // The level is worked out anew for each block, so a changed tap or playing process is heard
      // from the next one on.
      proc->samples.assign(frames, levelOf(tap));
      // The samples are mono, one per frame, while the device's own channel count travels beside
      // them as the second argument.
      proc->block(AudioBufferView{{proc->format.sampleRate, 1}, proc->samples.data(), frames},
                  proc->format.channels);
    });
    Runtime::get().journal("audioCapture", "start-device", {{"device", device}});
    return 0;
  }
  AudioStatus stopDevice(AudioObjectID device, IOProcID id) override {
    auto it = procs_.find(id);
    if (it == procs_.end())
      return kAudioBadObjectError;
    // Stopping a proc that does not run succeeds, but leaves no journal entry.
    if (it->second->running)
      Runtime::get().journal("audioCapture", "stop-device", {{"device", device}});
    // Cleared before the timer is cancelled, so that a tick that still runs returns without
    // calling the block.
    it->second->running = false;
    if (it->second->timer)
      it->second->queue->cancelTimer(*it->second->timer);
    it->second->timer.reset();
    return 0;
  }
  AudioStatus destroyIOProc(AudioObjectID, IOProcID id) override {
    if (!procs_.erase(id))
      return kAudioBadObjectError;
    return 0;
  }

  std::optional<bool> systemAudioRecordingAuthorized() override {
    auto& s = section();
    // Both a missing entry and an explicit null mean that the answer is unknown, which differs
    // from false.
    if (!s.contains("authorized") || s["authorized"].is_null())
      return std::nullopt;
    return s["authorized"].get<bool>();
  }

 private:
  // What the tap hears: the sum of the playing processes' constant levels.
  float levelOf(AudioObjectID tap) {
    auto it = taps_.find(tap);
    if (it == taps_.end())
      return 0;
    const auto& d = it->second;
    std::set<AudioObjectID> chosen(d.processes.begin(), d.processes.end());
    float level = 0;
    for (auto& p : section().value("playing", json::array())) {
      AudioObjectID object = p.value("object", 0u);
      bool in = chosen.count(object) > 0;
      // For a global tap the list names the processes left out, otherwise those heard. With
      // process 1 at 0.2 and process 2 at 0.3, the list {1} gives 0.3 when global and 0.2 when
      // not. The sum is not limited to 1.
      if (d.global ? !in : in)
        level += p.value("level", 0.0f);
    }
    return level;
  }

  struct Device {
    AudioObjectID tap;
  };
  struct Proc {
    SerialQueue* queue = nullptr;
    IOBlock block;
    bool running = false;
    AudioFormat format;
    std::vector<float> samples;
    std::optional<SerialQueue::TimerId> timer;  // while it runs
  };
  std::map<AudioObjectID, TapDescription> taps_;
  std::map<AudioObjectID, Device> devices_;
  std::map<IOProcID, std::shared_ptr<Proc>> procs_;
  // One counter for taps, devices and procs, starting above 0, which can therefore stand for none.
  uint32_t nextId_ = 100;
};

// The microphone: world "microphone" {"devices": {"<id>": {"rate", "channels",
// "level"}}, "default": id}; events switch the default or remove it.
class SimMicrophone final : public MicrophoneEngine {
 public:
  // Subscribes to the world's microphone events. Each handler brings the world and the journal up
  // to date before changed() runs, so the owner's handler already sees the new default when it
  // asks for the format.
  SimMicrophone() {
    queue_ = createSerialQueue("sim.microphone");
    auto& rt = Runtime::get();
    rt.onEvent("microphone-default", [this](const json& e) {
      mic()["default"] = e.value("device", 0u);
      Runtime::get().journal("microphone", "default-changed", {{"device", mic()["default"]}});
      changed();
    });
    rt.onEvent("microphone-gone", [this](const json&) {
      mic()["default"] = 0;
      Runtime::get().journal("microphone", "default-gone");
      changed();
    });
    // The event itself alters nothing in the world; it only reports a change.
    rt.onEvent("microphone-config", [this](const json&) { changed(); });
  }
  // Cancels the timer while the queue still exists.
  ~SimMicrophone() override { stop(); }

  std::optional<AudioFormat> inputFormat() override {
    // Empty both without a default and when the default's number has no entry among the devices. A
    // device that gives no values is 48000 Hz mono.
    auto d = device();
    if (d.is_null())
      return std::nullopt;
    return AudioFormat{d.value("rate", 48000.0), d.value("channels", 1u)};
  }
  std::optional<uint32_t> defaultInputDevice() override {
    // Only the number is checked here, so a default that is not among the devices is still
    // returned, although inputFormat() is empty for it.
    uint32_t id = mic().value("default", 0u);
    if (id == 0)
      return std::nullopt;
    return id;
  }
  void installTap(uint32_t bufferFrames,
                  const AudioFormat& format,
                  MicrophoneTapBlock block) override {
    tap_ = std::make_shared<Tap>(Tap{bufferFrames, format, std::move(block), true});
    Runtime::get().journal(
        "microphone", "install-tap",
        {{"frames", bufferFrames}, {"rate", format.sampleRate}, {"channels", format.channels}});
  }
  void removeTap() override {
    if (!tap_)
      return;
    // A running timer keeps its own reference to the tap, so dropping ours would not silence it;
    // the flag does.
    tap_->live = false;
    tap_.reset();
    Runtime::get().journal("microphone", "remove-tap");
  }
  bool start(std::string* error) override {
    if (mic().contains("startError")) {
      *error = mic()["startError"].get<std::string>();
      return false;
    }
    auto d = device();
    if (d.is_null()) {
      *error = "no default input";
      return false;
    }
    // Without a tap this succeeds but starts nothing. running_ stays empty, so a start after
    // installTap() still takes effect.
    if (!tap_ || running_)
      return true;
    // A new flag for each run: a tick left from an earlier run sees its own flag, which stays
    // false, and cannot come back to life.
    running_ = std::make_shared<bool>(true);
    auto tap = tap_;
    auto running = running_;
    // Level, tap and format are fixed for the run; changes to them are heard only after a stop()
    // and another start().
    float level = d.value("level", 0.0f);
    auto period = framesToDuration(tap->frames, tap->format.sampleRate);
    // Interleaved, so frames times channels: 4800 frames of stereo need 9600 values. The content
    // is constant, so one buffer serves all ticks.
    auto samples =
        std::make_shared<std::vector<float>>(size_t(tap->frames) * tap->format.channels, level);
    timer_ = queue_->addRepeatingTimer(period, period, [tap, running, samples] {
      if (!*running || !tap->live)
        return;
      tap->block(AudioBufferView{tap->format, samples->data(), tap->frames});
    });
    Runtime::get().journal("microphone", "start");
    return true;
  }
  void stop() override {
    if (!running_)
      return;
    *running_ = false;
    running_.reset();
    if (timer_)
      queue_->cancelTimer(*timer_);
    timer_.reset();
    Runtime::get().journal("microphone", "stop");
  }
  void setConfigurationChangeHandler(std::function<void()> handler) override {
    handler_ = std::move(handler);
  }

 private:
  struct Tap {
    uint32_t frames;
    AudioFormat format;
    MicrophoneTapBlock block;
    bool live;
  };
  static json& mic() { return Runtime::get().world("microphone"); }
  static json device() {
    auto& m = mic();
    // The devices are keyed by text, so default 5 is looked up as "5". The result is a copy, or a
    // JSON null if there is no such entry.
    auto id = std::to_string(m.value("default", 0u));
    auto devices = m.value("devices", json::object());
    if (!devices.contains(id))
      return nullptr;
    return devices[id];
  }
  void changed() {
    if (handler_)
      handler_();
  }
  std::unique_ptr<SerialQueue> queue_;
  std::shared_ptr<Tap> tap_;
  std::shared_ptr<bool> running_;
  std::optional<SerialQueue::TimerId> timer_;  // while it runs
  std::function<void()> handler_;
};

}  // namespace

AudioCapture& audioCapture() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static auto* a = new SimAudioCapture();
  return *a;
}

std::unique_ptr<MicrophoneEngine> createMicrophoneEngine(std::string* error) {
  auto& m = Runtime::get().world("microphone");
  // Lets a test make the creation itself fail; error must then point to a string.
  if (m.contains("engineError")) {
    *error = m["engineError"].get<std::string>();
    return nullptr;
  }
  return std::make_unique<SimMicrophone>();
}

}  // namespace vesko::platform
