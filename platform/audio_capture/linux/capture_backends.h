// The capture backends of the two protocols; audioCapture() and
// createMicrophoneEngine() take PipeWire's own where a PipeWire server
// answers (as the audio layer does), else the PulseAudio protocol's.
#pragma once

#include "platform/audio_capture/audio_capture.h"

namespace vesko::platform {

// Each lives until the process exits; none when its server cannot be
// reached.
AudioCapture* createPulseAudioCapture();
AudioCapture* createPipeWireAudioCapture();
std::unique_ptr<MicrophoneEngine> createPulseMicrophone(std::string* error);
std::unique_ptr<MicrophoneEngine> createPipeWireMicrophone();

}  // namespace vesko::platform
