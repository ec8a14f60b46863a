/*
 * Wraps the typed reads of coreAudio() so that a failed status becomes a plain fallback value, and
 * callers need not handle statuses.
 */
#include "platform/core_audio/core_audio.h"

namespace vesko::platform {

AudioObjectID defaultDevice(AudioScope scope) {
  // Any scope other than kInput, kGlobal included, asks for the default output.
  AudioPropertyAddress a{scope == AudioScope::kInput ? kAudioHardwarePropertyDefaultInputDevice
                                                     : kAudioHardwarePropertyDefaultOutputDevice};
  uint32_t id = 0;
  if (coreAudio().getUInt32(kAudioObjectSystemObject, a, &id) != kAudioOK)
    return 0;
  return id;
}

int32_t processPID(AudioObjectID process) {
  uint32_t pid = 0;
  if (coreAudio().getUInt32(process, {kAudioProcessPropertyPID}, &pid) != kAudioOK)
    return 0;
  return static_cast<int32_t>(pid);
}

std::string processBundleID(AudioObjectID process) {
  std::optional<std::string> id;
  if (coreAudio().getString(process, {kAudioProcessPropertyBundleID}, &id) != kAudioOK)
    return "";
  return id.value_or("");
}

std::optional<std::vector<AudioObjectID>> processObjectList() {
  AudioPropertyAddress a{kAudioHardwarePropertyProcessObjectList};
  // Keeps the three reads below on one fetched state, so the size check and the list agree.
  AudioReadBatch batch;
  auto& ca = coreAudio();
  if (!ca.hasProperty(kAudioObjectSystemObject, a))
    return std::nullopt;
  // A size of 0 means a list without ids, which is reported like a missing one.
  uint32_t size = 0;
  if (ca.getPropertyDataSize(kAudioObjectSystemObject, a, &size) != kAudioOK || size == 0)
    return std::nullopt;
  std::vector<AudioObjectID> ids;
  if (ca.getObjectList(kAudioObjectSystemObject, a, &ids) != kAudioOK)
    return std::nullopt;
  return ids;
}

}  // namespace vesko::platform
