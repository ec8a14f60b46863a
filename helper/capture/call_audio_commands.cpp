// call-audio-targets and call-audio-record: the meeting-application
// targeting on its own, listed or recorded for a few seconds.
#include <locale.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>

#include "helper/capture/call_audio.h"
#include "helper/capture/capture_error.h"
#include "helper/capture/system_recorder.h"
#include "helper/core/emit.h"
#include "helper/core/entries.h"
#include "helper/core/fail.h"
#include "helper/core/settings.h"
#include "platform/audio_capture/audio_capture.h"
#include "platform/loop/loop.h"

namespace vesko {
namespace {

constexpr const char* kTargetsUsage =
    "usage: vesko-helper call-audio-targets [--system-app <bundle-root>]... [--system-pid "
    "<pid>]...";
constexpr const char* kRecordUsage =
    "usage: vesko-helper call-audio-record --out <wav> --seconds <n> [--system-app "
    "<bundle-root>]... [--system-pid <pid>]...";

// strtod in the C locale over the whole word, no leading blank; 0 otherwise.
double parseSeconds(const std::string& text) {
  // Created once and kept for the life of the process; it fixes the decimal point as "." whatever
  // locale the process runs in.
  static locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
    return 0;
  char* end = nullptr;
  double v = strtod_l(text.c_str(), &end, c);
  // Trailing text refuses the whole word: "2.5s" stops at the "s" and gives 0, which
  // runCallAudioRecord rejects as not above zero.
  if (end != text.c_str() + text.size())
    return 0;
  return v;
}

}  // namespace

void runCallAudioTargets(const Arguments& arguments) {
  CallAudioTarget target;
  // Arguments come in flag and value pairs, so an odd count means a flag without its value.
  if (arguments.size() % 2 != 0)
    fail(2, kTargetsUsage);
  for (size_t i = 0; i + 1 < arguments.size(); i += 2)
    if (!parseCallAudioFlag(arguments[i], arguments[i + 1], target))
      fail(2, kTargetsUsage);

  // Checked after the arguments, so a malformed command line is a usage error even where process
  // taps are unavailable.
  if (!platform::audioCapture().processTapsAvailable()) {
    emitJSON(
        {{"v", helperProtocolVersion}, {"kind", "call-audio-targets"}, {"result", "unavailable"}});
    exitProcess(0);
  }
  json::Array processes;
  auto list = resolveCallAudioProcesses(target);
  for (const auto& p : list)
    processes.emplace_back(json::Object{{"pid", p.pid}, {"bundleIdentifier", p.bundleID}});
  // The scope is "global" whenever the list is empty, both when no target was given and when a
  // given target matched no audio process.
  emitJSON({{"v", helperProtocolVersion},
            {"kind", "call-audio-targets"},
            {"result", "ok"},
            {"scope", list.empty() ? "global" : "app"},
            {"processes", std::move(processes)}});
  exitProcess(0);
}

void runCallAudioRecord(const Arguments& arguments) {
  if (arguments.size() < 2)
    fail(2, kRecordUsage);
  std::optional<std::string> out;
  double seconds = 0;
  CallAudioTarget target;
  // The bound skips an unpaired last word, which the parity check after the loop refuses. A
  // repeated --out or --seconds replaces the earlier value, while targets accumulate.
  for (size_t i = 0; i + 1 < arguments.size(); i += 2) {
    const auto& flag = arguments[i];
    const auto& value = arguments[i + 1];
    if (flag == "--out")
      out = value;
    else if (flag == "--seconds")
      seconds = parseSeconds(value);
    else if (!parseCallAudioFlag(flag, value, target))
      fail(2, kRecordUsage);
  }
  // Accepts more than 0 and up to 30 seconds inclusive. The finite check is needed because strtod
  // also reads words such as "inf" and "nan".
  if (arguments.size() % 2 != 0 || !out || !std::isfinite(seconds) || !(seconds > 0) ||
      seconds > 30)
    fail(2, kRecordUsage);

  if (!platform::audioCapture().processTapsAvailable()) {
    emitJSON(
        {{"v", helperProtocolVersion}, {"kind", "call-audio-record"}, {"result", "unavailable"}});
    exitProcess(0);
  }
  auto recorder = std::make_shared<SystemAudioFileRecorder>();
  // Without any target the recorder's callAudioTarget keeps its default.
  if (!target.isEmpty())
    recorder->callAudioTarget = target;
  try {
    recorder->start(*out);
  } catch (const CaptureRecordError& e) {
    // A failed start shares the "unavailable" result with missing tap support, but carries an
    // error text and exits with 1 instead of 0.
    emitJSON({{"v", helperProtocolVersion},
              {"kind", "call-audio-record"},
              {"result", "unavailable"},
              {"error", e.description}});
    exitProcess(1);
  }
  // Blocks this thread for the requested time, fractions included, while the recorder runs.
  platform::clock().sleepFor(
      std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds)));
  // Stopped before the report, so the counts and the peak are read once recording has ended.
  recorder->stop();
  emitJSON({{"v", helperProtocolVersion},
            {"kind", "call-audio-record"},
            {"result", "captured"},
            {"scope", recorder->scope()},
            {"processes", recorder->tappedProcessCount()},
            {"samples", recorder->sampleCount()},
            {"peak", double(recorder->peak())}});
  exitProcess(0);
}

}  // namespace vesko
