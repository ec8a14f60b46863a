// Converts microphone buffers to the meeting audio format and appends them
// to the microphone file, optionally handing each converted chunk on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "helper/capture/meeting_audio_file.h"
#include "helper/capture/meeting_format_converter.h"
#include "platform/common/audio_format.h"

namespace vesko {

class MicToMeetingFormatWriter {
 public:
  // Receives the little-endian 16-bit bytes of every non-empty converted
  // chunk, on the thread that called write().
  using ConvertedCallback = std::function<void(std::span<const uint8_t> pcm)>;

  // Throws CaptureRecordError: "meeting audio converter unavailable", the
  // file layer's message, or the format mismatch message.
  MicToMeetingFormatWriter(const AudioFormat& sourceFormat, const std::string& path);
  // Completes and closes the file.
  ~MicToMeetingFormatWriter();
  MicToMeetingFormatWriter(const MicToMeetingFormatWriter&) = delete;
  MicToMeetingFormatWriter& operator=(const MicToMeetingFormatWriter&) = delete;

  // Switches to a new source format, keeping the file. Throws
  // CaptureRecordError("meeting audio converter unavailable after a device
  // change") and keeps the old converter when the new one cannot be made.
  // Never concurrent with write().
  void reconfigure(const AudioFormat& sourceFormat);

  // Converts one buffer in the current source format, appends it to the file
  // and hands it to onConverted. Returns the meeting-format bytes produced
  // (2 per frame), 0 when the buffer could not be converted. Never throws.
  int64_t write(const AudioBufferView& buffer);

  // Ends the track: appends what the converter still holds and hands it to
  // onConverted. Not concurrent with write(); later writes add nothing.
  void finish();

  // Set by the owner before writing starts.
  ConvertedCallback onConverted;

  MeetingAudioFile& file() { return *file_; }
  const MeetingAudioFile& file() const { return *file_; }
  const AudioFormat& sourceFormat() const { return converter_->sourceFormat(); }

 private:
  std::unique_ptr<MeetingFormatConverter> converter_;
  std::unique_ptr<MeetingAudioFile> file_;
};

}  // namespace vesko
