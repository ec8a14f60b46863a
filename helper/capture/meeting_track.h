// One recorded track of a meeting, the same for the microphone and for the
// system audio: source audio (interleaved float at any rate and channel
// count) converted to the meeting audio format, appended to the track's file,
// handed on as converted bytes to a sink (the live stream), and measured for
// the level events. Failures are reported as the file layer reports them: a
// status and the error's text; the faces that the capture's callers know
// (MicToMeetingFormatWriter) turn them into a CaptureRecordError.
//
// The audio thread that writes never touches the disk: converted samples go
// into a preallocated queue that the file thread appends to the file about
// once per MeetingAudioFile::kHeaderInterval, writing the header after each
// batch (a killed process keeps all but about one period). One file thread
// serves every open track, and a writer wakes it only when its queue passes
// half full, so a capture costs about four file-thread wake-ups a second,
// not one per buffer or per track.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "helper/capture/meeting_audio_file.h"
#include "helper/capture/meeting_format_converter.h"
#include "helper/capture/sample_queue.h"
#include "helper/capture/track_sink.h"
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
  // 16.4 s of the meeting format (512 KiB): rides out a long disk stall.
  static constexpr size_t kQueueSamples = size_t(1) << 18;

  // A track whose file is made at path. none when it cannot be made, with
  // the reason in *error ("meeting audio converter unavailable", the file
  // layer's message, the format mismatch message, or "meeting audio file
  // thread unavailable") and in *status (when given) the file layer's
  // errno, or -1. The calling thread is the owner's. queueSamples is for
  // tests.
  static std::unique_ptr<MeetingTrack> create(const AudioFormat& sourceFormat,
                                              const std::string& path,
                                              std::string* error,
                                              int* status = nullptr,
                                              size_t queueSamples = kQueueSamples);
  // close().
  ~MeetingTrack();
  MeetingTrack(const MeetingTrack&) = delete;
  MeetingTrack& operator=(const MeetingTrack&) = delete;

  // Switches to a new source format, keeping the file. false, with
  // "meeting audio converter unavailable after a device change" in *error,
  // when the new converter cannot be made; the old one then stays. Never
  // concurrent with write().
  bool reconfigure(const AudioFormat& sourceFormat, std::string* error);

  // The track's thread. Converts one buffer in the current source format,
  // counts its samples, queues the result for the file and hands it to
  // the sink. Returns the meeting-format bytes produced, 0 when the
  // buffer could not be converted. Never waits, never throws. A chunk the
  // file refuses (a full disk) or the full queue drops still goes on; only
  // what the file takes is counted. A mono buffer that stands for a source
  // of several channels carrying it (a capture device's mix) gives their
  // count: its samples count once per channel, in the counts and the level.
  int64_t write(const AudioBufferView& buffer, uint32_t carriedChannels = 1);

  // Ends the track: what the converter still holds is queued for the file
  // and handed to the sink. Not concurrent with write(); never waits.
  void finish();

  // Owner's thread. Returns once everything queued so far is in the file.
  void flush();
  // Owner's thread. Appends what is queued, completes the header and closes
  // the file; later writes reach only the sink. Safe more than once.
  void close();

  // Where every converted chunk goes as well, none by default. Set by the
  // owner before writing starts; it outlives the writing.
  TrackSink* onConverted = nullptr;

  // Any thread.
  LevelWindow drainWindow();
  int64_t sourceSamples() const;  // samples of all channels written so far
  float peak() const;             // the largest absolute source sample
  // Meeting-format bytes queued for the file less those the file refused
  // or the queue dropped: what the file holds once it has caught up. Never
  // waits.
  int64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  // The errno of the first append the file refused (ENOBUFS when the queue
  // was full first), 0 while none was.
  int fileError() const { return firstError_.load(std::memory_order_relaxed); }
  // Samples lost to a full queue.
  int64_t droppedSamples() const { return dropped_.load(std::memory_order_relaxed); }

  // Owner's thread: flush(), then the file (read-only).
  const MeetingAudioFile& file();
  const AudioFormat& sourceFormat() const { return converter_->sourceFormat(); }

 protected:
  // Holds nothing until open().
  explicit MeetingTrack(size_t queueSamples);
  // The owner's thread, once: the converter, the file and its place on the
  // file thread. false as create() says; the track then holds nothing.
  bool open(const AudioFormat& sourceFormat,
            const std::string& path,
            std::string* error,
            int* status);

 private:
  friend class TrackFileThread;

  void hand(std::span<const int16_t> samples);
  void noteError(int error);
  // The queue's consumer: the file thread, or the owner in flush() and
  // close(), always under the file thread's lock.
  void appendQueued();
  void closeFile();
  bool onOwnerThread() const { return std::this_thread::get_id() == owner_; }

  std::unique_ptr<MeetingFormatConverter> converter_;
  // Under the file thread's lock while the track is open; the owner's
  // alone once it is closed.
  std::unique_ptr<MeetingAudioFile> file_;
  SampleQueue queue_;
  std::atomic<int64_t> bytes_{0};
  std::atomic<int64_t> dropped_{0};
  std::atomic<int> firstError_{0};
  const std::thread::id owner_ = std::this_thread::get_id();
  // From open() until close(): writes then reach the sink only.
  std::atomic<bool> open_{false};

  mutable Mutex lock_;
  int64_t samples_ VESKO_GUARDED_BY(lock_) = 0;
  float peak_ VESKO_GUARDED_BY(lock_) = 0;
  double windowSumSquares_ VESKO_GUARDED_BY(lock_) = 0;
  int64_t windowCount_ VESKO_GUARDED_BY(lock_) = 0;
};

}  // namespace vesko
