#include "platform/audio_capture/linux/capture_backends.h"

namespace vesko::platform {

AudioCapture& audioCapture() {
  static AudioCapture* a = [] {
    AudioCapture* native = createPipeWireAudioCapture();
    return native ? native : createPulseAudioCapture();
  }();
  return *a;
}

}  // namespace vesko::platform
