// The Fn listener's key sources where no keyboard reports the Fn key: the
// desktop's push-to-talk shortcut, whose presses and releases stand for the
// Fn key's. The shortcut shows nothing else (no other key, no Control), so
// it never gives a "combo" or a "chord". Main thread only.
#pragma once

#include <memory>
#include <vector>

#include "platform/global_shortcuts/global_shortcuts.h"
#include "platform/keyboard_events/keyboard_events.h"

namespace vesko {

// The shortcut the listener binds, and how long a bind may take: the first
// one waits for the user in the desktop's dialog.
const platform::Shortcut& pushToTalkShortcut();
inline constexpr platform::Duration kShortcutBindDeadline = std::chrono::seconds(60);
inline constexpr platform::Duration kShortcutQueryDeadline = std::chrono::seconds(5);

// Whether the shortcut can be listened to: the desktop offers global
// shortcuts; with request, it is bound (the desktop's dialog may ask the
// user first), and the session closed again.
bool shortcutCanListen(bool request);

// The shortcut as a keyboard: a press is a flags-changed event with the Fn
// bit (key code kShortcutKeycode), a release the same event without it. A
// repeated press is the desktop's key repeat, not a new press. When the
// session ends (the desktop closed it or went away) the tap reports itself
// disabled with Fn no longer held, so a press in progress is released, then
// stops the main loop; the next tap is a new session.
class ShortcutKeyboardEvents final : public platform::KeyboardEvents {
 public:
  static constexpr int64_t kShortcutKeycode = 0;
  explicit ShortcutKeyboardEvents(platform::GlobalShortcuts& shortcuts) : shortcuts_(shortcuts) {}
  std::unique_ptr<platform::KeyboardEventTap> createTap(platform::KeyEventHandler handler) override;
  uint64_t hardwareFlags() override;
  void forget(const void* tap);

 private:
  platform::GlobalShortcuts& shortcuts_;
  class Tap;
  Tap* current_ = nullptr;
};

// The first of several sources that can give a tap, asked in order at every
// creation; the hardware state is the one of the source whose tap was made
// last.
class FirstKeyboardEvents final : public platform::KeyboardEvents {
 public:
  explicit FirstKeyboardEvents(std::vector<platform::KeyboardEvents*> sources)
      : sources_(std::move(sources)) {}
  std::unique_ptr<platform::KeyboardEventTap> createTap(platform::KeyEventHandler handler) override;
  uint64_t hardwareFlags() override { return current_ ? current_->hardwareFlags() : 0; }

 private:
  std::vector<platform::KeyboardEvents*> sources_;
  platform::KeyboardEvents* current_ = nullptr;
};

}  // namespace vesko
