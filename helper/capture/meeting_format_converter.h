// Conversion of source audio (interleaved float at any rate and channel
// count) to the meeting audio format: 16000 Hz, mono, 16-bit signed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/common/audio_format.h"

namespace vesko {

// "1 ch, 16000 Hz, Int16, interleaved": the meeting audio format as text.
std::string meetingFormatDescription();

// The bytes of meeting-format samples as the stream and callbacks take them
// (the host is little-endian, like the format).
inline std::span<const uint8_t> meetingFormatBytes(std::span<const int16_t> samples) {
  return {reinterpret_cast<const uint8_t*>(samples.data()), samples.size_bytes()};
}

// One conversion stream: channels are averaged to mono, then resampled with
// libsoxr. Samples the resampler holds back come out with later calls, or
// with finish() at the end of the track; a converter carries one track only.
// Not thread-safe: one thread at a time (the track's writer thread).
class MeetingFormatConverter {
 public:
  static constexpr double kMinSourceRate = 1000;
  static constexpr double kMaxSourceRate = 768000;
  static constexpr uint32_t kMaxSourceChannels = 64;

  // Whether create() can handle the format (rate, channel count); it still
  // fails when libsoxr cannot be loaded.
  static bool supports(const AudioFormat& source);

  // nullptr when the format is not supported or the resampler is unavailable.
  static std::unique_ptr<MeetingFormatConverter> create(const AudioFormat& source);

  // Output frames one call may produce for a buffer of frames at sourceRate:
  // frames x 16000 / sourceRate, truncated, plus 16.
  static uint32_t outputCapacity(uint32_t frames, double sourceRate);

  ~MeetingFormatConverter();
  MeetingFormatConverter(const MeetingFormatConverter&) = delete;
  MeetingFormatConverter& operator=(const MeetingFormatConverter&) = delete;

  const AudioFormat& sourceFormat() const { return source_; }

  // Converts one buffer. The result views the converter's own storage and
  // stays valid until the next call; it may be empty. nullopt when the
  // buffer is not in the source format or the resampler fails.
  std::optional<std::span<const int16_t>> convert(const AudioBufferView& buffer);

  // Ends the stream: what the resampler still holds, as convert() gives it.
  // Later calls of either give nothing.
  std::span<const int16_t> finish();

 private:
  explicit MeetingFormatConverter(const AudioFormat& source);

  AudioFormat source_;
  void* resampler_ = nullptr;  // soxr_t; null when the rate is already 16000
  std::vector<float> mono_;
  std::vector<float> resampled_;
  std::vector<int16_t> out_;
  bool finished_ = false;
};

}  // namespace vesko
