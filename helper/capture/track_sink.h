// Where a meeting track's converted audio goes as it comes: the live stream
// (pcm_stream.h), or whatever a test or the self-test counts it with.
#pragma once

#include <cstdint>
#include <span>

namespace vesko {

class TrackSink {
 public:
  virtual ~TrackSink() = default;
  // The little-endian 16-bit bytes of one non-empty converted chunk, on the
  // thread that writes the track; never waits.
  virtual void take(std::span<const uint8_t> pcm) = 0;
};

}  // namespace vesko
