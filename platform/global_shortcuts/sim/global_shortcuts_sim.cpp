// The simulated desktop shortcuts: the scenario's "globalShortcuts" section
// and its press, release, session-closed and portal events.
#include <chrono>
#include <memory>

#include "platform/global_shortcuts/global_shortcuts.h"
#include "platform/loop/loop.h"
#include "platform/sim/runtime.h"

namespace vesko::platform {
namespace {

using sim::Runtime;

class SimShortcuts;

class SimSession final : public ShortcutSession {
 public:
  SimSession(SimShortcuts& owner, int number, ShortcutHandler handler)
      : owner_(owner), number_(number), handler_(std::move(handler)) {}
  ~SimSession() override;
  int number() const { return number_; }
  void deliver(const ShortcutEvent& e) { handler_(e); }

 private:
  // Stays valid because the owner is created once and never deleted.
  SimShortcuts& owner_;
  int number_;
  ShortcutHandler handler_;
};

// Plays the portal from the scenario: bind() picks an answer and makes a session, and scenario
// events reach that session through post() and the main loop. At most one session, the latest
// bound, receives events.
class SimShortcuts final : public GlobalShortcuts {
 public:
  SimShortcuts() : w_(Runtime::get().world("globalShortcuts")) {
    auto& rt = Runtime::get();
    rt.onEvent("shortcut-activated", [this](const nlohmann::json& e) {
      post(e, {ShortcutEvent::Type::kActivated, e.value("shortcut", "push-to-talk")});
    });
    rt.onEvent("shortcut-deactivated", [this](const nlohmann::json& e) {
      post(e, {ShortcutEvent::Type::kDeactivated, e.value("shortcut", "push-to-talk")});
    });
    rt.onEvent("shortcut-session-closed", [this](const nlohmann::json& e) {
      post(e, {ShortcutEvent::Type::kClosed, ""});
    });
    // Changes the scenario section itself, so later available() and bind() calls fail until
    // portal-back sets it again.
    rt.onEvent("portal-gone", [this](const nlohmann::json& e) {
      w_["available"] = false;
      post(e, {ShortcutEvent::Type::kClosed, ""});
    });
    rt.onEvent("portal-back", [this](const nlohmann::json&) { w_["available"] = true; });
  }

  bool available(Duration) override {
    bool ok = w_.value("available", false);
    Runtime::get().journal("globalShortcuts", "available", {{"available", ok}});
    return ok;
  }

  std::unique_ptr<ShortcutSession> bind(const Shortcut& shortcut,
                                        Duration deadline,
                                        ShortcutHandler handler) override {
    // Counts every attempt from 1, refused ones included, so attempt n reads entry n - 1 of
    // "binds". With two entries, the third attempt falls back to "bind", or to "bound" without
    // one.
    int n = ++binds_;
    std::string answer = "missing";
    if (w_.value("available", false)) {
      answer = w_.value("bind", "bound");
      if (auto list = w_.find("binds");
          list != w_.end() && list->is_array() && n <= static_cast<int>(list->size()))
        answer = (*list)[n - 1].get<std::string>();
    }
    auto wait = std::chrono::milliseconds(w_.value("answerMs", 0));
    // An answer later than the deadline is lost whatever it was: answerMs 500 with a 200 ms
    // deadline sleeps 200 ms and returns nullptr.
    if (answer == "hang" || wait > deadline) {
      clock().sleepFor(deadline);
      answer = "timed-out";
    } else if (answer != "missing") {
      clock().sleepFor(wait);
    }
    Runtime::get().journal("globalShortcuts", "bind",
                           {{"bind", n},
                            {"shortcut", shortcut.id},
                            {"preferredTrigger", shortcut.preferredTrigger},
                            {"answer", answer}});
    if (answer != "bound")
      return nullptr;
    auto s = std::make_unique<SimSession>(*this, n, std::move(handler));
    current_ = s.get();
    return s;
  }

  void forget(SimSession* s) {
    Runtime::get().journal("globalShortcuts", "close", {{"bind", s->number()}});
    // An older session may be destroyed after a newer bind; the comparison keeps it from detaching
    // the newer one.
    if (current_ == s)
      current_ = nullptr;
  }

 private:
  void post(const nlohmann::json& source, ShortcutEvent event) {
    std::string type = source.value("type", "");
    if (!current_) {
      Runtime::get().journal("globalShortcuts", "missed", {{"type", type}});
      return;
    }
    // The number, not the pointer, is carried to the main loop: by the time the task runs the
    // session may be destroyed or replaced, and a number is never reused. An event posted for bind
    // 1 is dropped once bind 2 is current.
    int n = current_->number();
    mainLoop().post([this, type, event, n] {
      if (!current_ || current_->number() != n)
        return;
      Runtime::get().journal("globalShortcuts", "delivered", {{"type", type}, {"bind", n}});
      // Kept in a local because a close clears current_ before the handler runs; clearing it
      // afterwards would wipe out a session bound inside the handler.
      SimSession* s = current_;
      if (event.type == ShortcutEvent::Type::kClosed)
        current_ = nullptr;  // a closed session gets nothing more
      s->deliver(event);
    });
  }

  nlohmann::json& w_;
  int binds_ = 0;
  SimSession* current_ = nullptr;
};

// Defined here because forget() needs the complete SimShortcuts.
SimSession::~SimSession() {
  owner_.forget(this);
}

}  // namespace

GlobalShortcuts& globalShortcuts() {
  static auto* s = new SimShortcuts();
  return *s;
}

}  // namespace vesko::platform
