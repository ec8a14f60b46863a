// Converts microphone buffers to the meeting audio format and appends them
// to the microphone file, optionally handing each converted chunk on: the
// microphone's face of the meeting track.
#pragma once

#include "helper/capture/meeting_track.h"

namespace vesko {

// Everything as MeetingTrack: construction throws CaptureRecordError
// ("meeting audio converter unavailable", the file layer's message, or the
// format mismatch message); write() returns the meeting-format bytes
// produced (2 per frame), 0 when the buffer could not be converted, and
// never throws; finish() appends the converter's tail.
class MicToMeetingFormatWriter : public MeetingTrack {
 public:
  using ConvertedCallback = Converted;
  using MeetingTrack::MeetingTrack;
};

}  // namespace vesko
