// One record stream of the audio server whose audio goes straight into a
// ring: the server's thread copies and returns, nothing else.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/audio_capture/float_ring.h"
#include "platform/common/audio_format.h"
#include "platform/pulse/connection.h"

namespace vesko::platform {

// How much recorded audio the server hands over at most at once: 100 ms
// keeps its wake-ups (and their CPU cost) low. It does not set the live
// stream's latency: the server hands audio over as its sink renders it, and
// the owner mixes it as it comes.
inline constexpr double kRecordFragmentSeconds = 0.1;

class RecordStream {
 public:
  // Connection lock held. source: a source name, or null for the server's
  // choice (with monitorInput, the monitor of that playback stream's sink).
  // onEnd runs on the server's thread, lock held, when the stream fails or
  // is ended by the server; it must only note it. onData (may be empty)
  // runs on the server's thread after each fragment went into the ring; it
  // must only signal.
  static std::unique_ptr<RecordStream> create(pulse::Connection& c,
                                              const std::string& mediaName,
                                              const AudioFormat& format,
                                              const char* source,
                                              uint32_t monitorInput,
                                              std::shared_ptr<FloatRing> ring,
                                              std::function<void()> onEnd,
                                              std::function<void()> onData = {})
      VESKO_REQUIRES(c);
  // Connection lock held: once it has returned no callback runs.
  ~RecordStream();

  // Lock held.
  pa_stream_state_t state() const;
  uint32_t sourceIndex() const;
  bool ended() const { return ended_.load(); }
  const std::shared_ptr<FloatRing>& ring() const { return ring_; }

 private:
  RecordStream() = default;
  static void onRead(pa_stream* s, size_t, void* self);
  static void onState(pa_stream* s, void* self);

  pulse::Connection* c_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::shared_ptr<FloatRing> ring_;
  std::function<void()> onEnd_;
  std::function<void()> onData_;
  std::atomic<bool> ended_{false};
};

}  // namespace vesko::platform
