// Simulated ducking: the scenario's "ducking" section says whether it starts;
// a "ducking-ended" event stops it.
#include "platform/core_audio/ducking.h"
#include "platform/loop/loop.h"
#include "platform/sim/runtime.h"

namespace vesko::platform {
namespace {

class SimDucking final : public OtherAudioDucking {
 public:
  DuckingStart start(int level, std::function<void()> ended) override {
    auto& rt = sim::Runtime::get();
    auto& w = rt.world("ducking");
    if (auto e = w.value("unavailable", ""); !e.empty())
      return {DuckingStart::Result::kUnavailable, e};
    if (auto e = w.value("startError", ""); !e.empty())
      return {DuckingStart::Result::kFailed, e};
    rt.journal("ducking", "start", {{"level", level}});
    rt.onEvent("ducking-ended", [ended](const nlohmann::json&) { mainLoop().post(ended); });
    started_ = true;
    // The server's round trips after the module is loaded.
    if (double ms = w.value("startMs", 0.0); ms > 0)
      rt.sleep(std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(ms)));
    return {DuckingStart::Result::kDucking, ""};
  }

  void stop() override {
    if (started_)
      sim::Runtime::get().journal("ducking", "stop", {});
    started_ = false;
  }

 private:
  bool started_ = false;
};

}  // namespace

OtherAudioDucking& otherAudioDucking() {
  static SimDucking* d = new SimDucking();
  return *d;
}

}  // namespace vesko::platform
