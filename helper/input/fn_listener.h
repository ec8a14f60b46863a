// The Fn key listener's state: one object per process, kept across tap
// rebuilds. Main thread only; every member runs inside the main loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/keyboard_events/keyboard_events.h"

namespace vesko {

class FnListenerState {
 public:
  // emitLine writes one event line ("ready", "down", "up", "combo", "chord").
  using EmitLine = std::function<void(std::string_view event)>;

  FnListenerState(platform::KeyboardEvents& events, EmitLine emitLine);

  // What the tap may have missed: the events while the system had it
  // disabled, or every event while it was being recreated.
  enum class Gap { kDisabledTap, kRecreatedTap };

  void emit(std::string_view event) { emitLine_(event); }
  void reconcile(Gap gap = Gap::kDisabledTap);
  void recover();
  bool isDown() const { return isDown_; }
  void setDown(bool down) { isDown_ = down; }
  std::optional<int64_t> downKeycode() const { return downKeycode_; }
  void setDownKeycode(std::optional<int64_t> keycode) { downKeycode_ = keycode; }
  platform::KeyboardEventTap* tap() const { return tap_.get(); }
  bool chordActive() const { return chordActive_; }

  // The tap callback: true passes the event on, false consumes it.
  bool handle(const platform::KeyEvent& event);

  // The installed tap; nullptr while it is being rebuilt. Replacing it
  // invalidates the old one.
  void setTap(std::unique_ptr<platform::KeyboardEventTap> tap) { tap_ = std::move(tap); }

 private:
  platform::KeyboardEvents& events_;
  EmitLine emitLine_;
  bool isDown_ = false;
  std::optional<int64_t> downKeycode_;
  std::unique_ptr<platform::KeyboardEventTap> tap_;
  bool chordActive_ = false;
};

// Writes {"v", "kind": "fn", "event"} through emitJSON.
void emitFnLine(std::string_view event);

// fn-listen on the given keyboard events; never returns.
[[noreturn]] void runFnListenerOn(platform::KeyboardEvents& events);

}  // namespace vesko
