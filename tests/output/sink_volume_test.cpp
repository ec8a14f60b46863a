// Where a sink's volume is read and written on PipeWire: a card's route, or
// the node's own Props.
#include "platform/pipewire/sink_volume.h"

#include <gtest/gtest.h>
#include <spa/param/props.h>
#include <spa/param/route.h>
#include <spa/pod/builder.h>

namespace vesko::pipewire {
namespace {

// The node's own volumes are 0.25, a value that no route in these tests has, so a result shows
// which of the two places it was read from.
Node node(const char* mediaClass, Properties props) {
  Node n;
  n.mediaClass = mediaClass;
  n.props = std::move(props);
  n.hasInfo = true;
  n.channelVolumes = {0.25f, 0.25f};
  return n;
}

// index names the route itself, device the profile device it serves. Tests keep the two different
// so that mixing them up shows.
Route route(int32_t index, int32_t device, bool output, std::vector<float> volumes) {
  Route r;
  r.index = index;
  r.device = device;
  r.output = output;
  r.channelVolumes = std::move(volumes);
  return r;
}

// Node 40 is the plain case: device.id 30 finds the card, card.profile.device 1 finds route 5
// there, and its 0.5 volumes win over the node's 0.25. Nodes 42 to 49 each break one link of that
// chain and must fall back to the node.
TEST(SinkVolume, ACardsRouteElseTheNode) {
  Graph g;
  // A card: its speakers' route serves profile device 1, its microphone's 2;
  // profile device 3 is a route without volumes of its own.
  g.devices[30].routes = {{1, route(5, 1, true, {0.5f, 0.5f})},
                          {2, route(6, 2, false, {0.7f})},
                          {3, route(7, 3, true, {})}};
  g.nodes[40] = node("Audio/Sink", {{"device.id", "30"}, {"card.profile.device", "1"}});
  g.nodes[41] = node("Audio/Source", {{"device.id", "30"}, {"card.profile.device", "2"}});
  g.nodes[42] = node("Audio/Sink", {});  // a null sink
  g.nodes[43] = node("Audio/Sink", {{"device.id", "99"}, {"card.profile.device", "1"}});
  g.nodes[44] = node("Audio/Sink", {{"device.id", "30"}});
  g.nodes[45] = node("Audio/Sink", {{"device.id", "30"}, {"card.profile.device", "4"}});
  g.nodes[46] = node("Audio/Sink", {{"device.id", "30"}, {"card.profile.device", "2"}});
  g.nodes[47] = node("Audio/Sink", {{"device.id", "30"}, {"card.profile.device", "3"}});
  // The second character is the letter O. A parser that stops at the first non-digit would read 3,
  // so the whole string has to be a number.
  g.nodes[48] = node("Audio/Sink", {{"device.id", "3O"}, {"card.profile.device", "1"}});
  g.nodes[49] = node("Audio/Sink", {{"device.id", "30"}, {"card.profile.device", "-1"}});

  using K = VolumeTarget::Kind;
  // A default-made target stands for the node's own Props.
  const VolumeTarget kNode{};
  struct Case {
    uint32_t node;
    // The fields in order are kind, card, route index and profile device, so node 40 expects
    // kRoute, 30, 5, 1.
    VolumeTarget target;
    std::vector<float> volumes;
    const char* what;
  } cases[] = {
      {40, {K::kRoute, 30, 5, 1}, {0.5f, 0.5f}, "a card's sink"},
      {41, {K::kRoute, 30, 6, 2}, {0.7f}, "a card's source"},
      {42, kNode, {0.25f, 0.25f}, "no device"},
      {43, kNode, {0.25f, 0.25f}, "a device that is not an audio device here"},
      {44, kNode, {0.25f, 0.25f}, "no profile device"},
      {45, kNode, {0.25f, 0.25f}, "no route in use for its profile device"},
      {46, kNode, {0.25f, 0.25f}, "a route of the other direction"},
      {47, kNode, {0.25f, 0.25f}, "a route without volumes"},
      {48, kNode, {0.25f, 0.25f}, "a device id that is not a number"},
      {49, kNode, {0.25f, 0.25f}, "a negative profile device"},
      {77, kNode, {}, "no such node"},
  };
  // Node 77 does not exist: its target is still the default one, and reading through that gives an
  // empty list.
  for (auto& c : cases) {
    VolumeTarget t = volumeTarget(g, c.node);
    EXPECT_EQ(t, c.target) << c.what;
    EXPECT_EQ(volumesAt(g, c.node, t), c.volumes) << c.what;
  }

  // A write aimed at a route that another one replaced since reads nothing.
  VolumeTarget was = volumeTarget(g, 40);
  // Route 8 takes over profile device 1 from route 5. The old target still names 5, so it no
  // longer matches, although card and profile device are the same; a fresh lookup gives 8.
  g.devices[30].routes[1] = route(8, 1, true, {0.1f, 0.1f});
  EXPECT_TRUE(volumesAt(g, 40, was).empty());
  EXPECT_EQ(volumeTarget(g, 40), (VolumeTarget{K::kRoute, 30, 8, 1}));
}

// Builds a route as a server would send it, leaving out the device or the props on request. The
// pod lies in the builder's buffer and is gone once that is reused.
const spa_pod* routePod(spa_pod_builder& b, bool withDevice, bool withProps) {
  spa_pod_frame f, p;
  spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_ParamRoute, SPA_PARAM_Route);
  spa_pod_builder_add(&b, SPA_PARAM_ROUTE_index, SPA_POD_Int(3), SPA_PARAM_ROUTE_direction,
                      SPA_POD_Id(SPA_DIRECTION_OUTPUT), SPA_PARAM_ROUTE_name,
                      SPA_POD_String("analog-output-speaker"), 0);
  if (withDevice)
    spa_pod_builder_add(&b, SPA_PARAM_ROUTE_device, SPA_POD_Int(4), 0);
  if (withProps) {
    const float volumes[] = {0.4f, 0.6f};
    spa_pod_builder_prop(&b, SPA_PARAM_ROUTE_props, 0);
    spa_pod_builder_push_object(&b, &p, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
    spa_pod_builder_add(&b, SPA_PROP_mute, SPA_POD_Bool(true), SPA_PROP_channelVolumes,
                        SPA_POD_Array(sizeof(float), SPA_TYPE_Float, 2, volumes), 0);
    spa_pod_builder_pop(&b, &p);
  }
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f));
}

TEST(SinkVolume, RouteParams) {
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  // Index 3 and device 4 differ on purpose, so reading one for the other would fail.
  auto r = routeOf(routePod(b, true, true));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->index, 3);
  EXPECT_EQ(r->device, 4);
  EXPECT_TRUE(r->output);
  EXPECT_EQ(r->channelVolumes, (std::vector<float>{0.4f, 0.6f}));
  EXPECT_TRUE(r->mute);

  // Starts again at the front of the same buffer and overwrites the previous pod, so each pod is
  // parsed before the next one is built.
  b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  r = routeOf(routePod(b, true, false));
  ASSERT_TRUE(r);  // a route without volumes of its own
  EXPECT_TRUE(r->channelVolumes.empty());

  b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  EXPECT_FALSE(routeOf(routePod(b, false, true)));  // serves no profile device

  b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_pod_frame f;
  spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
  spa_pod_builder_add(&b, SPA_PROP_mute, SPA_POD_Bool(false), 0);
  // A well-formed pod of another object type is turned down, and so is a null pointer; neither
  // yields a half-filled route.
  EXPECT_FALSE(routeOf(static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f))));
  EXPECT_FALSE(routeOf(nullptr));
}

}  // namespace
}  // namespace vesko::pipewire
