// The keyboard inventory's counts, recomputed from scratch on every pass.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/keyboards/keyboards.h"

namespace vesko {

// The vendor ids the computer maker's own keyboards report (USB, Bluetooth).
inline constexpr int64_t kAppleUSBVendorID = 1452;
inline constexpr int64_t kAppleBluetoothVendorID = 76;

struct KeyboardCounts {
  int64_t builtIn = 0;
  int64_t external = 0;
  int64_t thirdParty = 0;
  bool operator==(const KeyboardCounts&) const = default;
};

KeyboardCounts countKeyboards(const std::vector<platform::KeyboardDevice>& devices);

}  // namespace vesko
