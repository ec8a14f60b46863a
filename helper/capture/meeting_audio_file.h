// A WAV file in the meeting audio format (16000 Hz, mono, 16-bit signed
// little-endian) that stays readable if the process is killed.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace vesko {

// The header (RIFF and data sizes) is rewritten and the file synced to disk
// at most once per kHeaderInterval as audio is appended, so a killed
// capture leaves a file that every common reader opens, with all audio up
// to about one interval before the kill. Rewriting it after every append
// would cost a seek, a write and a sync per buffer.
//
// Not thread-safe: appends, header updates and close happen on one thread
// at a time, never on an audio callback thread (they touch the disk).
class MeetingAudioFile {
 public:
  static constexpr std::chrono::seconds kHeaderInterval{1};

  // Creates the file at path, replacing an existing one, and writes a valid
  // empty header at once. Throws CaptureRecordError with the file layer's
  // message when the file cannot be created.
  explicit MeetingAudioFile(const std::string& path);
  // Completes the file (close()).
  ~MeetingAudioFile();
  MeetingAudioFile(const MeetingAudioFile&) = delete;
  MeetingAudioFile& operator=(const MeetingAudioFile&) = delete;

  // Appends samples; false when the write failed (that chunk is lost, the
  // file stays usable). Also updates the header when it is due.
  bool append(std::span<const int16_t> samples);

  // Rewrites the header for everything appended so far and syncs the file.
  void updateHeader();

  // Completes the header and closes the file; later appends fail. Safe to
  // call more than once.
  void close();

  bool isOpen() const { return handle_ != nullptr; }
  const std::string& path() const { return path_; }
  // Frames appended successfully so far.
  int64_t frames() const { return frames_; }
  // The format the file holds, as text ("1 ch, 16000 Hz, Int16, interleaved").
  const std::string& formatDescription() const { return formatDescription_; }

 private:
  std::string path_;
  void* handle_ = nullptr;  // SNDFILE*
  int fd_ = -1;
  int64_t frames_ = 0;
  std::chrono::nanoseconds lastHeaderUpdate_{};
  bool headerDirty_ = false;
  std::string formatDescription_;
};

}  // namespace vesko
