// The simulated process: its parent is the scenario's, and a "parent-exit"
// event hands it to a subreaper, as a desktop's service manager would.
#include "platform/process/process.h"
#include "platform/sim/runtime.h"

namespace vesko::platform {
namespace {

class SimProcess final : public Process {
 public:
  SimProcess() {
    auto& rt = sim::Runtime::get();
    auto& w = rt.world("process");
    parent_ = w.value("parentPid", 1000);
    self_ = w.value("pid", 4242);
    rt.onEvent("parent-exit", [this](const nlohmann::json& e) {
      parent_ = e.value("newParentPid", 1);
      sim::Runtime::get().journal("process", "parent-exit", {{"newParentPid", parent_}});
    });
  }
  pid_t parentPid() override { return parent_; }
  pid_t selfPid() override { return self_; }
  [[noreturn]] void exit(int code) override { sim::Runtime::get().exit(code); }
  void beforeSignal(std::function<void()> hook) override {
    sim::Runtime::get().beforeSignal(std::move(hook));
  }

 private:
  pid_t parent_;
  pid_t self_;
};

}  // namespace

Process& process() {
  static SimProcess* p = new SimProcess();
  return *p;
}

}  // namespace vesko::platform
