// The capture-record controller's pieces that tests and peers reach.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "helper/capture/call_audio.h"
#include "helper/capture/meeting_track.h"
#include "platform/loop/loop.h"

namespace vesko {

// A main-loop timer: first 2 s after the call, then every 2 s, each firing
// drains both tracks and writes one level event.
platform::MainLoop::Id startCaptureHeartbeat(std::function<LevelWindow()> drainMic,
                                             std::function<LevelWindow()> drainSystem);

// The live stream is pcmOut(), when it was asked for.
[[noreturn]] void runCaptureRecord(const std::string& micPath,
                                   const std::string& systemPath,
                                   const std::optional<CallAudioTarget>& callAudio);
[[noreturn]] void runMicOnlyCapture(const std::string& micPath, const std::string& systemPath);

}  // namespace vesko
