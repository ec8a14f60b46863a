// The simulated camera: the scenario's "camera" section and "camera-in-use"
// events.
#include <atomic>
#include <memory>
#include <mutex>

#include "platform/camera/camera.h"
#include "platform/common/thread_safety.h"
#include "platform/loop/loop.h"
#include "platform/sim/runtime.h"

namespace vesko::platform {
namespace {

struct Observer {
  std::atomic<bool> active{true};
  std::function<void()> changed;
};

class SimObservation final : public CameraObservation {
 public:
  explicit SimObservation(std::shared_ptr<Observer> o) : o_(std::move(o)) {}
  ~SimObservation() override { o_->active = false; }

 private:
  std::shared_ptr<Observer> o_;
};

class SimCamera final : public Camera {
 public:
  SimCamera() : w_(sim::Runtime::get().world("camera")) {
    sim::Runtime::get().onEvent("camera-in-use", [this](const nlohmann::json& e) {
      std::vector<std::shared_ptr<Observer>> due;
      {
        MutexLock hold(m_);
        w_["inUse"] = e.value("inUse", false);
        due = observers_;
      }
      for (auto& o : due)
        mainLoop().post([o] {
          if (o->active)
            o->changed();
        });
    });
  }

  std::optional<bool> defaultDeviceInUseByAnotherApplication() override {
    MutexLock hold(m_);
    if (!w_.value("present", false))
      return std::nullopt;
    return w_.value("inUse", false);
  }

  std::unique_ptr<CameraObservation> observeDefaultDevice(std::function<void()> changed) override {
    MutexLock hold(m_);
    if (!w_.value("present", false))
      return nullptr;
    auto o = std::make_shared<Observer>();
    o->changed = std::move(changed);
    observers_.push_back(o);
    sim::Runtime::get().journal("camera", "observe");
    return std::make_unique<SimObservation>(o);
  }

 private:
  Mutex m_;
  nlohmann::json& w_ VESKO_GUARDED_BY(m_);
  std::vector<std::shared_ptr<Observer>> observers_ VESKO_GUARDED_BY(m_);
};

}  // namespace

Camera& camera() {
  static SimCamera* c = new SimCamera();
  return *c;
}

}  // namespace vesko::platform
