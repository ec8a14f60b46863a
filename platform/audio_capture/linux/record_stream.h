// One record stream of the audio server whose audio goes straight into a
// ring: the server's thread copies and returns, nothing else.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/audio_capture/linux/float_ring.h"
#include "platform/common/audio_format.h"
#include "platform/pulse/connection.h"

namespace vesko::platform {

// How often the server hands over recorded audio: 100 ms keeps its wake-ups
// (and their CPU cost) low; the files do not need lower latency.
inline constexpr double kRecordFragmentSeconds = 0.1;

class RecordStream {
 public:
  // Connection lock held. source: a source name, or null for the server's
  // choice (with monitorInput, the monitor of that playback stream's sink).
  // onEnd runs on the server's thread, lock held, when the stream fails or
  // is ended by the server; it must only note it.
  static std::unique_ptr<RecordStream> create(pulse::Connection& c,
                                              const std::string& mediaName,
                                              const AudioFormat& format,
                                              const char* source,
                                              uint32_t monitorInput,
                                              std::shared_ptr<FloatRing> ring,
                                              std::function<void()> onEnd);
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
  std::atomic<bool> ended_{false};
};

}  // namespace vesko::platform
