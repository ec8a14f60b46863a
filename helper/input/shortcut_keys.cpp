#include "helper/input/shortcut_keys.h"

#include <cassert>

#include "platform/loop/loop.h"

namespace vesko {

using platform::KeyEvent;
using platform::ShortcutEvent;

const platform::Shortcut& pushToTalkShortcut() {
  static const platform::Shortcut s{"push-to-talk", "Push to talk", "CTRL+ALT+space"};
  return s;
}

class ShortcutKeyboardEvents::Tap final : public platform::KeyboardEventTap {
 public:
  Tap(ShortcutKeyboardEvents& owner, platform::KeyEventHandler handler)
      : owner_(owner), handler_(std::move(handler)) {}
  ~Tap() override {
    // The session first: no event reaches a tap being destroyed.
    session_.reset();
    owner_.forget(this);
  }

  void enable() override { enabled_ = true; }
  bool held() const { return held_; }
  void setSession(std::unique_ptr<platform::ShortcutSession> s) { session_ = std::move(s); }

  void onEvent(const ShortcutEvent& e) {
    assert(platform::mainLoop().onMainThread());
    switch (e.type) {
      case ShortcutEvent::Type::kActivated:
      case ShortcutEvent::Type::kDeactivated: {
        bool press = e.type == ShortcutEvent::Type::kActivated;
        if (!enabled_ || e.shortcutId != pushToTalkShortcut().id || press == held_)
          return;
        held_ = press;
        (void)handler_({KeyEvent::Type::kFlagsChanged, kShortcutKeycode,
                        press ? platform::kKeyFlagSecondaryFn : 0});
        return;
      }
      case ShortcutEvent::Type::kClosed:
        if (closed_)
          return;
        closed_ = true;
        held_ = false;
        if (enabled_)
          (void)handler_({KeyEvent::Type::kTapDisabledByUserInput, 0, 0});
        platform::mainLoop().quit();
        return;
    }
  }

 private:
  ShortcutKeyboardEvents& owner_;
  platform::KeyEventHandler handler_;
  std::unique_ptr<platform::ShortcutSession> session_;
  bool enabled_ = false;
  bool held_ = false;
  bool closed_ = false;
};

std::unique_ptr<platform::KeyboardEventTap> ShortcutKeyboardEvents::createTap(
    platform::KeyEventHandler handler) {
  auto tap = std::make_unique<Tap>(*this, std::move(handler));
  Tap* t = tap.get();
  auto session = shortcuts_.bind(pushToTalkShortcut(), kShortcutBindDeadline,
                                 [t](const ShortcutEvent& e) { t->onEvent(e); });
  if (!session)
    return nullptr;
  t->setSession(std::move(session));
  current_ = t;
  return tap;
}

uint64_t ShortcutKeyboardEvents::hardwareFlags() {
  return current_ && current_->held() ? platform::kKeyFlagSecondaryFn : 0;
}

void ShortcutKeyboardEvents::forget(const void* tap) {
  if (current_ == tap)
    current_ = nullptr;
}

bool shortcutCanListen(bool request) {
  auto& shortcuts = platform::globalShortcuts();
  if (!request)
    return shortcuts.available(kShortcutQueryDeadline);
  return shortcuts.bind(pushToTalkShortcut(), kShortcutBindDeadline, [](const ShortcutEvent&) {}) !=
         nullptr;
}

std::unique_ptr<platform::KeyboardEventTap> FirstKeyboardEvents::createTap(
    platform::KeyEventHandler handler) {
  for (auto* source : sources_) {
    if (auto tap = source->createTap(handler)) {
      current_ = source;
      return tap;
    }
  }
  return nullptr;
}

}  // namespace vesko
