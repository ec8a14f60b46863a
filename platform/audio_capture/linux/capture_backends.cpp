/*
 * Falls back to the PulseAudio backend when PipeWire's is null, a choice made once for capture but
 * anew for each microphone.
 */
#include "platform/audio_capture/linux/capture_backends.h"

namespace vesko::platform {

AudioCapture& audioCapture() {
  static AudioCapture* a = [] {
    AudioCapture* native = createPipeWireAudioCapture();
    return native ? native : createPulseAudioCapture();
  }();
  return *a;
}

std::unique_ptr<MicrophoneEngine> createMicrophoneEngine(std::string* error) {
  if (auto native = createPipeWireMicrophone())
    return native;
  // Only this second attempt can fill error.
  return createPulseMicrophone(error);
}

}  // namespace vesko::platform
