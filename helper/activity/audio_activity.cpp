#include "helper/activity/audio_activity.h"

#include <algorithm>
#include <memory>

#include "helper/core/emit.h"
#include "helper/core/entries.h"
#include "helper/core/fail.h"
#include "helper/core/settings.h"
#include "helper/core/watchdog.h"
#include "platform/applications/applications.h"
#include "platform/camera/camera.h"
#include "platform/loop/loop.h"

namespace vesko {
namespace {

using platform::AudioObjectID;
using platform::AudioPropertyAddress;
using platform::AudioScope;
using platform::coreAudio;
using platform::kAudioOK;

constexpr std::string_view kHistoryServicePath = "/usr/libexec/historicalaudiod";

std::optional<std::vector<std::string>> processLabels(bool input) {
  platform::AudioReadBatch batch;
  auto ids = platform::processObjectList();
  if (!ids)
    return std::nullopt;
  auto& ca = coreAudio();
  AudioPropertyAddress running{input ? platform::kAudioProcessPropertyIsRunningInput
                                     : platform::kAudioProcessPropertyIsRunningOutput};
  std::vector<std::string> labels;
  for (AudioObjectID id : *ids) {
    uint32_t flag = 0;
    if (ca.getUInt32(id, running, &flag) != kAudioOK || flag == 0)
      continue;
    std::string label = platform::processBundleID(id);
    if (label.empty()) {
      int32_t pid = platform::processPID(id);
      if (pid >= 1) {
        label = "pid:" + std::to_string(pid);
        if (input && platform::applications().executablePath(pid) == kHistoryServicePath)
          label = "system:historicalaudiod";
      }
    }
    if (label.empty())
      continue;
    if (std::find(labels.begin(), labels.end(), label) == labels.end())
      labels.push_back(label);
  }
  return labels;
}

void addDeviceState(json::Object& snapshot, AudioScope scope, const char* key) {
  AudioObjectID device = platform::defaultDevice(scope);
  if (device == platform::kAudioObjectUnknown)
    return;
  if (auto running = deviceIsRunningSomewhere(device, scope))
    snapshot.emplace_back(key, *running);
}

void emitSnapshot() {
  emitJSON(audioActivitySnapshot());
}

// Lives for the whole listener process.
class ListenerState : public std::enable_shared_from_this<ListenerState> {
 public:
  struct Installed {
    AudioObjectID device;
    platform::CoreAudio::ListenerID id;
  };
  std::optional<Installed> outputListener;
  std::optional<Installed> inputListener;
  std::unique_ptr<platform::CameraObservation> cameraObservation;
  std::function<void()> emit = emitSnapshot;

  void armOutput() { arm(AudioScope::kOutput, outputListener); }
  void armInput() { arm(AudioScope::kInput, inputListener); }

  void armCamera() {
    std::weak_ptr<ListenerState> weak = weak_from_this();
    cameraObservation = platform::camera().observeDefaultDevice([weak] {
      if (auto self = weak.lock())
        self->emit();
    });
  }

  std::optional<platform::CoreAudio::ListenerID> addRunningListener(AudioObjectID device,
                                                                    AudioScope scope) {
    std::weak_ptr<ListenerState> weak = weak_from_this();
    platform::CoreAudio::ListenerID id = 0;
    if (coreAudio().addPropertyListener(
            device, {platform::kAudioDevicePropertyDeviceIsRunningSomewhere, scope}, nullptr,
            [weak] {
              if (auto self = weak.lock())
                self->emit();
            },
            &id) != kAudioOK)
      return std::nullopt;
    return id;
  }

 private:
  void arm(AudioScope scope, std::optional<Installed>& slot) {
    AudioObjectID device = platform::defaultDevice(scope);
    if (device == platform::kAudioObjectUnknown)
      return;
    if (slot)
      coreAudio().removePropertyListener(slot->id);
    slot.reset();
    if (auto id = addRunningListener(device, scope))
      slot = Installed{device, *id};
  }
};

[[noreturn]] void runAudioActivityListener() {
  auto state = std::make_shared<ListenerState>();
  state->armOutput();
  state->armInput();
  state->armCamera();
  platform::CoreAudio::ListenerID unused = 0;
  coreAudio().addPropertyListener(
      platform::kAudioObjectSystemObject, {platform::kAudioHardwarePropertyDefaultOutputDevice},
      nullptr,
      [state] {
        state->armOutput();
        emitSnapshot();
      },
      &unused);
  coreAudio().addPropertyListener(
      platform::kAudioObjectSystemObject, {platform::kAudioHardwarePropertyDefaultInputDevice},
      nullptr,
      [state] {
        state->armInput();
        emitSnapshot();
      },
      &unused);
  emitJSON({{"v", helperProtocolVersion}, {"kind", "audio-activity"}, {"event", "ready"}});
  exitWhenOrphaned(2.0);
  static std::shared_ptr<ListenerState> keep = state;  // never released while running
  platform::mainLoop().run();
  exitProcess(0);
}

}  // namespace

std::optional<bool> deviceIsRunningSomewhere(AudioObjectID device, AudioScope scope) {
  AudioPropertyAddress a{platform::kAudioDevicePropertyDeviceIsRunningSomewhere, scope};
  platform::AudioReadBatch batch;
  if (!coreAudio().hasProperty(device, a))
    return std::nullopt;
  uint32_t flag = 0;
  if (coreAudio().getUInt32(device, a, &flag) != kAudioOK)
    return std::nullopt;
  return flag != 0;
}

std::optional<std::vector<std::string>> outputProcessBundleIDs() {
  return processLabels(false);
}
std::optional<std::vector<std::string>> inputProcessBundleIDs() {
  return processLabels(true);
}

std::optional<bool> cameraInUseByAnotherApplication() {
  return platform::camera().defaultDeviceInUseByAnotherApplication();
}

json::Object audioActivitySnapshot() {
  json::Object snapshot{{"v", helperProtocolVersion}, {"kind", "audio-activity"}};
  platform::AudioReadBatch batch;  // one server state for the whole snapshot
  addDeviceState(snapshot, AudioScope::kOutput, "outputActive");
  addDeviceState(snapshot, AudioScope::kInput, "inputActive");
  if (auto camera = cameraInUseByAnotherApplication())
    snapshot.emplace_back("cameraActive", *camera);
  if (auto out = outputProcessBundleIDs())
    snapshot.emplace_back("outputProcesses", json::stringArray(*out));
  if (auto in = inputProcessBundleIDs())
    snapshot.emplace_back("inputProcesses", json::stringArray(*in));
  return snapshot;
}

void runAudioActivity(const Arguments& arguments) {
  if (arguments.empty()) {
    emitSnapshot();
    exitProcess(0);
  }
  if (arguments.size() == 1 && arguments[0] == "--listen")
    runAudioActivityListener();
  fail(2, "usage: vesko-helper audio-activity [--listen]");
}

}  // namespace vesko
