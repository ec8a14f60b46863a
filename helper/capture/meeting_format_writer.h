// Converts microphone buffers to the meeting audio format and appends them
// to the microphone file, optionally handing each converted chunk on: the
// microphone's face of the meeting track, which reports its failures as the
// capture's callers expect them, thrown.
#pragma once

#include <string>

#include "helper/capture/capture_error.h"
#include "helper/capture/meeting_track.h"

namespace vesko {

// Everything as MeetingTrack, but for the failures: write() returns the
// meeting-format bytes produced (2 per frame), 0 when the buffer could not
// be converted, and never throws; finish() appends the converter's tail.
class MicToMeetingFormatWriter : public MeetingTrack {
 public:
  // Throws CaptureRecordError with MeetingTrack::create()'s reason.
  MicToMeetingFormatWriter(const AudioFormat& sourceFormat,
                           const std::string& path,
                           size_t queueSamples = kQueueSamples)
      : MeetingTrack(queueSamples) {
    if (std::string error; !open(sourceFormat, path, &error, nullptr))
      throw CaptureRecordError(error);
  }

  // Throws CaptureRecordError("meeting audio converter unavailable after a
  // device change") and keeps the old converter when the new one cannot be
  // made.
  void reconfigure(const AudioFormat& sourceFormat) {
    if (std::string error; !MeetingTrack::reconfigure(sourceFormat, &error))
      throw CaptureRecordError(error);
  }
};

}  // namespace vesko
