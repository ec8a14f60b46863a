// ax-active-speaker: the one name that a meeting window labels as speaking,
// from a bounded breadth-first walk of its focused window.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "helper/accessibility/speaker_name.h"
#include "helper/core/args.h"
#include "helper/core/emit.h"
#include "helper/core/entries.h"
#include "helper/core/fail.h"
#include "helper/core/settings.h"
#include "platform/accessibility/accessibility.h"
#include "platform/loop/loop.h"

namespace vesko {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

constexpr const char* kUsage = "usage: vesko-helper ax-active-speaker --pid <pid>";
constexpr auto kBudget = std::chrono::milliseconds(750);
constexpr double kMessagingTimeout = 0.05;
constexpr size_t kMaxScanned = 4000;
constexpr int kMaxDepth = 14;  // children of entries this deep are not queued
constexpr size_t kMaxChildren = 500;
constexpr size_t kMaxLabelBytes = 512;

struct Entry {
  platform::AXElement element;
  int depth;
};

[[noreturn]] void answer(const char* result, size_t scanned) {
  emitJSON({{"v", helperProtocolVersion},
            {"kind", "ax-active-speaker"},
            {"result", result},
            {"scanned", int64_t(std::min(scanned, kMaxScanned))}});
  exitProcess(0);
}

}  // namespace

void runAXActiveSpeaker(const Arguments& arguments) {
  if (arguments.size() != 2 || arguments[0] != "--pid")
    fail(2, kUsage);
  auto pid = parsePid(arguments[1]);
  if (!pid)
    fail(2, kUsage);
  auto& ax = platform::accessibility();
  if (!ax.isProcessTrusted())
    fail(3, "Accessibility unavailable");

  platform::AXElement app = ax.createApplication(*pid);
  (void)ax.setMessagingTimeout(app, kMessagingTimeout);
  (void)ax.setAttributeValue(app, "AXEnhancedUserInterface", true);
  platform::AXElement window = platform::copyElement(ax, app, "AXFocusedWindow");
  if (!window)
    answer("none", 0);

  auto& clock = platform::clock();
  const nanoseconds deadline = clock.monotonic() + duration_cast<nanoseconds>(kBudget);
  ax.prefetchSubtree(window, {kMaxScanned, kMaxDepth, kMaxChildren, kMessagingTimeout}, deadline);

  // Entries past the last one that may be examined are never queued: the
  // walk reports "bounded" on reaching that many anyway.
  std::vector<Entry> queue;
  queue.reserve(kMaxScanned);
  queue.push_back({window, 0});
  std::map<std::string, std::string> names;  // key -> name as last extracted
  bool truncated = false;
  size_t scanned = 0;
  for (size_t i = 0; i < queue.size(); ++i) {
    if (clock.monotonic() >= deadline)
      answer("bounded", i);
    const Entry entry = queue[i];
    (void)ax.setMessagingTimeout(entry.element, kMessagingTimeout);
    if (platform::copyBoolean(ax, entry.element, "AXHidden") == true) {
      scanned = i + 1;
      if (scanned >= kMaxScanned)
        break;
      continue;
    }
    for (const char* attribute : {"AXDescription", "AXTitle"}) {
      auto label = platform::copyString(ax, entry.element, attribute);
      if (!label || label->empty() || label->size() > kMaxLabelBytes)
        continue;
      if (auto name = ax::speakerName(*label))
        names[ax::speakerKey(*name)] = *name;
    }
    if (names.size() >= 2) {
      scanned = i + 1;
      break;
    }
    size_t room = std::min(kMaxChildren, kMaxScanned - std::min(kMaxScanned, queue.size()));
    auto children = platform::copyElements(ax, entry.element, "AXChildren",
                                           entry.depth >= kMaxDepth ? 0 : room);
    if (children && children->count > 0) {
      if (entry.depth >= kMaxDepth) {
        truncated = true;
      } else {
        if (children->count > kMaxChildren)
          truncated = true;
        for (auto& child : children->first)
          if (queue.size() < kMaxScanned)
            queue.push_back({child, entry.depth + 1});
      }
    }
    scanned = i + 1;
    if (scanned >= kMaxScanned)
      break;
  }

  if (truncated || scanned >= kMaxScanned || clock.monotonic() >= deadline)
    answer("bounded", scanned);
  if (names.size() == 1) {
    emitJSON({{"v", helperProtocolVersion},
              {"kind", "ax-active-speaker"},
              {"result", "speaker"},
              {"name", names.begin()->second}});
    exitProcess(0);
  }
  answer("none", scanned);
}

}  // namespace vesko
