// Capturing audio: process taps on what applications play, the private
// aggregate device that carries a tap and delivers its audio as IO cycles,
// and the microphone engine.
//
// Calls return a status (0 = success), a bool or an optional and never
// throw; error texts are filled only on failure, outputs only on success.
// A status ignored on purpose is cast to void.
// Callbacks run on the queue or thread each call names, never on the audio
// server's own thread: the backend only copies audio there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/common/audio_format.h"
#include "platform/core_audio/core_audio.h"
#include "platform/loop/loop.h"

namespace vesko::platform {

// What a process tap records: the mixed playback of `processes` (process
// objects of the audio layer), or, when global, everything played to the
// default output except `processes`. Always mixed to one stereo stream.
struct TapDescription {
  std::string name;
  bool isPrivate = true;
  bool muted = false;  // false: the tapped processes stay audible
  bool global = false;
  std::vector<AudioObjectID> processes;
};

// The private device that carries taps; "drift" asks for drift
// compensation of that tap against the device clock.
struct AggregateDeviceDescription {
  struct Tap {
    std::string uid;
    bool drift = true;
  };
  std::string name;
  std::string uid;
  std::vector<Tap> taps;
  bool tapAutoStart = true;
  bool isPrivate = true;
};

using IOProcID = uint64_t;
// One IO cycle: the device's audio mixed to mono (32-bit float at the
// device's rate, one channel), each frame standing for the device's
// `channels` (its input stream format's). The samples are valid only during
// the call.
using IOBlock = std::function<void(const AudioBufferView& mono, uint32_t channels)>;

// Owned by the platform; lives until the process exits. Objects it creates
// (taps, devices, IO procs) are the caller's to destroy; the process exit
// releases whatever is left.
class AudioCapture {
 public:
  virtual ~AudioCapture() = default;

  // Whether process taps can work here at all (the audio server can record
  // the playback of single streams). Asked once before any tap is made.
  virtual bool processTapsAvailable() = 0;

  [[nodiscard]] virtual AudioStatus createProcessTap(const TapDescription& description,
                                                     AudioObjectID* tap) = 0;
  [[nodiscard]] virtual AudioStatus readTapUID(AudioObjectID tap, std::string* uid) = 0;
  // Replaces what a live tap records; its device keeps running.
  [[nodiscard]] virtual AudioStatus writeTapDescription(AudioObjectID tap,
                                                        const TapDescription& description) = 0;
  [[nodiscard]] virtual AudioStatus destroyProcessTap(AudioObjectID tap) = 0;

  [[nodiscard]] virtual AudioStatus createAggregateDevice(
      const AggregateDeviceDescription& description,
      AudioObjectID* device) = 0;
  [[nodiscard]] virtual AudioStatus destroyAggregateDevice(AudioObjectID device) = 0;
  // The device's input stream format: the tapped output's rate and channels.
  [[nodiscard]] virtual AudioStatus readInputStreamFormat(AudioObjectID device,
                                                          AudioFormat* format) = 0;

  // block runs on queue, one IO cycle at a time, while the device runs.
  // queue must outlive the IO proc.
  [[nodiscard]] virtual AudioStatus createIOProc(AudioObjectID device,
                                                 SerialQueue& queue,
                                                 IOBlock block,
                                                 IOProcID* id) = 0;
  [[nodiscard]] virtual AudioStatus startDevice(AudioObjectID device, IOProcID id) = 0;
  // Once stopDevice has returned, block is not running and is not called again.
  [[nodiscard]] virtual AudioStatus stopDevice(AudioObjectID device, IOProcID id) = 0;
  [[nodiscard]] virtual AudioStatus destroyIOProc(AudioObjectID device, IOProcID id) = 0;

  // The privacy database's answer for recording system audio: true granted,
  // false denied, none when it has no answer.
  virtual std::optional<bool> systemAudioRecordingAuthorized() = 0;
};

AudioCapture& audioCapture();

// The microphone: the default input's audio in its own format, in buffers of
// a fixed frame count, handed to a tap on the engine's tap thread.
using MicrophoneTapBlock = std::function<void(const AudioBufferView& buffer)>;

// Owned by its creator. Destroying it stops it.
class MicrophoneEngine {
 public:
  virtual ~MicrophoneEngine() = default;

  // The format the default input delivers now; none when there is none.
  virtual std::optional<AudioFormat> inputFormat() = 0;
  // The default input device (the audio layer's device id); none when
  // unreadable or none.
  virtual std::optional<uint32_t> defaultInputDevice() = 0;

  // Main thread. block gets buffers of bufferFrames frames (the last one of
  // a run may be shorter) on the tap thread, from start() on. Once
  // removeTap() has returned, block is not running and is not called again;
  // audio already received when it was called is delivered first.
  virtual void installTap(uint32_t bufferFrames,
                          const AudioFormat& format,
                          MicrophoneTapBlock block) = 0;
  virtual void removeTap() = 0;

  // Main thread. Starts recording the default input; false, with the
  // error's text in *error, when it cannot.
  virtual bool start(std::string* error) = 0;
  virtual void stop() = 0;

  // handler runs on an arbitrary thread whenever the input configuration
  // changes (the default input changed or went away) while the engine
  // exists; it must only hand the change on. Set before start().
  virtual void setConfigurationChangeHandler(std::function<void()> handler) = 0;
};

// none, with the error's text in *error, when no engine can be made.
std::unique_ptr<MicrophoneEngine> createMicrophoneEngine(std::string* error);

}  // namespace vesko::platform
