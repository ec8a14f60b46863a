// The ducking backends of the two protocols; otherAudioDucking() takes
// PipeWire's own where a PipeWire server answers (as the audio layer does),
// else the PulseAudio protocol's, whose module PipeWire cannot load.
#pragma once

#include "platform/core_audio/ducking.h"

namespace vesko::platform {

// Each lives until the process exits.
OtherAudioDucking* createPulseDucking();
OtherAudioDucking* createPipeWireDucking();

// The factor on other streams' amplitude at a level of start(): -20 dB by
// default and at mid, -10 dB at min, -30 dB at max.
float duckingFactor(int level);

}  // namespace vesko::platform
