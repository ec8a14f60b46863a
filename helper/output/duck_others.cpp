#include <signal.h>

#include <memory>
#include <mutex>

#include "helper/core/emit.h"
#include "helper/core/entries.h"
#include "helper/core/fail.h"
#include "helper/core/settings.h"
#include "helper/core/watchdog.h"
#include "helper/output/output_levels.h"
#include "platform/core_audio/ducking.h"
#include "platform/loop/loop.h"

namespace vesko {

std::optional<int> duckingLevelNamed(std::string_view name) {
  if (name == "default")
    return 0;
  if (name == "min")
    return 10;
  if (name == "mid")
    return 20;
  if (name == "max")
    return 30;
  return std::nullopt;
}

namespace {

// A frozen server answers nothing: past this a way out stops waiting for the
// ducking to be taken away (the next start finds what is left).
constexpr auto kStopLimit = std::chrono::seconds(6);

// Takes the ducking away, then ends the process with end, which also runs
// if taking it away is held up for longer than kStopLimit.
[[noreturn]] void stopThen(void (*end)(int), int value) {
  static std::once_flag once;
  std::call_once(once, [end, value] {
    static std::unique_ptr<platform::SerialQueue> limit =
        platform::createSerialQueue("vesko.stop-limit");
    limit->addRepeatingTimer(kStopLimit, kStopLimit, [end, value] { end(value); });
  });
  platform::otherAudioDucking().stop();
  end(value);
  __builtin_unreachable();
}

void endBySignal(int signo) {
  ::signal(signo, SIG_DFL);
  ::raise(signo);
}

void endStopped(int) {
  fail(3, "audio engine stopped");
}

void endWith(int code) {
  exitProcess(code);
}

}  // namespace

void runDuckOthers(const Arguments& arguments) {
  constexpr std::string_view kUsage =
      "usage: vesko-helper duck-others [--level default|min|mid|max]";
  int level = 0;
  if (!arguments.empty()) {
    std::optional<int> named;
    if (arguments.size() == 2 && arguments[0] == "--level")
      named = duckingLevelNamed(arguments[1]);
    if (!named)
      fail(2, kUsage);
    level = *named;
  }
  // A host gone before the ready line is a failed write, not a killing
  // signal, so the ducking is taken away then too.
  ::signal(SIGPIPE, SIG_IGN);
  // Every way out that can run code takes the ducking off the server first;
  // a signal then ends the process as it would have without the handler.
  // Caught from before the start, which takes a few round trips: a stop
  // meanwhile must not leave the module loaded.
  for (int signo : {SIGTERM, SIGINT, SIGHUP})
    platform::mainLoop().addSignal(signo, [signo] { stopThen(endBySignal, signo); });
  auto started = platform::otherAudioDucking().start(level, [] { stopThen(endStopped, 0); });
  switch (started.result) {
    case platform::DuckingStart::Result::kDucking:
      break;
    case platform::DuckingStart::Result::kUnavailable:
      fail(3, "could not enable voice processing: " + started.error);
    case platform::DuckingStart::Result::kFailed:
      platform::otherAudioDucking().stop();
      fail(3, "could not start the audio engine: " + started.error);
  }
  if (!tryEmitJSON({{"v", helperProtocolVersion}, {"kind", "duck"}, {"event", "ready"}}))
    stopThen(endWith, 1);
  exitWhenOrphaned(2.0, [] { stopThen(endWith, 0); });
  platform::mainLoop().run();
  stopThen(endStopped, 0);
}

}  // namespace vesko
