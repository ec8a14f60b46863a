// A WAV file in the meeting audio format (16000 Hz, mono, 16-bit signed
// little-endian) that stays readable if the process is killed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vesko {

// A valid empty header is the file's first content, so a kill at any moment
// leaves a file that every common reader opens. As audio is appended the
// header (RIFF and data sizes) is rewritten at most once per
// kHeaderInterval, so a killed capture keeps all audio up to about that
// interval before the kill; the file is synced to disk at most once per
// kSyncInterval (for a power loss). Rewriting the header after every append
// would cost a seek and a write per buffer, syncing a disk flush.
//
// Not thread-safe: appends, header updates and close happen on one thread
// at a time, never on an audio callback thread (they touch the disk);
// frames() and firstError() may be read from any thread.
class MeetingAudioFile {
 public:
  static constexpr std::chrono::milliseconds kHeaderInterval{250};
  static constexpr std::chrono::seconds kSyncInterval{1};

  // Creates the file at path, replacing an existing one, and writes a valid
  // empty header at once. none when the file cannot be created, with the
  // file layer's message in *error and its errno (or -1) in *status.
  static std::unique_ptr<MeetingAudioFile> create(const std::string& path,
                                                  std::string* error,
                                                  int* status = nullptr);
  // Completes the file (close()).
  ~MeetingAudioFile();
  MeetingAudioFile(const MeetingAudioFile&) = delete;
  MeetingAudioFile& operator=(const MeetingAudioFile&) = delete;

  // Appends samples; false when the write failed (that chunk or its rest is
  // lost, the file stays valid with what it holds). Also updates the header
  // when it is due, without a sync.
  bool append(std::span<const int16_t> samples);

  // Rewrites the header for everything appended so far; syncs the file too
  // when sync is set.
  void updateHeader(bool sync = true);
  // Rewrites the header when audio was appended since it was last written.
  // When kSyncInterval has passed since the last sync, returns a new
  // descriptor of the file for the caller to sync (and close) elsewhere,
  // and counts that as the sync; -1 otherwise. A sync can hold a loaded
  // disk's writer for hundreds of milliseconds, and whoever appends at a
  // steady pace must not wait for it.
  int commit();

  // Completes the header and closes the file; later appends fail. Safe to
  // call more than once.
  void close();

  bool isOpen() const { return handle_ != nullptr; }
  const std::string& path() const { return path_; }
  // Frames appended successfully so far.
  int64_t frames() const { return frames_.load(std::memory_order_relaxed); }
  // The errno of the first append that failed, 0 while none has. Any thread.
  int firstError() const { return firstError_.load(std::memory_order_relaxed); }
  // The format the file holds, as text ("1 ch, 16000 Hz, Int16, interleaved").
  const std::string& formatDescription() const { return formatDescription_; }

 private:
  explicit MeetingAudioFile(const std::string& path) : path_(path) {}

  std::string path_;
  void* handle_ = nullptr;  // SNDFILE*
  int fd_ = -1;
  std::atomic<int64_t> frames_{0};
  std::chrono::nanoseconds lastHeaderUpdate_{};
  std::chrono::nanoseconds lastSync_{};
  std::atomic<int> firstError_{0};
  bool headerDirty_ = false;
  std::string formatDescription_;
};

}  // namespace vesko
