// One recorded track of a meeting, the same for the microphone and for the
// system audio: source audio (interleaved float at any rate and channel
// count) converted to the meeting audio format, appended to the track's file,
// handed on as converted bytes (to the live stream), and measured for the
// level events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "helper/capture/meeting_audio_file.h"
#include "helper/capture/meeting_format_converter.h"
#include "platform/common/audio_format.h"
#include "platform/common/thread_safety.h"

namespace vesko {

// What a track did since the level window was last drained: the RMS of its
// source samples, and the meeting-format bytes its file took in all.
struct LevelWindow {
  double rms = 0;
  int64_t bytes = 0;
};

class MeetingTrack {
 public:
  // The little-endian 16-bit bytes of every non-empty converted chunk, on
  // the thread that called write() or finish().
  using Converted = std::function<void(std::span<const uint8_t> pcm)>;

  // Throws CaptureRecordError: "meeting audio converter unavailable", the
  // file layer's message, or the format mismatch message; *status (when
  // given) is then the file layer's errno, or -1.
  MeetingTrack(const AudioFormat& sourceFormat, const std::string& path, int* status = nullptr);
  // Completes and closes the file.
  ~MeetingTrack();
  MeetingTrack(const MeetingTrack&) = delete;
  MeetingTrack& operator=(const MeetingTrack&) = delete;

  // Switches to a new source format, keeping the file. Throws
  // CaptureRecordError("meeting audio converter unavailable after a device
  // change") and keeps the old converter when the new one cannot be made.
  // Never concurrent with write().
  void reconfigure(const AudioFormat& sourceFormat);

  // The track's thread. Converts one buffer in the current source format,
  // counts its samples, appends the result to the file and hands it to
  // onConverted. Returns the meeting-format bytes produced, 0 when the
  // buffer could not be converted. A chunk the file refuses (a full disk)
  // still goes on; only what the file took is counted. Never throws.
  int64_t write(const AudioBufferView& buffer);

  // Ends the track: what the converter still holds goes to the file and to
  // onConverted. Not concurrent with write(); later writes add nothing.
  void finish();

  // Set by the owner before writing starts.
  Converted onConverted;

  // Any thread.
  LevelWindow drainWindow();
  int64_t sourceSamples() const;  // samples of all channels written so far
  float peak() const;             // the largest absolute source sample
  int64_t bytes() const;          // meeting-format bytes the file took
  // The errno of the first append the file refused, 0 while none was.
  int fileError() const { return file_->firstError(); }

  MeetingAudioFile& file() { return *file_; }
  const MeetingAudioFile& file() const { return *file_; }
  const AudioFormat& sourceFormat() const { return converter_->sourceFormat(); }

 private:
  void hand(std::span<const int16_t> samples);

  std::unique_ptr<MeetingFormatConverter> converter_;
  std::unique_ptr<MeetingAudioFile> file_;
  std::atomic<int64_t> bytes_{0};

  mutable Mutex lock_;
  int64_t samples_ VESKO_GUARDED_BY(lock_) = 0;
  float peak_ VESKO_GUARDED_BY(lock_) = 0;
  double windowSumSquares_ VESKO_GUARDED_BY(lock_) = 0;
  int64_t windowCount_ VESKO_GUARDED_BY(lock_) = 0;
};

}  // namespace vesko
