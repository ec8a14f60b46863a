// The audio hardware layer: objects, their properties and property listeners.
//
// Objects are named by 32-bit ids: the system object, devices and audio
// processes (a process that has audio streams; its id stays the same while
// the process lives). Properties are four-character selectors in a scope.
// Every call returns a status (kAudioOK on success) and leaves its outputs
// untouched on failure. The backend is reached through coreAudio(); the
// Linux backend opens the audio server's client library only on first use.
//
// Process taps, aggregate devices and IO live in their own headers beside
// this one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesko::platform {

class SerialQueue;

using AudioObjectID = uint32_t;
using AudioStatus = int32_t;

constexpr uint32_t fourCC(const char (&code)[5]) {
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
         (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

inline constexpr AudioStatus kAudioOK = 0;
// The object has no such property in that scope.
inline constexpr AudioStatus kAudioUnknownPropertyError = int32_t(fourCC("who?"));
// The object does not exist (any more).
inline constexpr AudioStatus kAudioBadObjectError = int32_t(fourCC("!obj"));
// The value is not of the type asked for.
inline constexpr AudioStatus kAudioBadPropertySizeError = int32_t(fourCC("!siz"));
// The property cannot be written, or not with that value.
inline constexpr AudioStatus kAudioUnsupportedOperationError = int32_t(fourCC("unop"));
// No audio server: the library is missing or the server cannot be reached.
inline constexpr AudioStatus kAudioNotRunningError = int32_t(fourCC("stop"));

enum class AudioScope : uint32_t {
  kGlobal = fourCC("glob"),
  kInput = fourCC("inpt"),
  kOutput = fourCC("outp"),
};

// Selectors.
inline constexpr uint32_t kAudioHardwarePropertyProcessObjectList = fourCC("prs#");       // ids
inline constexpr uint32_t kAudioHardwarePropertyDevices = fourCC("dev#");                 // ids
inline constexpr uint32_t kAudioHardwarePropertyDefaultOutputDevice = fourCC("dOut");     // u32
inline constexpr uint32_t kAudioHardwarePropertyDefaultInputDevice = fourCC("dIn ");      // u32
inline constexpr uint32_t kAudioProcessPropertyPID = fourCC("ppid");                      // u32
inline constexpr uint32_t kAudioProcessPropertyBundleID = fourCC("pbid");                 // string
inline constexpr uint32_t kAudioProcessPropertyIsRunningOutput = fourCC("piro");          // u32
inline constexpr uint32_t kAudioProcessPropertyIsRunningInput = fourCC("piri");           // u32
inline constexpr uint32_t kAudioDevicePropertyDeviceIsRunningSomewhere = fourCC("gone");  // u32
inline constexpr uint32_t kAudioDevicePropertyVirtualMainVolume = fourCC("vmvc");         // float
// A device's persistent name, the same after the audio server restarts
// (when its id may change); global scope.
inline constexpr uint32_t kAudioDevicePropertyDeviceUID = fourCC("uid ");  // string

struct AudioPropertyAddress {
  uint32_t selector = 0;
  AudioScope scope = AudioScope::kGlobal;
  uint32_t element = 0;  // always the main element
  bool operator==(const AudioPropertyAddress&) const = default;
};

// Owned by the platform; lives until the process exits. Any thread.
class CoreAudio {
 public:
  virtual ~CoreAudio() = default;

  virtual bool hasProperty(AudioObjectID object, const AudioPropertyAddress& address) = 0;
  // The value's size in bytes (ids: 4 each; strings: their UTF-8 bytes).
  virtual AudioStatus getPropertyDataSize(AudioObjectID object,
                                          const AudioPropertyAddress& address,
                                          uint32_t* size) = 0;

  // Typed reads; asking for the wrong type gives kAudioBadPropertySizeError.
  virtual AudioStatus getUInt32(AudioObjectID object,
                                const AudioPropertyAddress& address,
                                uint32_t* value) = 0;
  virtual AudioStatus getFloat32(AudioObjectID object,
                                 const AudioPropertyAddress& address,
                                 float* value) = 0;
  // A null string reads as nullopt. Text is valid UTF-8.
  virtual AudioStatus getString(AudioObjectID object,
                                const AudioPropertyAddress& address,
                                std::optional<std::string>* value) = 0;
  virtual AudioStatus getObjectList(AudioObjectID object,
                                    const AudioPropertyAddress& address,
                                    std::vector<AudioObjectID>* value) = 0;

  virtual AudioStatus setFloat32(AudioObjectID object,
                                 const AudioPropertyAddress& address,
                                 float value) = 0;

  // Reads made while a batch is open see one state of the audio system,
  // fetched from the server once; outside a batch each read fetches anew.
  // Batches nest; use AudioReadBatch.
  virtual void beginReadBatch() = 0;
  virtual void endReadBatch() = 0;

  // Calls listener on queue (the main loop when queue is null) after the
  // property has changed. The listener does not run for the value found when
  // it is added. Once removePropertyListener(id) has returned, the listener
  // is not called again. kAudioBadObjectError or kAudioUnknownPropertyError
  // when the backend cannot watch that property.
  using Listener = std::function<void()>;
  using ListenerID = uint64_t;
  virtual AudioStatus addPropertyListener(AudioObjectID object,
                                          const AudioPropertyAddress& address,
                                          SerialQueue* queue,
                                          Listener listener,
                                          ListenerID* id) = 0;
  virtual AudioStatus removePropertyListener(ListenerID id) = 0;
};

CoreAudio& coreAudio();

// Holds a read batch open for its scope.
class AudioReadBatch {
 public:
  AudioReadBatch() { coreAudio().beginReadBatch(); }
  ~AudioReadBatch() { coreAudio().endReadBatch(); }
  AudioReadBatch(const AudioReadBatch&) = delete;
  AudioReadBatch& operator=(const AudioReadBatch&) = delete;
};

// The reads with the fallbacks every caller applies.
// Default device of a direction: 0 when the read fails.
AudioObjectID defaultDevice(AudioScope scope);
// 0 when the read fails.
int32_t processPID(AudioObjectID process);
// "" when the read fails or the value is null.
std::string processBundleID(AudioObjectID process);
// The process object list; nullopt when absent, unreadable or empty.
std::optional<std::vector<AudioObjectID>> processObjectList();

}  // namespace vesko::platform
