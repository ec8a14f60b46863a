#include "helper/capture/system_recorder.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "helper/core/fail.h"
#include "helper/core/settings.h"
#include "platform/loop/loop.h"

namespace vesko {

std::string freshObjectUID(const std::string& prefix) {
  std::random_device rd;
  uint8_t b[16];
  for (auto& x : b)
    x = uint8_t(rd());
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  char out[37];
  std::snprintf(out, sizeof out,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return prefix + out;
}

SystemAudioFileRecorder::SystemAudioFileRecorder(platform::AudioCapture& audio)
    : audio_(audio),
      queue_(platform::createSerialQueue("com.kestrovane.vesko.capture-record.system")) {}

SystemAudioFileRecorder::~SystemAudioFileRecorder() {
  stop();
}

void SystemAudioFileRecorder::checkStatus(platform::AudioStatus status, const char* step) {
  if (status != 0)
    throw CaptureRecordError(std::string(step) + " failed (" + std::to_string(status) + ")");
}

void SystemAudioFileRecorder::start(const std::string& path) {
  std::vector<CallAudioProcess> processes;
  if (callAudioTarget)
    processes = resolveCallAudioProcesses(*callAudioTarget);

  platform::TapDescription description;
  if (!processes.empty()) {
    for (const auto& p : processes)
      tappedObjects_.push_back(p.object);
    description.processes = tappedObjects_;
    description.global = false;
    scope_ = "app";
    tappedProcessCount_ = int64_t(processes.size());
  } else {
    description.global = true;
    scope_ = "global";
  }
  description.name = "Vesko meeting system audio";
  description.isPrivate = true;
  description.muted = false;
  tapDescription_ = description;

  // Ids are kept only from calls that succeeded: stop() releases those.
  platform::AudioObjectID tap = 0;
  platform::AudioStatus status = audio_.createProcessTap(description, &tap);
  checkStatus(status, "create process tap");
  tapID_ = tap;
  if (scope_ == "app")
    watchForRestartedProcesses();

  std::string tapUID;
  checkStatus(audio_.readTapUID(tapID_, &tapUID), "read tap uid");

  platform::AggregateDeviceDescription device;
  device.name = "Vesko meeting capture";
  device.uid = freshObjectUID("com.kestrovane.vesko.capture-record.");
  device.taps = {{tapUID, true}};
  device.tapAutoStart = true;
  device.isPrivate = true;
  platform::AudioObjectID aggregate = 0;
  status = audio_.createAggregateDevice(device, &aggregate);
  checkStatus(status, "create aggregate device");
  aggregateID_ = aggregate;

  AudioFormat format;
  checkStatus(audio_.readInputStreamFormat(aggregateID_, &format), "read stream format");

  // The device delivers its mix in mono. The step's status is the file
  // layer's errno (-1 for the converter).
  std::string fileError;
  int fileStatus = -1;
  track_ = MeetingTrack::create(AudioFormat{format.sampleRate, 1}, path, &fileError, &fileStatus);
  if (!track_) {
    checkStatus(fileStatus, "create system audio file");
    throw CaptureRecordError("system audio file unavailable");
  }
  track_->onConverted = onConverted;

  std::weak_ptr<SystemAudioFileRecorder> weak = weak_from_this();
  platform::IOProcID id = 0;
  checkStatus(audio_.createIOProc(
                  aggregateID_, *queue_,
                  [weak](const AudioBufferView& mono, uint32_t channels) {
                    if (auto self = weak.lock())
                      self->ioCycle(mono, channels);
                  },
                  &id),
              "create system audio callback");
  if (id == 0)
    throw CaptureRecordError("system audio callback unavailable");
  ioProcID_ = id;

  double now = platform::clock().wallMs();
  checkStatus(audio_.startDevice(aggregateID_, id), "start system audio");
  systemStartedAtMs_ = now;
}

void SystemAudioFileRecorder::ioCycle(const AudioBufferView& mono, uint32_t channels) {
  if (!track_ || finished_ || !mono.samples || mono.frames == 0)
    return;
  (void)track_->write(mono, channels);
}

LevelWindow SystemAudioFileRecorder::drainWindow() {
  return track_ ? track_->drainWindow() : LevelWindow{};
}

int64_t SystemAudioFileRecorder::sampleCount() const {
  return track_ ? track_->sourceSamples() : 0;
}
float SystemAudioFileRecorder::peak() const {
  return track_ ? track_->peak() : 0.0f;
}
int64_t SystemAudioFileRecorder::bytesWritten() const {
  return track_ ? track_->bytes() : 0;
}

void SystemAudioFileRecorder::watchForRestartedProcesses() {
  std::weak_ptr<SystemAudioFileRecorder> weak = weak_from_this();
  processListListener_ = addProcessListListener(*queue_, [weak] {
    if (auto self = weak.lock())
      self->processListChanged();
  });
}

void SystemAudioFileRecorder::processListChanged() {
  if (!callAudioTarget || !tapDescription_ || tapID_ == 0)
    return;
  std::vector<platform::AudioObjectID> ids;
  for (const auto& p : resolveCallAudioProcesses(*callAudioTarget))
    ids.push_back(p.object);
  if (ids.empty())
    return;
  if (std::set<platform::AudioObjectID>(ids.begin(), ids.end()) ==
      std::set<platform::AudioObjectID>(tappedObjects_.begin(), tappedObjects_.end()))
    return;
  auto description = *tapDescription_;
  description.processes = ids;
  platform::AudioStatus status = audio_.writeTapDescription(tapID_, description);
  if (status == 0) {
    tapDescription_ = description;
    tappedObjects_ = ids;
    tappedProcessCount_ = int64_t(ids.size());
  }
  diagnose("[capture-record] meeting app audio re-resolved: " + std::to_string(ids.size()) +
           " process(es), status " + std::to_string(status));
}

void SystemAudioFileRecorder::stop() {
  if (processListListener_) {
    removeProcessListListener(*processListListener_);
    processListListener_.reset();
  }
  if (ioProcID_) {
    (void)audio_.stopDevice(aggregateID_, *ioProcID_);
    (void)audio_.destroyIOProc(aggregateID_, *ioProcID_);
    ioProcID_.reset();
  }
  if (track_ && !finished_) {
    // The resampler's tail belongs to the track, in the file and the stream.
    track_->finish();
    track_->close();
    finished_ = true;
  }
  if (aggregateID_ != 0) {
    (void)audio_.destroyAggregateDevice(aggregateID_);
    aggregateID_ = 0;
  }
  if (tapID_ != 0) {
    (void)audio_.destroyProcessTap(tapID_);
    tapID_ = 0;
  }
}

}  // namespace vesko
