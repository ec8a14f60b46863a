#include "helper/input/fn_listener.h"

#include <cassert>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "helper/core/emit.h"
#include "helper/core/entries.h"
#include "helper/core/fail.h"
#include "helper/core/settings.h"
#include "helper/core/watchdog.h"
#include "helper/input/shortcut_keys.h"
#include "platform/loop/loop.h"

namespace vesko {
namespace {

using platform::KeyEvent;
constexpr uint64_t kFn = platform::kKeyFlagSecondaryFn;
constexpr uint64_t kControl = platform::kKeyFlagControl;
constexpr int kRebuilds = 5;
constexpr int kAttempts = 5;

bool holdsChord(uint64_t flags) {
  return (flags & kFn) && (flags & kControl);
}

}  // namespace

// The five lines are built once: the tap callback sits in the path of every
// key press.
void emitFnLine(std::string_view event) {
  static const auto* lines = [] {
    auto* m = new std::vector<std::pair<std::string, json::Object>>;
    for (const char* e : {"ready", "down", "up", "combo", "chord"})
      m->emplace_back(e, json::Object{{"v", helperProtocolVersion}, {"kind", "fn"}, {"event", e}});
    return m;
  }();
  for (const auto& [name, object] : *lines)
    if (name == event)
      return emitJSON(object);
  emitJSON({{"v", helperProtocolVersion}, {"kind", "fn"}, {"event", event}});
}

FnListenerState::FnListenerState(platform::KeyboardEvents& events, EmitLine emitLine)
    : events_(events), emitLine_(std::move(emitLine)) {}

void FnListenerState::reconcile(Gap gap) {
  uint64_t held = events_.hardwareFlags();
  // The events that ended a chord may be among those the tap missed; left
  // set, the next Fn press with Control held would give no "chord".
  if (!holdsChord(held))
    chordActive_ = false;
  if (isDown_ && !(held & kFn)) {
    setDown(false);
    diagnose(gap == Gap::kDisabledTap
                 ? "fn helper resynced after a disabled tap"
                 : "fn helper resynced after a release missed while the event tap was recreated");
    emit("up");
  }
}

void FnListenerState::recover() {
  diagnose("fn helper recovered a dropped release");
  emit("up");
  emit("down");
}

bool FnListenerState::handle(const KeyEvent& event) {
  assert(platform::mainLoop().onMainThread());
  switch (event.type) {
    case KeyEvent::Type::kTapDisabledByTimeout:
    case KeyEvent::Type::kTapDisabledByUserInput:
      if (tap_)
        tap_->enable();
      reconcile();
      return true;
    case KeyEvent::Type::kKeyDown:
      if (isDown_)
        emit("combo");
      return true;
    case KeyEvent::Type::kFlagsChanged:
      break;
  }
  if (holdsChord(event.flags)) {
    if (!chordActive_) {
      chordActive_ = true;
      emit("chord");
    }
  } else {
    chordActive_ = false;
  }
  bool fnNow = (event.flags & kFn) != 0;
  if (fnNow != isDown_) {
    setDown(fnNow);
    setDownKeycode(fnNow ? std::optional<int64_t>(event.keycode) : std::nullopt);
    emit(fnNow ? "down" : "up");
    return false;
  }
  if (fnNow && downKeycode_ && *downKeycode_ == event.keycode)
    recover();
  return true;
}

void runFnListenerOn(platform::KeyboardEvents& events) {
  // Lives for the process: the watchdog may end it from another thread.
  auto* state = new FnListenerState(events, emitFnLine);
  platform::KeyEventHandler handler = [state](const KeyEvent& e) { return state->handle(e); };
  auto tap = events.createTap(handler);
  if (!tap)
    fail(3, "event tap unavailable");
  tap->enable();
  state->setTap(std::move(tap));
  state->emit("ready");
  exitWhenOrphaned(2.0);

  auto& loop = platform::mainLoop();
  auto& clock = platform::clock();
  loop.run();
  for (int r = 1; r <= kRebuilds; ++r) {
    auto exitTime = clock.monotonic();
    diagnose("fn helper run loop exited unexpectedly; recreating the event tap (" +
             std::to_string(r) + " of " + std::to_string(kRebuilds) + ")");
    state->setTap(nullptr);
    int k = 1;
    for (;; ++k) {
      tap = events.createTap(handler);
      if (tap)
        break;
      clock.sleepFor(std::chrono::milliseconds(100 << (k - 1)));
      if (k == kAttempts)
        fail(3, "event tap unavailable after the run loop exited");
    }
    tap->enable();
    state->setTap(std::move(tap));
    auto gapMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic() - exitTime).count();
    diagnose("fn helper event tap rearmed gapMs=" + std::to_string(gapMs) +
             " attempts=" + std::to_string(k) + " recreations=" + std::to_string(r));
    // No tap saw the events of the gap: a release among them would leave the
    // host believing Fn held until the next press.
    state->reconcile(FnListenerState::Gap::kRecreatedTap);
    loop.run();
  }
  // Closes a shortcut session at once rather than when the desktop notices.
  state->setTap(nullptr);
  fail(4, "fn helper event tap rebuild exhausted after 6 run loop exits");
}

// A keyboard that reports the Fn key wins; else the desktop's shortcut.
void runFnListener() {
  static auto* shortcut = new ShortcutKeyboardEvents(platform::globalShortcuts());
  static auto* sources = new FirstKeyboardEvents({&platform::keyboardEvents(), shortcut});
  runFnListenerOn(*sources);
}

}  // namespace vesko
