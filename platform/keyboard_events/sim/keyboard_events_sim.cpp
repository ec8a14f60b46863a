// The simulated keyboard: the scenario's "keyboardEvents" section and its
// key, tap-disabled and run-loop-exit events.
#include <algorithm>
#include <memory>

#include "platform/keyboard_events/keyboard_events.h"
#include "platform/loop/loop.h"
#include "platform/sim/runtime.h"

namespace vesko::platform {
namespace {

using sim::Runtime;

uint64_t flagsOf(const nlohmann::json& e) {
  uint64_t f = 0;
  if (e.value("fn", false))
    f |= kKeyFlagSecondaryFn;
  if (e.value("control", false))
    f |= kKeyFlagControl;
  if (e.value("shift", false))
    f |= kKeyFlagShift;
  return f;
}

class SimKeyboardEvents;

class SimTap final : public KeyboardEventTap {
 public:
  SimTap(SimKeyboardEvents& owner, int number, KeyEventHandler handler)
      : owner_(owner), number_(number), handler_(std::move(handler)) {}
  ~SimTap() override;
  void enable() override {
    enabled_ = true;
    Runtime::get().journal("keyboardEvents", "enable-tap", {{"tap", number_}});
  }
  bool enabled() const { return enabled_; }
  int number() const { return number_; }
  bool deliver(const KeyEvent& e) { return handler_(e); }

 private:
  SimKeyboardEvents& owner_;
  int number_;
  KeyEventHandler handler_;
  bool enabled_ = false;
};

class SimKeyboardEvents final : public KeyboardEvents {
 public:
  SimKeyboardEvents() : w_(Runtime::get().world("keyboardEvents")) {
    auto& rt = Runtime::get();
    rt.onEvent("key-flags", [this](const nlohmann::json& e) {
      uint64_t flags = flagsOf(e);
      // A flags change is also the hardware's state, unless a later
      // key-hardware event says the tap missed something.
      post(e, {KeyEvent::Type::kFlagsChanged, e.value("keycode", int64_t{63}), flags}, &flags);
    });
    rt.onEvent("key-down", [this](const nlohmann::json& e) {
      post(e, {KeyEvent::Type::kKeyDown, e.value("keycode", int64_t{0}), flagsOf(e)}, nullptr);
    });
    rt.onEvent("tap-disabled", [this](const nlohmann::json& e) {
      auto type = e.value("reason", "timeout") == "user-input"
                      ? KeyEvent::Type::kTapDisabledByUserInput
                      : KeyEvent::Type::kTapDisabledByTimeout;
      post(e, {type, 0, 0}, nullptr);
    });
    rt.onEvent("key-hardware", [this](const nlohmann::json& e) {
      uint64_t flags = flagsOf(e);
      hardware_ = flags;
    });
    rt.onEvent("run-loop-exit", [](const nlohmann::json&) {
      Runtime::get().journal("keyboardEvents", "run-loop-exit");
      mainLoop().quit();
    });
  }

  std::unique_ptr<KeyboardEventTap> createTap(KeyEventHandler handler) override {
    int n = ++creations_;
    bool ok = w_.value("available", true);
    if (auto fails = w_.find("failCreates"); ok && fails != w_.end() && fails->is_array())
      ok = std::find(fails->begin(), fails->end(), n) == fails->end();
    Runtime::get().journal("keyboardEvents", "create-tap", {{"tap", n}, {"ok", ok}});
    if (!ok)
      return nullptr;
    auto tap = std::make_unique<SimTap>(*this, n, std::move(handler));
    current_ = tap.get();
    return tap;
  }

  uint64_t hardwareFlags() override { return hardware_; }

  void forget(SimTap* tap) {
    Runtime::get().journal("keyboardEvents", "invalidate-tap", {{"tap", tap->number()}});
    if (current_ == tap)
      current_ = nullptr;
  }

 private:
  void post(const nlohmann::json& source, KeyEvent event, const uint64_t* hardware) {
    std::string type = source.value("type", "");
    if (hardware)
      hardware_ = *hardware;
    // While no tap is installed (a rebuild), events go by untapped.
    if (!current_ || !current_->enabled()) {
      Runtime::get().journal("keyboardEvents", "missed", {{"type", type}});
      return;
    }
    mainLoop().post([this, type, event] {
      if (!current_)
        return;
      bool passed = current_->deliver(event);
      Runtime::get().journal("keyboardEvents", passed ? "passed" : "consumed",
                             {{"type", type}, {"keycode", event.keycode}});
    });
  }

  nlohmann::json& w_;
  int creations_ = 0;
  SimTap* current_ = nullptr;
  uint64_t hardware_ = 0;
};

SimTap::~SimTap() {
  owner_.forget(this);
}

}  // namespace

KeyboardEvents& keyboardEvents() {
  static auto* e = new SimKeyboardEvents();
  return *e;
}

}  // namespace vesko::platform
