// A stand-in long-running sub-command for the lifecycle tests: it writes a
// ready line, arms the orphan watchdog with a hook that writes a line, and
// serves the main loop. With --handle-term, SIGTERM becomes an orderly stop.
#include <signal.h>

#include <string_view>

#include "helper/core/emit.h"
#include "helper/core/fail.h"
#include "helper/core/settings.h"
#include "helper/core/watchdog.h"
#include "platform/loop/loop.h"
#include "platform/process/process.h"

int main(int argc, char** argv) {
  using namespace vesko;
  initProcessSettings();
  auto& loop = platform::mainLoop();
  if (argc > 1 && std::string_view(argv[1]) == "--handle-term") {
    loop.addSignal(SIGTERM, [] {
      emitJSON({{"v", helperProtocolVersion}, {"kind", "probe"}, {"event", "stopped"}});
      exitProcess(0);
    });
  }
  auto start = platform::clock().monotonic();
  loop.addTimer(std::chrono::seconds(1), std::chrono::seconds(1), [start] {
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(platform::clock().monotonic() - start)
            .count();
    emitJSON({{"v", helperProtocolVersion}, {"kind", "probe"}, {"tickMs", ms}});
  });
  emitJSON({{"v", helperProtocolVersion},
            {"kind", "probe"},
            {"event", "ready"},
            {"pid", platform::process().selfPid()}});
  exitWhenOrphaned(2.0, [] {
    emitJSON({{"v", helperProtocolVersion}, {"kind", "probe"}, {"event", "orphaned"}});
  });
  loop.run();
  return 0;
}
