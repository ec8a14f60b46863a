// The default video capture device and whether another application uses it.
#pragma once

#include <functional>
#include <memory>
#include <optional>

namespace vesko::platform {

// Keeps an observation alive; destroying it stops it: once the destructor
// has returned, its callback is not called again.
class CameraObservation {
 public:
  virtual ~CameraObservation() = default;
};

// Owned by the platform; lives until the process exits.
class Camera {
 public:
  virtual ~Camera() = default;

  // Any thread. nullopt when there is no default video capture device; else
  // whether another process holds it.
  virtual std::optional<bool> defaultDeviceInUseByAnotherApplication() = 0;

  // Main thread. Observes the in-use state of the default device chosen now;
  // changed runs on the main loop after each change that may have happened
  // (no call for the current state). nullptr when there is no default device.
  virtual std::unique_ptr<CameraObservation> observeDefaultDevice(
      std::function<void()> changed) = 0;
};

Camera& camera();

}  // namespace vesko::platform
