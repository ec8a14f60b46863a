#include "platform/core_audio/linux/ducking_backends.h"

#include "platform/pipewire/connection.h"

namespace vesko::platform {

OtherAudioDucking& otherAudioDucking() {
  // Only whether the socket answers: the PipeWire backend must start its
  // guardian before the connection makes a thread.
  static OtherAudioDucking* d =
      pipewire::serverAnswers() ? createPipeWireDucking() : createPulseDucking();
  return *d;
}

}  // namespace vesko::platform
