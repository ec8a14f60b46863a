// The capture seam's own objects that the Linux backends of both protocols
// keep alike: process taps with their UIDs, and each device's IO procs.
// What talks to the server stays in the backends.
//
// Every call takes the table's own lock, on any thread; none waits for
// anything else.
#pragma once

#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_capture/audio_capture.h"
#include "platform/audio_capture/device_mixer.h"
#include "platform/common/thread_safety.h"

namespace vesko::platform {

class ProcessTaps {
 public:
  struct Found {
    AudioObjectID id = 0;
    TapDescription description;
  };

  // A new tap under the id, which the backend numbers with its other
  // objects. Its UID names this process and the id.
  void add(AudioObjectID id, const TapDescription& d) VESKO_EXCLUDES(lock_) {
    MutexLock hold(lock_);
    taps_[id] =
        Tap{d, "com.kestrovane.vesko.tap." + std::to_string(::getpid()) + "." + std::to_string(id)};
  }
  AudioStatus readUID(AudioObjectID id, std::string* uid) VESKO_EXCLUDES(lock_) {
    MutexLock hold(lock_);
    auto it = taps_.find(id);
    if (it == taps_.end())
      return kAudioBadObjectError;
    *uid = it->second.uid;
    return 0;
  }
  AudioStatus write(AudioObjectID id, const TapDescription& d) VESKO_EXCLUDES(lock_) {
    MutexLock hold(lock_);
    auto it = taps_.find(id);
    if (it == taps_.end())
      return kAudioBadObjectError;
    it->second.description = d;
    return 0;
  }
  bool read(AudioObjectID id, TapDescription* d) VESKO_EXCLUDES(lock_) {
    MutexLock hold(lock_);
    auto it = taps_.find(id);
    if (it == taps_.end())
      return false;
    *d = it->second.description;
    return true;
  }
  // The tap a device description names by UID; false when none.
  bool find(const std::string& uid, Found* found) VESKO_EXCLUDES(lock_) {
    MutexLock hold(lock_);
    for (auto& [id, t] : taps_)
      if (t.uid == uid) {
        *found = Found{id, t.description};
        return true;
      }
    return false;
  }
  AudioStatus destroy(AudioObjectID id) VESKO_EXCLUDES(lock_) {
    MutexLock hold(lock_);
    return taps_.erase(id) ? 0 : kAudioBadObjectError;
  }

 private:
  struct Tap {
    TapDescription description;
    std::string uid;
  };
  Mutex lock_;
  std::map<AudioObjectID, Tap> taps_ VESKO_GUARDED_BY(lock_);
};

// One device's IO procs by id.
class IOProcs {
 public:
  void add(IOProcID id, std::shared_ptr<DeviceMixer::Proc> proc) VESKO_EXCLUDES(lock_) {
    MutexLock hold(lock_);
    procs_[id] = std::move(proc);
  }
  // Null when there is none.
  std::shared_ptr<DeviceMixer::Proc> find(IOProcID id) VESKO_EXCLUDES(lock_) {
    MutexLock hold(lock_);
    auto it = procs_.find(id);
    return it == procs_.end() ? nullptr : it->second;
  }
  std::vector<IOProcID> ids() VESKO_EXCLUDES(lock_) {
    MutexLock hold(lock_);
    std::vector<IOProcID> ids;
    for (auto& [id, proc] : procs_)
      ids.push_back(id);
    return ids;
  }
  AudioStatus erase(IOProcID id) VESKO_EXCLUDES(lock_) {
    MutexLock hold(lock_);
    return procs_.erase(id) ? 0 : kAudioBadObjectError;
  }

 private:
  Mutex lock_;
  std::map<IOProcID, std::shared_ptr<DeviceMixer::Proc>> procs_ VESKO_GUARDED_BY(lock_);
};

}  // namespace vesko::platform
