// The simulated window server: the scenario's "windowServer" section.
#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "platform/common/thread_safety.h"
#include "platform/common/utf8.h"
#include "platform/sim/runtime.h"
#include "platform/window_server/window_server.h"

namespace vesko::platform {
namespace {

using nlohmann::json;

std::optional<Rect> rectOf(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_object())
    return std::nullopt;
  for (const char* k : {"x", "y", "width", "height"})
    if (!it->contains(k) || !(*it)[k].is_number())
      return std::nullopt;
  return Rect{(*it)["x"].get<double>(), (*it)["y"].get<double>(), (*it)["width"].get<double>(),
              (*it)["height"].get<double>()};
}

template <class T>
std::optional<T> numberOf(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number())
    return std::nullopt;
  return it->get<T>();
}

class SimWindowServer final : public WindowServer {
 public:
  SimWindowServer() : w_(sim::Runtime::get().world("windowServer")) {}

  bool onScreenWindows(const WindowQuery& query,
                       std::vector<WindowInfo>* windows,
                       std::string* error) override {
    MutexLock hold(m_);
    if (failed("windows", error))
      return false;
    std::vector<WindowInfo> out;
    for (auto& w : list("windows")) {
      if (!w.value("onScreen", true))
        continue;
      if (query.excludeDesktopElements && w.value("desktopElement", false))
        continue;
      WindowInfo info;
      auto number = numberOf<uint32_t>(w, "number");
      info.number = number.value_or(0);
      // A window without a number is none of the ids asked about.
      if (query.numbers && (!number || std::find(query.numbers->begin(), query.numbers->end(),
                                                 *number) == query.numbers->end()))
        continue;
      if (query.fields == WindowFields::kNumbers) {
        if (number)
          out.push_back(info);
        continue;
      }
      info.layer = numberOf<int32_t>(w, "layer");
      info.ownerPid = numberOf<pid_t>(w, "ownerPid");
      info.bounds = rectOf(w, "bounds");
      out.push_back(info);
    }
    sim::Runtime::get().journal("windowServer", "window-list",
                                {{"excludeDesktopElements", query.excludeDesktopElements}});
    *windows = std::move(out);
    return true;
  }

  bool activeDisplays(std::vector<DisplayInfo>* displays, std::string* error) override {
    MutexLock hold(m_);
    if (failed("displays", error))
      return false;
    std::vector<DisplayInfo> out;
    for (auto& d : list("displays"))
      if (auto r = rectOf(d, "bounds"))
        out.push_back({d.value("id", 0u), *r});
    *displays = std::move(out);
    return true;
  }

  std::optional<int32_t> currentSpaceType(uint32_t displayID) override {
    MutexLock hold(m_);
    for (auto& d : list("displays"))
      if (d.value("id", 0u) == displayID)
        return numberOf<int32_t>(d, "spaceType");
    return std::nullopt;
  }

  bool assertionsByProcess(std::vector<ProcessAssertions>* out, std::string* error) override {
    MutexLock hold(m_);
    if (failed("assertions", error))
      return false;
    std::vector<ProcessAssertions> result;
    auto it = w_.find("assertions");
    if (it != w_.end() && it->is_object()) {
      for (auto& [pid, types] : it->items()) {
        ProcessAssertions a;
        a.pid = pid_t(std::strtol(pid.c_str(), nullptr, 10));
        if (types.is_array())
          for (auto& t : types)
            if (t.is_string())
              a.types.push_back(t.get<std::string>());
        result.push_back(std::move(a));
      }
    }
    sim::Runtime::get().journal("windowServer", "assertions");
    *out = std::move(result);
    return true;
  }

  bool screens(std::vector<Screen>* out, std::string* error) override {
    MutexLock hold(m_);
    if (failed("screens", error))
      return false;
    std::vector<Screen> result;
    for (auto& s : list("screens")) {
      Screen screen;
      screen.number = s.value("number", 0u);
      screen.frame = rectOf(s, "frame").value_or(Rect{});
      screen.safeAreaTop = s.value("safeAreaTop", 0.0);
      screen.auxiliaryTopLeft = rectOf(s, "auxiliaryTopLeft");
      screen.auxiliaryTopRight = rectOf(s, "auxiliaryTopRight");
      result.push_back(screen);
    }
    *out = std::move(result);
    return true;
  }

  std::optional<pid_t> responsiblePid(pid_t pid) override {
    MutexLock hold(m_);
    auto it = w_.find("responsible");
    if (it == w_.end() || !it->is_object())
      return std::nullopt;
    return numberOf<pid_t>(*it, std::to_string(pid).c_str());
  }

  bool windowOwnerName(pid_t pid, std::string* name, std::string* error) override {
    MutexLock hold(m_);
    for (auto& w : list("windows"))
      if (w.value("ownerPid", 0) == pid && w.contains("ownerName") && w["ownerName"].is_string()) {
        *name = utf8::makeValid(w["ownerName"].get<std::string>());
        return true;
      }
    *error = "no window names an application";
    return false;
  }

  bool applicationIconPNG(pid_t pid,
                          const std::string& applicationIdentifier,
                          int size,
                          std::string* png,
                          std::string* error) override {
    MutexLock hold(m_);
    sim::Runtime::get().journal(
        "windowServer", "icon",
        {{"pid", pid}, {"identifier", applicationIdentifier}, {"size", size}});
    auto icons = w_.find("icons");
    if (icons != w_.end() && icons->is_object()) {
      for (const std::string& key : {std::to_string(pid), applicationIdentifier}) {
        auto it = icons->find(key);
        if (!key.empty() && it != icons->end() && it->is_string()) {
          *png = it->get<std::string>();
          return true;
        }
      }
    }
    *error = "no icon";
    return false;
  }

 private:
  const json& list(const char* key) VESKO_REQUIRES(m_) {
    static const json empty = json::array();
    auto it = w_.find(key);
    return it != w_.end() && it->is_array() ? *it : empty;
  }
  bool failed(const char* what, std::string* error) VESKO_REQUIRES(m_) {
    auto it = w_.find("fail");
    if (it == w_.end() || !it->is_array())
      return false;
    for (auto& f : *it)
      if (f.is_string() && f.get<std::string>() == what) {
        *error = std::string("simulated failure: ") + what;
        return true;
      }
    return false;
  }

  Mutex m_;
  json& w_ VESKO_GUARDED_BY(m_);
};

}  // namespace

WindowServer& windowServer() {
  static SimWindowServer* s = new SimWindowServer();
  return *s;
}

}  // namespace vesko::platform
