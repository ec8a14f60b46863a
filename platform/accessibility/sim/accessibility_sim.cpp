// The simulated accessibility layer: the scenario's "accessibility" section.
#include <mutex>

#include "platform/accessibility/accessibility.h"
#include "platform/common/utf8.h"
#include "platform/sim/runtime.h"

namespace vesko::platform {
namespace {

class SimAccessibility final : public Accessibility {
 public:
  SimAccessibility() : w_(sim::Runtime::get().world("accessibility")) {}

  bool isProcessTrusted() override {
    std::lock_guard<std::mutex> hold(m_);
    return w_.value("trusted", false);
  }

  std::optional<std::vector<std::optional<std::string>>> windowTitles(pid_t pid,
                                                                      size_t maxWindows) override {
    std::lock_guard<std::mutex> hold(m_);
    auto windows = w_.value("windows", nlohmann::json::object());
    auto it = windows.find(std::to_string(pid));
    if (it == windows.end() || !it->is_array())
      return std::nullopt;
    std::vector<std::optional<std::string>> titles;
    for (auto& t : *it) {
      if (titles.size() >= maxWindows)
        break;
      if (t.is_string())
        titles.push_back(utf8::makeValid(t.get<std::string>()));
      else
        titles.push_back(std::nullopt);
    }
    sim::Runtime::get().journal("accessibility", "window-titles",
                                {{"pid", pid}, {"windows", titles.size()}});
    return titles;
  }

 private:
  std::mutex m_;
  nlohmann::json& w_;
};

}  // namespace

Accessibility& accessibility() {
  static SimAccessibility* a = new SimAccessibility();
  return *a;
}

}  // namespace vesko::platform
