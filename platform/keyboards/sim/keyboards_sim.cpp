// The simulated keyboards: the scenario's "keyboards" section and its
// keyboard-plug and keyboard-unplug events.
#include <mutex>

#include "platform/common/thread_safety.h"
#include "platform/keyboards/keyboards.h"
#include "platform/loop/loop.h"
#include "platform/sim/runtime.h"

namespace vesko::platform {
namespace {

using sim::Runtime;

// A property is a number (a Boolean counts as one) or not reported.
std::optional<int64_t> number(const nlohmann::json& device, const char* key) {
  auto it = device.find(key);
  if (it == device.end())
    return std::nullopt;
  if (it->is_boolean())
    return it->get<bool>() ? 1 : 0;
  // A number passes through double, so a fraction is cut toward zero: 2.9 gives 2. Strings, null
  // and nested values fall through and count as not reported.
  if (it->is_number())
    return static_cast<int64_t>(it->get<double>());
  return std::nullopt;
}

class SimKeyboards final : public Keyboards {
 public:
  SimKeyboards() : w_(Runtime::get().world("keyboards")) {
    // Indexing creates a missing "devices" as null, so an absent list and one of the wrong type
    // both become an empty array, which the push_back and the loops below rely on.
    if (!w_["devices"].is_array())
      w_["devices"] = nlohmann::json::array();
    auto& rt = Runtime::get();
    rt.onEvent("keyboard-plug", [this](const nlohmann::json& e) {
      {
        MutexLock hold(m_);
        auto d = e;
        // The event's own fields go, leaving the stored entry with just the device's properties.
        d.erase("atMs");
        d.erase("type");
        w_["devices"].push_back(d);
      }
      notify();
    });
    rt.onEvent("keyboard-unplug", [this](const nlohmann::json& e) {
      {
        MutexLock hold(m_);
        auto& list = w_["devices"];
        for (auto it = list.begin(); it != list.end(); ++it)
          if (it->value("id", "") == e.value("id", "")) {
            list.erase(it);
            // One event removes at most one device; erase has invalidated the iterator, so the
            // loop must not go on.
            break;
          }
      }
      notify();
    });
  }

  bool open(std::function<void()> changed) override {
    MutexLock hold(m_);
    if (w_.value("unavailable", false))
      return false;
    changed_ = std::move(changed);
    Runtime::get().journal("keyboards", "open");
    return true;
  }

  std::vector<KeyboardDevice> devices() override {
    MutexLock hold(m_);
    std::vector<KeyboardDevice> out;
    for (const auto& d : w_["devices"])
      out.push_back({number(d, "builtIn"), number(d, "vendorID")});
    Runtime::get().journal("keyboards", "count", {{"devices", out.size()}});
    return out;
  }

 private:
  // May be called from any event handler: the callback itself runs later, on the main loop.
  void notify() {
    mainLoop().post([this] {
      std::function<void()> changed;
      {
        MutexLock hold(m_);
        // Copied under the lock but called without it, since the callback may well call devices(),
        // which takes m_ itself.
        changed = changed_;
      }
      if (changed)
        changed();
    });
  }

  Mutex m_;
  nlohmann::json& w_ VESKO_GUARDED_BY(m_);
  std::function<void()> changed_ VESKO_GUARDED_BY(m_);
};

}  // namespace

Keyboards& keyboards() {
  static auto* k = new SimKeyboards();
  return *k;
}

}  // namespace vesko::platform
