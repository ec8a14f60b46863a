#include "helper/core/watchdog.h"

#include <memory>
#include <mutex>

#include "helper/core/fail.h"
#include "helper/core/settings.h"
#include "platform/loop/loop.h"
#include "platform/process/process.h"

namespace vesko {
namespace {
std::unique_ptr<platform::SerialQueue> orphanWatchTimer;
std::once_flag armed;
}  // namespace

void exitWhenOrphaned(double pollSeconds, std::function<void()> beforeExit) {
  std::call_once(armed, [&] {
    auto period =
        std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(pollSeconds));
    orphanWatchTimer = platform::createSerialQueue("vesko.orphan-watch");
    orphanWatchTimer->addRepeatingTimer(period, period, [hook = std::move(beforeExit)] {
      pid_t parent = platform::process().parentPid();
      // A desktop hands orphans to its service manager, so any change of
      // parent means the host has gone.
      if (parent != 1 && parent == startParentPid())
        return;
      if (hook)
        hook();
      exitProcess(0);
    });
  });
}

}  // namespace vesko
