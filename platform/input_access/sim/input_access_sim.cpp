// The simulated input-monitoring permission: the scenario's "inputAccess"
// section.
#include <mutex>

#include "platform/common/thread_safety.h"
#include "platform/input_access/input_access.h"
#include "platform/sim/runtime.h"

namespace vesko::platform {
namespace {

class SimInputAccess final : public InputAccess {
 public:
  SimInputAccess() : w_(sim::Runtime::get().world("inputAccess")) {}

  bool preflightListenEventAccess() override { return check(false); }
  bool requestListenEventAccess() override { return check(true); }

 private:
  bool check(bool request) {
    MutexLock hold(m_);
    if (request && w_.value("requestGrants", false))
      w_["granted"] = true;
    bool granted = w_.value("granted", false);
    sim::Runtime::get().journal("inputAccess", request ? "request" : "preflight",
                                {{"granted", granted}});
    return granted;
  }

  Mutex m_;
  nlohmann::json& w_ VESKO_GUARDED_BY(m_);
};

}  // namespace

InputAccess& inputAccess() {
  static SimInputAccess* a = new SimInputAccess();
  return *a;
}

}  // namespace vesko::platform
