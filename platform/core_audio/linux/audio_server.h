// What the Linux audio layer reads from the audio server, whichever protocol
// reaches it: the PulseAudio protocol (PulseAudio, and PipeWire through
// pipewire-pulse) or PipeWire's own. One backend serves the process, chosen
// at the first use: PipeWire's own when a PipeWire server answers, else the
// PulseAudio protocol. docs/platform-linux.md gives the mapping.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core_audio/core_audio.h"

namespace vesko::platform {

struct ServerDevice {
  AudioObjectID id = kAudioObjectUnknown;
  bool output = false;
  std::string uid;  // the device's name on the server
  bool running = false;
  std::optional<float> volume;  // outputs: the volume sliders' scale, 1.0 = 100 %
};

struct ServerProcess {
  pid_t pid = 0;  // 0: a process whose host pid cannot be known
  bool runningOutput = false;
  bool runningInput = false;
  std::string streamAppId;
  std::optional<std::string> bundleID;  // worked out on first read
};

struct ServerState {
  bool full = false;  // every device, not only the defaults
  AudioObjectID defaultOutput = kAudioObjectUnknown;
  AudioObjectID defaultInput = kAudioObjectUnknown;
  std::vector<ServerDevice> devices;                 // outputs, then inputs
  std::map<AudioObjectID, ServerProcess> processes;  // by pid, then pidless by client

  const ServerDevice* device(AudioObjectID id) const {
    for (auto& d : devices)
      if (d.id == id)
        return &d;
    return nullptr;
  }
  ServerProcess* process(AudioObjectID id) {
    auto it = processes.find(id);
    return it == processes.end() ? nullptr : &it->second;
  }
};

// Owned by the audio layer; lives until the process exits. Any thread.
class AudioServer {
 public:
  virtual ~AudioServer() = default;
  // Fetches the server's state; false when the server cannot be asked.
  // Without full, only the default devices need be there.
  virtual bool fetch(ServerState& st, bool full) = 0;
  // Sets an output's volume on that scale and returns once the device shows
  // it (a little while at most).
  virtual AudioStatus setVolume(AudioObjectID device, float value) = 0;
  // Once: changed runs on an arbitrary thread after the server's state may
  // have changed, with back set when the server has just come back; it must
  // only hand the change on. False when the server can never be watched.
  virtual bool watch(std::function<void(bool back)> changed) = 0;
};

// The backend on the PulseAudio protocol.
std::unique_ptr<AudioServer> createPulseAudioServer();
// The backend on PipeWire's own protocol; none when no PipeWire server
// answered at the process's first use of it.
std::unique_ptr<AudioServer> createPipeWireAudioServer();

}  // namespace vesko::platform
