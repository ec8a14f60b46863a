// Which of a stereo capture stream's two ports a PipeWire output port feeds,
// by its channel position (audio.channel): the left and right positions to
// their side, centre and mono positions to both, the low-frequency channel
// to neither. Each side is then the sum of what reaches it, and the stream's
// mono mix the average of its two sides: a mono stream counts once, a stereo
// one as the average of its channels.
#pragma once

#include <string_view>

namespace vesko::platform {

enum class PortSide { kLeft, kRight, kBoth, kNone };

inline PortSide sideOf(std::string_view channel) {
  for (std::string_view l : {"FL", "RL", "SL", "FLC", "RLC", "TFL", "TRL", "TSL", "FLW"})
    if (channel == l)
      return PortSide::kLeft;
  for (std::string_view r : {"FR", "RR", "SR", "FRC", "RRC", "TFR", "TRR", "TSR", "FRW"})
    if (channel == r)
      return PortSide::kRight;
  if (channel == "LFE" || channel == "LFE2")
    return PortSide::kNone;
  return PortSide::kBoth;  // MONO, FC, RC, TC, AUX<n>, a port without a position
}

// Whether a port of side `source` is linked to our port of side `ours`
// (kLeft or kRight).
inline bool carries(PortSide source, PortSide ours) {
  return source == ours || source == PortSide::kBoth;
}

}  // namespace vesko::platform
