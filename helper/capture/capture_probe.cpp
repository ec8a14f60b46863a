// capture-probe: whether system audio capture works for this process, from
// a short-lived global tap that runs for 1.25 s and records nothing.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "helper/capture/system_recorder.h"
#include "helper/core/emit.h"
#include "helper/core/entries.h"
#include "helper/core/fail.h"
#include "helper/core/settings.h"
#include "platform/audio_capture/audio_capture.h"
#include "platform/common/thread_safety.h"
#include "platform/loop/loop.h"

namespace vesko {
namespace {

// Compared with the largest absolute sample; a peak exactly at this value does not count as sound.
constexpr float kSoundThreshold = 1e-5f;

// Puts the version and kind ahead of the given fields and exits with 0 for every result,
// "unavailable" and "unsupported" included. It never returns, so callers must release what they
// created before calling it.
[[noreturn]] void answer(json::Object fields) {
  json::Object line{{"v", helperProtocolVersion}, {"kind", "capture-probe"}};
  for (auto& f : fields)
    line.push_back(std::move(f));
  emitJSON(line);
  exitProcess(0);
}

[[noreturn]] void unavailable(platform::AudioStatus status) {
  answer({{"result", "unavailable"}, {"status", status}});
}

}  // namespace

// Builds tap, aggregate device and IO proc in that order, since each needs the one before, and
// takes them down in reverse. Each failing step destroys what already exists before it answers.
[[noreturn]] void runCaptureProbe() {
  auto& audio = platform::audioCapture();
  platform::TapDescription description;
  description.global = true;
  description.name = "Vesko system audio permission probe";
  description.isPrivate = true;
  description.muted = false;

  platform::AudioObjectID tap = 0;
  platform::AudioStatus status = audio.createProcessTap(description, &tap);
  // An id of 0 counts as failure even with status 0, so "unavailable" can be reported with status
  // 0.
  if (status != 0 || tap == 0)
    unavailable(status);

  std::string tapUID;
  status = audio.readTapUID(tap, &tapUID);
  if (status != 0) {
    (void)audio.destroyProcessTap(tap);
    unavailable(status);
  }

  platform::AggregateDeviceDescription device;
  device.name = "Vesko capture probe";
  device.uid = freshObjectUID("com.kestrovane.vesko.capture-probe.");
  device.taps = {{tapUID, true}};
  platform::AudioObjectID aggregate = 0;
  status = audio.createAggregateDevice(device, &aggregate);
  if (status != 0 || aggregate == 0) {
    (void)audio.destroyProcessTap(tap);
    unavailable(status);
  }

  // Shared between the IO callback and this thread, hence the lock. The callback holds a reference
  // to this local, so the proc has to be destroyed before the function is left.
  struct Counters {
    Mutex lock;
    float peak VESKO_GUARDED_BY(lock) = 0;
    int64_t samples VESKO_GUARDED_BY(lock) = 0;
  } counters;
  auto queue = platform::createSerialQueue("com.kestrovane.vesko.capture-probe");
  platform::IOProcID proc = 0;
  status = audio.createIOProc(
      aggregate, *queue,
      [&counters](const AudioBufferView& mono, uint32_t channels) {
        if (!mono.samples || mono.frames == 0 || channels == 0)
          return;
        // The buffer's peak is found without the lock, which is then held only to merge the
        // totals.
        float peak = 0;
        for (uint32_t i = 0; i < mono.frames; ++i)
          peak = std::max(peak, std::fabs(mono.samples[i]));
        MutexLock hold(counters.lock);
        counters.peak = std::max(counters.peak, peak);
        // A buffer of 512 frames from a 2-channel device adds 1024, although the mono view holds
        // 512 values.
        counters.samples += int64_t(mono.frames) * channels;  // the device's samples
      },
      &proc);
  if (status != 0 || proc == 0) {
    (void)audio.destroyAggregateDevice(aggregate);
    (void)audio.destroyProcessTap(tap);
    unavailable(status);
  }

  // A failed start skips the wait but not the teardown, and its status goes into the final answer.
  platform::AudioStatus startStatus = audio.startDevice(aggregate, proc);
  if (startStatus == 0)
    platform::clock().sleepFor(std::chrono::microseconds(1250000));
  (void)audio.stopDevice(aggregate, proc);
  (void)audio.destroyIOProc(aggregate, proc);
  (void)audio.destroyAggregateDevice(aggregate);
  (void)audio.destroyProcessTap(tap);

  float peak;
  int64_t samples;
  {
    MutexLock hold(counters.lock);
    peak = counters.peak;
    samples = counters.samples;
  }
  bool granted = false;
  // At least one sample must have arrived before anything counts as granted. After that a positive
  // authorization is enough even in silence; if it is negative or unknown, audible sound decides.
  if (startStatus == 0 && samples >= 1) {
    auto answer = audio.systemAudioRecordingAuthorized();
    granted = (answer && *answer) || peak > kSoundThreshold;
  }
  // A failed start also ends here, as "silent" with its nonzero status.
  answer({{"result", granted ? "granted" : "silent"},
          {"peak", double(peak)},
          {"samples", samples},
          {"status", startStatus}});
}

void runCaptureProbeIfAvailable() {
  if (!platform::audioCapture().processTapsAvailable())
    answer({{"result", "unsupported"}});
  runCaptureProbe();
}

}  // namespace vesko
