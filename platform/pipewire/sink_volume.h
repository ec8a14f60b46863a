// Where a device node's volume lives on PipeWire.
//
// A sound card's sink (ALSA, Bluetooth) is a node of a device, and its
// volume is on the device's route in use for it (the Route param: index,
// profile device, Props): what the session manager stores and every mixer
// reads and writes. The node's own Props there are another control, which
// the device's route volume overrides. A node without a device (a null sink,
// a filter's) has its volume in its own Props.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/pipewire/connection.h"

struct spa_pod;

namespace vesko::pipewire {

struct VolumeTarget {
  enum class Kind { kNode, kRoute };
  Kind kind = Kind::kNode;
  // kRoute only: the device, and the route's index and the profile device
  // it serves, as a Route write names them.
  uint32_t device = 0;
  int32_t routeIndex = -1;
  int32_t routeDevice = -1;

  bool operator==(const VolumeTarget&) const = default;
};

// Connection lock held. The route of the node's device in use for it (its
// device.id and card.profile.device, the route serving that profile device
// in the node's direction, with channel volumes of its own); else the node.
VolumeTarget volumeTarget(const Graph& g, uint32_t node);

// Connection lock held. The linear channel volumes at the target; empty when
// unknown (no such node or route, or none came yet).
const std::vector<float>& volumesAt(const Graph& g, uint32_t node, const VolumeTarget& target);

// A Route param as a device sends it; nullopt when it is not one or lacks
// its index or profile device.
std::optional<Route> routeOf(const spa_pod* param);

}  // namespace vesko::pipewire
