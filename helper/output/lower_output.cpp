#include <signal.h>

#include <cmath>
#include <memory>
#include <mutex>

#include "helper/core/emit.h"
#include "helper/core/entries.h"
#include "helper/core/fail.h"
#include "helper/core/settings.h"
#include "helper/core/watchdog.h"
#include "helper/output/output_levels.h"
#include "platform/core_audio/core_audio.h"
#include "platform/loop/loop.h"

namespace vesko {
namespace {

using platform::AudioPropertyAddress;
using platform::coreAudio;

constexpr AudioPropertyAddress kVolume{platform::kAudioDevicePropertyVirtualMainVolume,
                                       platform::AudioScope::kOutput};

constexpr AudioPropertyAddress kUID{platform::kAudioDevicePropertyDeviceUID};
// How long a stop waits for an audio server that is away (restarting) before
// it gives up restoring.
constexpr auto kServerWait = std::chrono::seconds(3);
constexpr auto kServerPoll = std::chrono::milliseconds(100);
// A frozen server answers nothing: past this a stop gives up restoring
// rather than keep the process (and the host) waiting for ever.
constexpr auto kStopLimit = std::chrono::seconds(6);

// Captured once; read by the signal handlers, the watchdog hook and the
// final path.
struct RestoreContext {
  platform::AudioObjectID device;
  std::optional<std::string> uid;  // names the device again after a server restart
  float target;
  float saved;
};

std::optional<std::string> deviceUID(platform::AudioObjectID device) {
  std::optional<std::string> uid;
  if (coreAudio().getString(device, kUID, &uid) != platform::kAudioOK || !uid || uid->empty())
    return std::nullopt;
  return uid;
}

// The device read at start: the same id while the server lives, else the
// device of the same name (a restarted server numbers its devices anew).
platform::AudioObjectID deviceNow(const RestoreContext& r) {
  if (!r.uid)
    return r.device;
  platform::AudioReadBatch batch;
  if (deviceUID(r.device) == r.uid)
    return r.device;
  std::vector<platform::AudioObjectID> devices;
  if (coreAudio().getObjectList(platform::kAudioObjectSystemObject,
                                {platform::kAudioHardwarePropertyDevices},
                                &devices) != platform::kAudioOK)
    return platform::kAudioObjectUnknown;
  for (auto d : devices)
    if (deviceUID(d) == r.uid && coreAudio().hasProperty(d, kVolume))
      return d;
  return platform::kAudioObjectUnknown;
}

bool serverReachable() {
  return coreAudio().hasProperty(platform::kAudioObjectSystemObject,
                                 {platform::kAudioHardwarePropertyDefaultOutputDevice});
}

std::optional<float> readVolume(platform::AudioObjectID device) {
  platform::AudioReadBatch batch;
  if (!coreAudio().hasProperty(device, kVolume))
    return std::nullopt;
  float v = 0;
  if (coreAudio().getFloat32(device, kVolume, &v) != platform::kAudioOK)
    return std::nullopt;
  return v;
}

// From now on the process ends with code after kStopLimit, whatever it is
// waiting for.
void limitStop(int code) {
  static std::once_flag once;
  std::call_once(once, [code] {
    static std::unique_ptr<platform::SerialQueue> limit =
        platform::createSerialQueue("vesko.stop-limit");
    limit->addRepeatingTimer(kStopLimit, kStopLimit, [code] { exitProcess(code); });
  });
}

// Puts the volume back unless somebody moved it away from ours meanwhile. A
// server that restored the lowered volume by itself after a restart counts
// as ours. exitCode: what the process ends with if the server holds it up.
void restore(const RestoreContext& r, int exitCode) {
  limitStop(exitCode);
  auto& clock = platform::clock();
  auto until = clock.monotonic() + kServerWait;
  while (!serverReachable() && clock.monotonic() < until)
    clock.sleepFor(kServerPoll);
  platform::AudioObjectID device = deviceNow(r);
  if (device == platform::kAudioObjectUnknown)
    return;
  auto current = readVolume(device);
  if (current && std::fabs(*current - r.target) < 0.02f)
    coreAudio().setFloat32(device, kVolume, r.saved);
}

}  // namespace

std::optional<float> lowerOutputFactorNamed(std::string_view name) {
  if (name == "default")
    return 0.35f;
  if (name == "min")
    return 0.5f;
  if (name == "mid")
    return 0.2f;
  if (name == "max")
    return 0.1f;
  return std::nullopt;
}

void runLowerOutput(const Arguments& arguments) {
  float factor = 0.35f;
  if (!arguments.empty()) {
    std::optional<float> named;
    if (arguments.size() == 2 && arguments[0] == "--level")
      named = lowerOutputFactorNamed(arguments[1]);
    if (!named)
      fail(2, "usage: vesko-helper lower-output [--level default|min|mid|max]");
    factor = *named;
  }
  platform::AudioObjectID device = platform::defaultDevice(platform::AudioScope::kOutput);
  if (device == platform::kAudioObjectUnknown) {
    emitJSON(
        {{"v", helperProtocolVersion}, {"kind", "lower-output"}, {"event", "no-output-device"}});
    exitProcess(0);
  }
  auto saved = readVolume(device);
  if (!saved) {
    emitJSON(
        {{"v", helperProtocolVersion}, {"kind", "lower-output"}, {"event", "no-volume-control"}});
    exitProcess(0);
  }
  float target = std::min(factor * *saved, 1.0f);
  if (!(target >= 0.0f))
    target = 0.0f;
  static const RestoreContext context{device, deviceUID(device), target, *saved};
  // A host gone before the ready line must not leave the volume lowered:
  // a closed pipe gives a failed write here, not a killing signal.
  ::signal(SIGPIPE, SIG_IGN);
  // Caught from before the write: a stop that comes while the write is still
  // settling (PipeWire takes a while) must find the volume to put back.
  for (int signo : {SIGTERM, SIGINT, SIGHUP})
    platform::mainLoop().addSignal(signo, [] {
      restore(context, 0);
      exitProcess(0);
    });
  coreAudio().setFloat32(device, kVolume, target);
  if (!tryEmitJSON({{"v", helperProtocolVersion},
                    {"kind", "lower-output"},
                    {"event", "ready"},
                    {"from", double(*saved)},
                    {"to", double(target)}})) {
    restore(context, 1);
    exitProcess(1);
  }
  exitWhenOrphaned(2.0, [] { restore(context, 0); });
  platform::mainLoop().run();
  restore(context, 3);
  fail(3, "run loop stopped");
}

}  // namespace vesko
