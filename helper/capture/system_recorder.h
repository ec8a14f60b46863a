// Records what the meeting application plays (or, without a target, all
// system output) into a meeting-format WAV file through a process tap on a
// private aggregate device, keeping the level counters of the heartbeat.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "helper/capture/audio_system.h"
#include "helper/capture/call_audio.h"
#include "helper/capture/capture_error.h"
#include "helper/capture/meeting_track.h"
#include "platform/audio_capture/audio_capture.h"
#include "platform/common/thread_safety.h"

namespace vesko {

class SystemAudioFileRecorder : public std::enable_shared_from_this<SystemAudioFileRecorder> {
 public:
  // Create through std::make_shared: callbacks hold the recorder weakly.
  explicit SystemAudioFileRecorder(platform::AudioCapture& audio = platform::audioCapture());
  ~SystemAudioFileRecorder();

  // Owner's thread. Throws CaptureRecordError; what was made stays for stop().
  void start(const std::string& path);
  // Owner's thread. Safe in any state and more than once.
  void stop();

  // Any thread; zeros before start().
  LevelWindow drainWindow();

  // Settable before start; the sink (MeetingTrack::onConverted) outlives the
  // recording.
  std::optional<CallAudioTarget> callAudioTarget;
  TrackSink* onConverted = nullptr;

  // Any thread, also after stop().
  int64_t sampleCount() const;
  float peak() const;
  int64_t bytesWritten() const;
  double systemStartedAtMs() const { return systemStartedAtMs_; }
  const std::string& scope() const { return scope_; }
  int64_t tappedProcessCount() const { return tappedProcessCount_.load(); }
  // The errno of the first append the file refused, 0 while none was; kept
  // after stop(). Any thread.
  int fileError() const { return track_ ? track_->fileError() : 0; }

  // The recorder queue's two jobs, callable directly by tests. mono: the
  // device's mix, each frame standing for its channels (zero counts as one).
  void ioCycle(const AudioBufferView& mono, uint32_t channels);
  void processListChanged();

 private:
  void checkStatus(platform::AudioStatus status, const char* step);
  void watchForRestartedProcesses();

  platform::AudioCapture& audio_;
  platform::AudioObjectID tapID_ = 0;
  platform::AudioObjectID aggregateID_ = 0;
  std::optional<platform::IOProcID> ioProcID_;
  // Made by start() before the device runs, finished by stop(), kept for
  // its counts until the recorder goes.
  std::unique_ptr<MeetingTrack> track_;
  bool finished_ = false;  // owner's thread
  std::unique_ptr<platform::SerialQueue> queue_;

  double systemStartedAtMs_ = 0;
  std::string scope_ = "global";
  std::atomic<int64_t> tappedProcessCount_{0};  // also updated on the queue
  std::optional<platform::TapDescription> tapDescription_;
  std::vector<platform::AudioObjectID> tappedObjects_;
  std::optional<ProcessListListenerToken> processListListener_;
};

// "com.kestrovane.vesko.<what>." and a fresh upper-case UUID.
std::string freshObjectUID(const std::string& prefix);

}  // namespace vesko
