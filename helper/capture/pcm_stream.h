// The live PCM stream on the host's descriptor: framed chunks of both tracks
// in the meeting audio format, end markers, then end-of-file.
//
// Frame: tag byte ("m" microphone, "t" system audio), payload length as
// unsigned 32-bit little-endian, payload. End marker: one byte, "M" or "T".
//
// Producers never wait for the reader: frames go into a bounded buffer that
// a writer thread of the stream's own drains. When the reader stalls and the
// buffer is full, new frames are dropped whole (and counted), so the stream
// stays well-formed and the files, written elsewhere, lose nothing. When the
// reader goes away (EPIPE, EBADF) the stream ends quietly: SIGPIPE is
// blocked on the writer thread and later frames are dropped.
//
// A frame small enough to go in one atomic pipe write, emitted while nothing
// is queued, is written by the producer itself when the pipe has room (a
// write that cannot block); the writer thread then sleeps, and the frame
// goes out without a thread switch. Everything else takes the queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "helper/capture/track_sink.h"
#include "platform/common/thread_safety.h"

namespace vesko {

inline constexpr uint8_t pcmTagMic = 0x6D;     // "m"
inline constexpr uint8_t pcmTagSystem = 0x74;  // "t"
inline constexpr uint8_t pcmEndMic = 0x4D;     // "M"
inline constexpr uint8_t pcmEndSystem = 0x54;  // "T"

class PcmOutStream {
 public:
  enum class State {
    kUnopened,    // no stream asked for
    kFailed,      // asked for a number that is no open descriptor: nothing is written
    kOpen,        // frames go to the reader
    kReaderGone,  // the reader went away: frames are dropped; the descriptor is still ours
    kClosing,     // closePcmOut(): the writer drains, frames are no longer taken
    kClosed,      // the descriptor is closed
  };

  // About 16 s of both tracks.
  static constexpr size_t kDefaultBufferBytes = 1 << 20;
  // How long closePcmOut() lets the writer drain to a slow reader.
  static constexpr std::chrono::milliseconds kDrainLimit{2000};

  // Audio frames of one track that never reached the reader, whole frames
  // with their headers.
  struct Drops {
    uint64_t frames = 0;
    uint64_t bytes = 0;
  };
  struct Stats {
    uint64_t framesQueued = 0;
    uint64_t framesDropped = 0;  // frames and markers
    uint64_t bytesDropped = 0;
    uint64_t bytesWritten = 0;
    Drops mic;                // "m" frames
    Drops system;             // "t" frames
    bool readerGone = false;  // the reader went away, also when the stream has closed since
  };

  explicit PcmOutStream(size_t bufferBytes = kDefaultBufferBytes);
  // Closes the stream if it is still open.
  ~PcmOutStream();
  PcmOutStream(const PcmOutStream&) = delete;
  PcmOutStream& operator=(const PcmOutStream&) = delete;

  // Takes fd (closed by closePcmOut()) and starts the writer thread. A number that
  // is not an open descriptor gives a stream that has already failed:
  // nothing is written, nothing waited for, nothing closed; false then.
  // Ignored when the stream was opened before.
  bool open(int fd) VESKO_EXCLUDES(pcmOutLock);
  State state() const VESKO_EXCLUDES(pcmOutLock);

  // Any thread; never blocks on the reader. An empty payload, or a closed
  // stream, writes nothing.
  void emitPcmAudioFrame(uint8_t tag, std::span<const uint8_t> pcm);
  // Any thread. Queued even when the buffer is full; never dropped while the
  // reader reads.
  void emitEndMarker(uint8_t marker);

  // Stops taking frames at once, lets the writer drain for at most
  // drainLimit, then closes the descriptor. Frames still queued at half the
  // limit are dropped (and counted), so the end markers go out whenever the
  // reader takes them within the limit. Later calls do nothing.
  void closePcmOut(std::chrono::milliseconds drainLimit = kDrainLimit);
  // Any thread but the writer: waits, at most limit, until what is queued
  // has gone to the reader (or the reader is gone).
  void settle(std::chrono::milliseconds limit);

  Stats stats() const;

 private:
  void serve() VESKO_EXCLUDES(pcmOutLock);
  // The reader went away: the stream ends as with a close, but for the
  // descriptor.
  void readerGone() VESKO_REQUIRES(pcmOutLock);
  bool push(std::vector<uint8_t> block, bool mayDrop) VESKO_EXCLUDES(pcmOutLock);
  // Drops what is queued; markers too unless keepMarkers.
  void dropQueued(bool keepMarkers = false) VESKO_REQUIRES(pcmOutLock);
  void countDrop(const std::vector<uint8_t>& block) VESKO_REQUIRES(pcmOutLock);
  void countDrop(uint8_t tag, size_t bytes) VESKO_REQUIRES(pcmOutLock);
  // Writes the frame on the caller's thread when that cannot block; false
  // when it must be queued instead.
  bool writeDirect(uint8_t tag, std::span<const uint8_t> pcm) VESKO_EXCLUDES(pcmOutLock);

  const size_t capacity_;
  mutable Mutex pcmOutLock;
  std::condition_variable wake_;
  State state_ VESKO_GUARDED_BY(pcmOutLock) = State::kUnopened;
  bool fifo_ VESKO_GUARDED_BY(pcmOutLock) = false;        // the descriptor is a pipe
  bool directBusy_ VESKO_GUARDED_BY(pcmOutLock) = false;  // a producer writes a frame itself
  bool writerBusy_ VESKO_GUARDED_BY(pcmOutLock) = false;  // the writer thread writes a block
  std::chrono::steady_clock::time_point framesDeadline_ VESKO_GUARDED_BY(pcmOutLock);
  std::chrono::steady_clock::time_point drainDeadline_ VESKO_GUARDED_BY(pcmOutLock);
  std::deque<std::vector<uint8_t>> queue_ VESKO_GUARDED_BY(pcmOutLock);
  size_t queuedBytes_ VESKO_GUARDED_BY(pcmOutLock) = 0;
  Stats stats_ VESKO_GUARDED_BY(pcmOutLock);
  // The descriptor, -1 without one. Set by open() before the writer starts,
  // cleared by closePcmOut() after it and every producer's own write ended: both
  // read it without the lock.
  int pcmOutHandle = -1;
  std::thread writer_;
};

// Where one track's converted audio goes live: its frames on a stream.
class PcmTrackSink final : public TrackSink {
 public:
  // stream outlives the sink.
  PcmTrackSink(PcmOutStream& stream, uint8_t tag) : stream_(stream), tag_(tag) {}
  void take(std::span<const uint8_t> pcm) override { stream_.emitPcmAudioFrame(tag_, pcm); }

 private:
  PcmOutStream& stream_;
  const uint8_t tag_;
};

// The process-wide stream of capture-record, opened from "--pcm-out" before
// anything else is (a number that is not an open descriptor could otherwise
// name one of the capture's own files a moment later). Every call is a
// no-op while no stream is open. A normal stop writes the end markers and
// closes: emitEndMarker(pcmEndMic); emitEndMarker(pcmEndSystem); closePcmOut();
// a failed capture closes without markers.
PcmOutStream& pcmOut();

}  // namespace vesko
