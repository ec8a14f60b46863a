// How the Linux audio backends name the audio server's objects: the core
// audio backend hands these ids out, and the capture backend finds the
// server's own object behind one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "platform/core_audio/core_audio.h"

namespace vesko::platform::pulse_ids {

// Sinks and sources keep the server's index; a process is its pid, which
// stays the same while the process lives. A process whose host pid cannot be
// known (a sandbox's own pid namespace) is named by its client object.
inline constexpr uint32_t kSinkBase = 0x01000000;
inline constexpr uint32_t kSourceBase = 0x02000000;
inline constexpr uint32_t kClientBase = 0x03000000;
inline constexpr uint32_t kProcessBase = 0x40000000;
inline constexpr uint32_t kIndexMask = 0x00ffffff;

inline AudioObjectID sink(uint32_t index) {
  return index <= kIndexMask ? kSinkBase | index : kAudioObjectUnknown;
}
inline AudioObjectID source(uint32_t index) {
  return index <= kIndexMask ? kSourceBase | index : kAudioObjectUnknown;
}
inline AudioObjectID client(uint32_t index) {
  return index <= kIndexMask ? kClientBase | index : kAudioObjectUnknown;
}
inline AudioObjectID process(pid_t pid) {
  return pid > 0 && uint32_t(pid) < kProcessBase ? kProcessBase | uint32_t(pid)
                                                 : kAudioObjectUnknown;
}
inline std::optional<uint32_t> sinkIndex(AudioObjectID id) {
  if ((id & ~kIndexMask) != kSinkBase)
    return std::nullopt;
  return id & kIndexMask;
}
inline std::optional<uint32_t> sourceIndex(AudioObjectID id) {
  if ((id & ~kIndexMask) != kSourceBase)
    return std::nullopt;
  return id & kIndexMask;
}
inline std::optional<pid_t> processPid(AudioObjectID id) {
  if ((id & kProcessBase) == 0 || id == kProcessBase)
    return std::nullopt;
  return pid_t(id & ~kProcessBase);
}

}  // namespace vesko::platform::pulse_ids
