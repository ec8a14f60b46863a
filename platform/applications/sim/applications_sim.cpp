// The simulated running applications: the scenario's "applications" section.
#include <mutex>

#include "platform/applications/applications.h"
#include "platform/common/thread_safety.h"
#include "platform/common/utf8.h"
#include "platform/sim/runtime.h"

namespace vesko::platform {
namespace {

using nlohmann::json;

// An integer is cast to the enum as it is, with no range check. A missing policy, an unknown word
// or a value of another type counts as regular.
ActivationPolicy policyOf(const json& a) {
  auto p = a.value("policy", json("regular"));
  if (p.is_number_integer())
    return ActivationPolicy(p.get<int>());
  std::string s = p.is_string() ? p.get<std::string>() : "";
  if (s == "accessory")
    return ActivationPolicy::kAccessory;
  if (s == "prohibited")
    return ActivationPolicy::kProhibited;
  return ActivationPolicy::kRegular;
}

// Missing keys fall back to defaults: empty texts, pid 0, not terminated. Texts pass through
// makeValid so that callers get valid UTF-8 whatever the scenario holds.
RunningApplication appOf(const json& a) {
  RunningApplication app;
  app.identifier = utf8::makeValid(a.value("identifier", ""));
  app.pid = a.value("pid", 0);
  app.localizedName = utf8::makeValid(a.value("name", ""));
  app.terminated = a.value("terminated", false);
  app.activationPolicy = policyOf(a);
  if (a.contains("bundlePath") && a["bundlePath"].is_string())
    app.bundlePath = utf8::makeValid(a["bundlePath"].get<std::string>());
  return app;
}

// Answers each query from the scenario's JSON at the time of the call and keeps no parsed copy.
// The "running" list describes applications, while "processes" describes single processes with
// their path and parent. Every public query takes m_ before it touches either.
class SimApplications final : public Applications {
 public:
  SimApplications() : w_(sim::Runtime::get().world("applications")) {}

  std::optional<RunningApplication> byPid(pid_t pid) override {
    MutexLock hold(m_);
    for (auto& a : list("running"))
      if (a.value("pid", 0) == pid)
        return appOf(a);
    return std::nullopt;
  }

  std::vector<RunningApplication> byIdentifier(const std::string& identifier) override {
    MutexLock hold(m_);
    // Journaled before the search, so a lookup that finds nothing is recorded too.
    sim::Runtime::get().journal("applications", "lookup", {{"identifier", identifier}});
    std::vector<RunningApplication> out;
    for (auto& a : list("running"))
      if (a.value("identifier", "") == identifier)
        out.push_back(appOf(a));
    return out;
  }

  std::vector<RunningApplication> all() override {
    MutexLock hold(m_);
    sim::Runtime::get().journal("applications", "list-running");
    std::vector<RunningApplication> out;
    for (auto& a : list("running"))
      out.push_back(appOf(a));
    return out;
  }

  // An entry without a policy counts as regular through appOf, and is therefore shown.
  bool launchersShow(const std::string& identifier) override {
    MutexLock hold(m_);
    for (auto& a : list("running"))
      if (a.value("identifier", "") == identifier &&
          appOf(a).activationPolicy == ActivationPolicy::kRegular)
        return true;
    return false;
  }

  std::string identifierOfProcess(pid_t pid) override {
    MutexLock hold(m_);
    // A "processes" entry decides the answer even when its identifier is missing or empty;
    // "running" is consulted only for a pid not listed there.
    if (const json* p = process(pid))
      return utf8::makeValid(p->value("identifier", ""));
    for (auto& a : list("running"))
      if (a.value("pid", 0) == pid)
        return utf8::makeValid(a.value("identifier", ""));
    return "";
  }

  std::optional<std::string> executablePath(pid_t pid) override {
    MutexLock hold(m_);
    const json* p = process(pid);
    if (!p || !p->contains("path") || !(*p)["path"].is_string())
      return std::nullopt;
    return utf8::makeValid((*p)["path"].get<std::string>());
  }

  std::optional<pid_t> parentPid(pid_t pid) override {
    MutexLock hold(m_);
    const json* p = process(pid);
    if (!p || !p->contains("parentPid"))
      return std::nullopt;
    return (*p)["parentPid"].get<pid_t>();
  }

 private:
  const json& list(const char* key) VESKO_REQUIRES(m_) {
    // Returned by reference in place of a missing or non-array section, so it must outlive the
    // call; callers can loop over the result without checking.
    static const json empty = json::array();
    auto it = w_.find(key);
    return it != w_.end() && it->is_array() ? *it : empty;
  }
  // The pointer leads into the scenario's own array, so use it only while m_ is held. The first
  // entry with the pid wins.
  const json* process(pid_t pid) VESKO_REQUIRES(m_) {
    for (auto& p : list("processes"))
      if (p.value("pid", 0) == pid)
        return &p;
    return nullptr;
  }

  Mutex m_;
  json& w_ VESKO_GUARDED_BY(m_);
};

}  // namespace

Applications& applications() {
  // Created on first use and never deleted, so the reference stays valid even while other static
  // objects are destroyed at exit.
  static SimApplications* a = new SimApplications();
  return *a;
}

}  // namespace vesko::platform
