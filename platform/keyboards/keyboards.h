// The keyboards attached to the computer, one entry per physical device.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace vesko::platform {

struct KeyboardDevice {
  // Each property as a number, or nullopt when the device does not report
  // it as one.
  std::optional<int64_t> builtIn;   // non-zero: part of the computer
  std::optional<int64_t> vendorID;  // the maker's id
};

// Owned by the platform; lives until the process exits.
class Keyboards {
 public:
  virtual ~Keyboards() = default;

  // Main thread, once. Starts following arrivals and removals: changed runs
  // on the main loop after each batch of them. False when the inventory
  // cannot be read at all.
  virtual bool open(std::function<void()> changed) = 0;

  // Main thread, after open. The keyboards attached now.
  virtual std::vector<KeyboardDevice> devices() = 0;
};

Keyboards& keyboards();

}  // namespace vesko::platform
