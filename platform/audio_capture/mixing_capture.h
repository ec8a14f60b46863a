// What the capture backends of both protocols do alike, apart from the
// server: the seam's objects (process taps, aggregate devices and their IO
// procs, numbered together) and the IO procs' lives, whose passes a
// DeviceMixer runs. A backend adds what talks to its server: a device's
// format and streams (createAggregateDevice(), openDevice(), closeDevice())
// and following a tap's changes (tapChanged()).
//
// The seam's calls may come from any thread; the tables keep locks of their
// own, never held across a backend's hook.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "platform/audio_capture/audio_capture.h"
#include "platform/audio_capture/capture_objects.h"
#include "platform/audio_capture/device_mixer.h"
#include "platform/common/thread_safety.h"

namespace vesko::platform {

// What the seam's calls need of an aggregate device; a backend's device
// derives from it.
struct CaptureDevice {
  virtual ~CaptureDevice() = default;
  AggregateDeviceDescription description;
  AudioObjectID tap = 0;
  AudioFormat format;
  std::shared_ptr<DeviceMixer> mixer;
  IOProcs procs;
};

class MixingAudioCapture : public AudioCapture {
 public:

  AudioStatus createProcessTap(const TapDescription& d, AudioObjectID* tap) override
      VESKO_EXCLUDES(m_);
  AudioStatus readTapUID(AudioObjectID tap, std::string* uid) override;
  AudioStatus writeTapDescription(AudioObjectID tap, const TapDescription& d) override;
  AudioStatus destroyProcessTap(AudioObjectID tap) override VESKO_EXCLUDES(m_);

  AudioStatus destroyAggregateDevice(AudioObjectID device) override VESKO_EXCLUDES(m_);
  AudioStatus readInputStreamFormat(AudioObjectID device, AudioFormat* format) override
      VESKO_EXCLUDES(m_);
  AudioStatus createIOProc(AudioObjectID device,
                           SerialQueue& queue,
                           IOBlock block,
                           IOProcID* id) override VESKO_EXCLUDES(m_);
  AudioStatus startDevice(AudioObjectID device, IOProcID id) override VESKO_EXCLUDES(m_);
  AudioStatus stopDevice(AudioObjectID device, IOProcID id) override VESKO_EXCLUDES(m_);
  AudioStatus destroyIOProc(AudioObjectID device, IOProcID id) override VESKO_EXCLUDES(m_);

  std::optional<bool> systemAudioRecordingAuthorized() override { return std::nullopt; }

 protected:
  // A started device's streams to the server, before its proc's track
  // starts; a failure is startDevice()'s.
  virtual AudioStatus openDevice(CaptureDevice& dev) = 0;
  // The device goes: its streams, once its procs have stopped.
  virtual void closeDevice(CaptureDevice& dev) = 0;
  // The tap names other processes now.
  virtual void tapChanged(AudioObjectID tap, const TapDescription& d) = 0;

  // createAggregateDevice(): the made device, numbered.
  AudioObjectID addDevice(std::shared_ptr<CaptureDevice> dev) VESKO_EXCLUDES(m_);

  template <class D>
  std::shared_ptr<D> deviceOf(AudioObjectID id) VESKO_EXCLUDES(m_) {
    return std::static_pointer_cast<D>(device(id));
  }
  template <class D>
  std::vector<std::shared_ptr<D>> devices() VESKO_EXCLUDES(m_) {
    std::vector<std::shared_ptr<D>> all;
    MutexLock hold(m_);
    for (auto& [id, dev] : devices_)
      all.push_back(std::static_pointer_cast<D>(dev));
    return all;
  }

  ProcessTaps taps_;

 private:
  std::shared_ptr<CaptureDevice> device(AudioObjectID id) VESKO_EXCLUDES(m_);

  Mutex m_;
  std::map<AudioObjectID, std::shared_ptr<CaptureDevice>> devices_ VESKO_GUARDED_BY(m_);
  AudioObjectID nextId_ VESKO_GUARDED_BY(m_) = 0x60000001;
};

}  // namespace vesko::platform
