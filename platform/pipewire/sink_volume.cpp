/*
 * Finds where a node's volume is kept, on a route of its device or on the node itself, and reads
 * it from the graph. volumeTarget picks the place and volumesAt reads it, looking each object up
 * again, so a target may outlive what it names. routeOf parses a Route param into the Route type
 * that both functions work with. Nothing here writes a volume or takes the lock.
 */
#include "platform/pipewire/sink_volume.h"

#include <spa/param/param.h>
#include <spa/param/props.h>
#include <spa/param/route.h>
#include <spa/pod/iter.h>

#include <cstdlib>

namespace vesko::pipewire {
namespace {

// Room for the channel volumes of any device we meet.
constexpr uint32_t kMaxChannels = 64;

// A property that holds a non-negative number; -1 when absent or not one.
int32_t numberProp(const Node& n, const char* key) {
  const char* v = n.prop(key);
  if (!v || !*v)
    return -1;
  char* end = nullptr;
  long x = std::strtol(v, &end, 10);
  // Trailing text rejects the value: "3" gives 3, while "3a" and "-2" give -1.
  return *end == 0 && x >= 0 && x <= INT32_MAX ? int32_t(x) : -1;
}

bool isOutput(const Node& n) {
  return n.mediaClass == "Audio/Sink";
}

// volumesAt returns a reference, so its empty answer needs an object that outlives the call.
const std::vector<float> kNone;

}  // namespace

VolumeTarget volumeTarget(const Graph& g, uint32_t node) {
  auto n = g.nodes.find(node);
  if (n == g.nodes.end())
    return {};
  const int32_t device = numberProp(n->second, "device.id");
  const int32_t profileDevice = numberProp(n->second, "card.profile.device");
  if (device < 0 || profileDevice < 0)
    return {};
  auto d = g.devices.find(uint32_t(device));
  if (d == g.devices.end())
    return {};
  auto r = d->second.routes.find(profileDevice);
  // A route that is missing, runs the other way or has no volumes leaves the default target, which
  // is kNode.
  if (r == d->second.routes.end() || r->second.output != isOutput(n->second) ||
      r->second.channelVolumes.empty())
    return {};
  return {VolumeTarget::Kind::kRoute, uint32_t(device), r->second.index, profileDevice};
}

// The reference points into the graph or at kNone: copy the volumes before releasing the lock if
// they are needed later.
const std::vector<float>& volumesAt(const Graph& g, uint32_t node, const VolumeTarget& target) {
  if (target.kind == VolumeTarget::Kind::kNode) {
    auto n = g.nodes.find(node);
    return n == g.nodes.end() ? kNone : n->second.channelVolumes;
  }
  auto d = g.devices.find(target.device);
  if (d == g.devices.end())
    return kNone;
  auto r = d->second.routes.find(target.routeDevice);
  // Another route may have taken over the profile device since the target was made; its index
  // differs, and its volumes must not pass for the target's.
  return r == d->second.routes.end() || r->second.index != target.routeIndex
             ? kNone
             : r->second.channelVolumes;
}

std::optional<Route> routeOf(const spa_pod* param) {
  if (!param || !spa_pod_is_object_type(param, SPA_TYPE_OBJECT_ParamRoute))
    return std::nullopt;
  Route route;
  const auto* obj = reinterpret_cast<const spa_pod_object*>(param);
  const spa_pod_prop* prop;
  SPA_POD_OBJECT_FOREACH(obj, prop) {
    switch (prop->key) {
      case SPA_PARAM_ROUTE_index:
        // A failed read stores -1, so the check at the end rejects the whole route.
        if (spa_pod_get_int(&prop->value, &route.index) != 0)
          route.index = -1;
        break;
      case SPA_PARAM_ROUTE_device:
        if (spa_pod_get_int(&prop->value, &route.device) != 0)
          route.device = -1;
        break;
      case SPA_PARAM_ROUTE_direction: {
        uint32_t dir = 0;
        if (spa_pod_get_id(&prop->value, &dir) == 0)
          route.output = dir == SPA_DIRECTION_OUTPUT;
        break;
      }
      case SPA_PARAM_ROUTE_props: {
        if (!spa_pod_is_object_type(&prop->value, SPA_TYPE_OBJECT_Props))
          break;
        const auto* props = reinterpret_cast<const spa_pod_object*>(&prop->value);
        const spa_pod_prop* p;
        SPA_POD_OBJECT_FOREACH(props, p) {
          if (p->key == SPA_PROP_channelVolumes) {
            float v[kMaxChannels];
            // A value that is not an array of floats gives a count of 0 and so an empty list,
            // which volumeTarget passes over.
            uint32_t count = spa_pod_copy_array(&p->value, SPA_TYPE_Float, v, kMaxChannels);
            route.channelVolumes.assign(v, v + count);
          } else if (p->key == SPA_PROP_mute) {
            bool m = false;
            if (spa_pod_get_bool(&p->value, &m) == 0)
              route.mute = m;
          }
        }
        break;
      }
      default:
        break;
    }
  }
  if (route.index < 0 || route.device < 0)
    return std::nullopt;
  return route;
}

}  // namespace vesko::pipewire
