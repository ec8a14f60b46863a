/*
 * Joins a format converter to a meeting audio file: each buffer is converted, appended to the file
 * and, when a callback is set, handed on as bytes. The constructor makes both halves or throws, so
 * the other methods use them without checks. finish() belongs after the last write(), since an
 * ended converter gives no more samples.
 */
#include "helper/capture/meeting_format_writer.h"

#include "helper/capture/capture_error.h"

namespace vesko {

MicToMeetingFormatWriter::MicToMeetingFormatWriter(const AudioFormat& sourceFormat,
                                                   const std::string& path) {
  converter_ = MeetingFormatConverter::create(sourceFormat);
  if (!converter_)
    throw CaptureRecordError("meeting audio converter unavailable");
  std::string error;
  file_ = MeetingAudioFile::create(path, &error);
  if (!file_)
    throw CaptureRecordError(error);
  // Compared before any sample is written, so a file in another format never receives audio.
  if (file_->formatDescription() != meetingFormatDescription()) {
    std::string message = "meeting audio file format " + file_->formatDescription() +
                          " does not match the converter target " + meetingFormatDescription();
    file_.reset();
    throw CaptureRecordError(message);
  }
}

MicToMeetingFormatWriter::~MicToMeetingFormatWriter() = default;

void MicToMeetingFormatWriter::reconfigure(const AudioFormat& sourceFormat) {
  auto next = MeetingFormatConverter::create(sourceFormat);
  if (!next)
    throw CaptureRecordError("meeting audio converter unavailable after a device change");
  converter_ = std::move(next);
}

void MicToMeetingFormatWriter::finish() {
  auto tail = converter_->finish();
  // Without a resampler, as with a 16000 Hz source, there is no tail.
  if (tail.empty())
    return;
  file_->append(tail);
  if (onConverted)
    onConverted(meetingFormatBytes(tail));
}

int64_t MicToMeetingFormatWriter::write(const AudioBufferView& buffer) {
  auto converted = converter_->convert(buffer);
  // A buffer that cannot be converted reaches neither the file nor the callback.
  if (!converted)
    return 0;
  std::span<const int16_t> samples = *converted;
  // A failed append loses the chunk in the file only; the stream and the
  // count still get it.
  file_->append(samples);
  if (onConverted && !samples.empty()) {
    onConverted(meetingFormatBytes(samples));
  }
  // Two bytes per output frame: 4096 frames from a 16000 Hz source give 8192.
  return static_cast<int64_t>(samples.size_bytes());
}

}  // namespace vesko
