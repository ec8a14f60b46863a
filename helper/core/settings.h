// Process-wide settings, fixed at start-up before the first argument is read.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace vesko {

inline constexpr int64_t helperProtocolVersion = 1;
inline constexpr int64_t maxAXTextBytes = 524288;
inline constexpr int64_t maxJSONLineBytes = 1048576;
inline constexpr double meetingAudioSampleRate = 16000.0;
inline constexpr int32_t nxKeyTypePlay = 16;
inline constexpr double fullscreenTopInsetTolerance = 50.0;
inline constexpr int32_t fullscreenSpaceType = 4;

// The meeting audio format of both tracks and of the PCM stream.
struct MeetingAudioFileSettings {
  uint32_t formatID = 0x6C70636D;  // 'lpcm'
  double sampleRate = meetingAudioSampleRate;
  int channels = 1;
  int bitDepth = 16;
  bool isFloat = false;
  bool isBigEndian = false;
  bool isNonInterleaved = false;
};
inline constexpr MeetingAudioFileSettings meetingAudioFileSettings{};

// The parent pid when the process started; the orphan watchdog compares
// against it because a desktop hands orphans to the nearest subreaper, not
// always to pid 1.
pid_t startParentPid();

// Sets everything that is read at run time; called first by the entry point.
void initProcessSettings();

}  // namespace vesko
