#include <cassert>
#include <chrono>
#include <optional>

#include "helper/core/emit.h"
#include "helper/core/entries.h"
#include "helper/core/fail.h"
#include "helper/core/settings.h"
#include "helper/core/watchdog.h"
#include "helper/input/keyboard_counts.h"
#include "platform/keyboards/keyboards.h"
#include "platform/loop/loop.h"

namespace vesko {

KeyboardCounts countKeyboards(const std::vector<platform::KeyboardDevice>& devices) {
  KeyboardCounts c;
  for (const auto& d : devices) {
    if (d.builtIn && *d.builtIn != 0) {
      ++c.builtIn;
      continue;
    }
    ++c.external;
    if (d.vendorID && *d.vendorID > 0 && *d.vendorID != kAppleUSBVendorID &&
        *d.vendorID != kAppleBluetoothVendorID)
      ++c.thirdParty;
  }
  return c;
}

void runKeyboardWatch() {
  auto& loop = platform::mainLoop();
  assert(loop.onMainThread());
  auto& inventory = platform::keyboards();
  if (!inventory.open([&loop] { loop.quit(); }))
    fail(1, "keyboard inventory unavailable");
  std::optional<KeyboardCounts> last;
  for (;;) {
    KeyboardCounts now = countKeyboards(inventory.devices());
    if (!last || now != *last) {
      emitJSON({{"v", helperProtocolVersion},
                {"kind", "keyboard"},
                {"event", last ? "changed" : "ready"},
                {"builtIn", now.builtIn},
                {"external", now.external},
                {"thirdParty", now.thirdParty}});
      // A watcher whose host has died would otherwise run on unseen until
      // the next count change kills it with a broken pipe, or for ever.
      if (!last)
        exitWhenOrphaned(2.0);
    }
    last = now;
    // One slice: up to a second, or until the inventory reports a change.
    auto slice = loop.addTimer(std::chrono::seconds(1), platform::Duration::zero(),
                               [&loop] { loop.quit(); });
    loop.run();
    loop.cancelTimer(slice);
  }
}

}  // namespace vesko
