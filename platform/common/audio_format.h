// The shape of audio that capture paths deliver to the portable code:
// interleaved 32-bit float samples at the source's own rate and channels.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace vesko {

struct AudioFormat {
  double sampleRate = 0;
  uint32_t channels = 0;

  bool valid() const { return sampleRate > 0 && channels > 0; }
  bool operator==(const AudioFormat&) const = default;
  std::string description() const {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%u ch, %g Hz, Float32, interleaved", channels, sampleRate);
    return buf;
  }
};

// A view of one buffer; the samples stay owned by whoever delivers them and
// are valid only during the call that hands the view over.
struct AudioBufferView {
  AudioFormat format;
  const float* samples = nullptr;  // frames * channels values, interleaved
  uint32_t frames = 0;
};

}  // namespace vesko
