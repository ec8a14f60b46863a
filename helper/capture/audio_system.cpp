/*
 * Connects the call-audio logic to the running system. Small functions wrap the platform's audio,
 * application and process services, and systemCallAudioWorld gathers them into one table of
 * callables that its users go through. The process-list listener stands apart from that table: the
 * token from adding it is what removes it.
 */
#include "helper/capture/audio_system.h"

#include <map>
#include <mutex>

#include "helper/capture/call_audio.h"
#include "platform/applications/applications.h"
#include "platform/core_audio/core_audio.h"
#include "platform/process/process.h"

namespace vesko {

std::vector<uint32_t> audioProcessObjectList() {
  // A failed query gives an empty list, the same as when no process has an audio object.
  return platform::processObjectList().value_or(std::vector<uint32_t>{});
}

int32_t audioProcessPID(uint32_t object) {
  return platform::processPID(object);
}

std::string audioProcessBundleID(uint32_t object) {
  return platform::processBundleID(object);
}

std::optional<int32_t> parentProcessID(int32_t pid) {
  auto parent = platform::applications().parentPid(pid);
  // An id of zero or less counts as no parent, so callers see only positive ids.
  if (!parent || *parent <= 0)
    return std::nullopt;
  return *parent;
}

std::optional<std::string> executablePath(int32_t pid) {
  return platform::applications().executablePath(pid);
}

ProcessListListenerToken addProcessListListener(platform::SerialQueue& queue,
                                                std::function<void()> handler) {
  // Zero stands for no listener: it remains if no id is written, and removeProcessListListener
  // ignores it.
  platform::CoreAudio::ListenerID id = 0;
  platform::coreAudio().addPropertyListener(platform::kAudioObjectSystemObject,
                                            {platform::kAudioHardwarePropertyProcessObjectList},
                                            &queue, std::move(handler), &id);
  return id;
}

void removeProcessListListener(ProcessListListenerToken token) {
  if (token)
    platform::coreAudio().removePropertyListener(token);
}

const CallAudioWorld& systemCallAudioWorld() {
  // Built once, on the first call. ownPid is fixed then, while runningApplications asks the system
  // again at each use.
  static const CallAudioWorld world = [] {
    CallAudioWorld w;
    w.audioProcessObjectList = audioProcessObjectList;
    w.audioProcessPID = audioProcessPID;
    w.audioProcessBundleID = audioProcessBundleID;
    w.runningApplications = [] {
      std::vector<CallAudioWorld::RunningApp> out;
      for (auto& app : platform::applications().all()) {
        CallAudioWorld::RunningApp r;
        if (!app.identifier.empty())
          r.bundleID = app.identifier;
        r.pid = app.pid;
        r.bundlePath = app.bundlePath;
        out.push_back(std::move(r));
      }
      return out;
    };
    w.parentProcessID = parentProcessID;
    w.executablePath = executablePath;
    w.ownPid = platform::process().selfPid();
    return w;
  }();
  return world;
}

}  // namespace vesko
