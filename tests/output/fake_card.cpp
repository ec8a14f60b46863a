// A sound card without hardware, for the tests: an audio device exported by
// this client with one output route that has volumes of its own, and a null
// sink of the server's that is that route's node (device.id, profile device
// 0), as a card's sink is. The node's own Props are another control, left at
// full volume.
//
//   fake-card [NODE_NAME [LINEAR_VOLUME]]
//
// Writes "ready" once the sink is there, then "route V1 V2" each time a
// client sets the route's volumes. Everything ends with the process.
#include <pipewire/pipewire.h>
#include <spa/monitor/device.h>
#include <spa/monitor/utils.h>
#include <spa/param/param.h>
#include <spa/param/props.h>
#include <spa/param/route.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>
#include <spa/utils/hook.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// All state of the process, passed as the data or object pointer to each callback. It lives on
// main's stack, and the callbacks run from the loop that main runs, so no locking is needed.
struct FakeCard {
  pw_main_loop* loop = nullptr;
  pw_core* core = nullptr;
  pw_proxy* exported = nullptr;
  pw_proxy* node = nullptr;
  // PipeWire links these hooks into its listener lists, so they must stay at the same address
  // while they are registered.
  spa_hook exportedListener{};
  spa_hook coreListener{};
  // Stays -1 until the sink has been asked for, so a done event from some other sync does not
  // print "ready".
  int readySeq = -1;
  std::string nodeName = "fakecard";

  spa_device device{};
  // Whoever listens to the exported device; addListener fills it and the emit calls walk it.
  spa_hook_list hooks{};
  spa_param_info params[1] = {SPA_PARAM_INFO(SPA_PARAM_Route, SPA_PARAM_INFO_READWRITE)};
  float volumes[2] = {0.512f, 0.512f};
  bool mute = false;
};

// Builds the one output route with the volumes as a nested Props object. The result points into
// the builder's buffer and is valid only as long as that is. Its device number 0 is what the
// sink's card.profile.device refers to.
spa_pod* routeParam(FakeCard& card, spa_pod_builder* b) {
  spa_pod_frame f, p;
  spa_pod_builder_push_object(b, &f, SPA_TYPE_OBJECT_ParamRoute, SPA_PARAM_Route);
  spa_pod_builder_add(b, SPA_PARAM_ROUTE_index, SPA_POD_Int(0), SPA_PARAM_ROUTE_direction,
                      SPA_POD_Id(SPA_DIRECTION_OUTPUT), SPA_PARAM_ROUTE_device, SPA_POD_Int(0),
                      SPA_PARAM_ROUTE_name, SPA_POD_String("fake-speaker"),
                      SPA_PARAM_ROUTE_description, SPA_POD_String("Speaker"),
                      SPA_PARAM_ROUTE_priority, SPA_POD_Int(100), SPA_PARAM_ROUTE_available,
                      SPA_POD_Id(SPA_PARAM_AVAILABILITY_yes), 0);
  // Writes only the key; the object pushed next becomes its value, so nothing may come between the
  // two.
  spa_pod_builder_prop(b, SPA_PARAM_ROUTE_props, 0);
  spa_pod_builder_push_object(b, &p, SPA_TYPE_OBJECT_Props, SPA_PARAM_Route);
  spa_pod_builder_add(b, SPA_PROP_mute, SPA_POD_Bool(card.mute), SPA_PROP_channelVolumes,
                      SPA_POD_Array(sizeof(float), SPA_TYPE_Float, 2, card.volumes), 0);
  spa_pod_builder_pop(b, &p);
  return static_cast<spa_pod*>(spa_pod_builder_pop(b, &f));
}

// Tells the listeners about the device; mask says which parts count as changed. The property list
// is on this stack frame, which is enough because listeners are called before the emit returns.
void emitInfo(FakeCard& card, uint64_t mask) {
  spa_dict_item items[] = {
      SPA_DICT_ITEM_INIT(PW_KEY_MEDIA_CLASS, "Audio/Device"),
      SPA_DICT_ITEM_INIT(PW_KEY_DEVICE_NAME, "vesko-fake-card"),
      SPA_DICT_ITEM_INIT(PW_KEY_DEVICE_DESCRIPTION, "Fake Card"),
  };
  spa_dict props = SPA_DICT_INIT_ARRAY(items);
  spa_device_info info = SPA_DEVICE_INFO_INIT();
  info.change_mask = mask;
  info.props = &props;
  info.params = card.params;
  info.n_params = 1;
  spa_device_emit_info(&card.hooks, &info);
}

int addListener(void* object, spa_hook* listener, const spa_device_events* events, void* data) {
  auto* card = static_cast<FakeCard*>(object);
  spa_hook_list save;
  // The list is emptied but for the new listener while the first info goes out, so those already
  // listening do not get it a second time. The join puts them back.
  spa_hook_list_isolate(&card->hooks, &save, listener, events, data);
  emitInfo(*card, SPA_DEVICE_CHANGE_MASK_PROPS | SPA_DEVICE_CHANGE_MASK_PARAMS);
  spa_hook_list_join(&card->hooks, &save);
  return 0;
}

int sync(void* object, int seq) {
  auto* card = static_cast<FakeCard*>(object);
  // Nothing is ever pending here, so the result goes out at once, carrying the caller's seq so
  // that it can match the two.
  spa_device_emit_result(&card->hooks, seq, 0, 0, nullptr);
  return 0;
}

// There is a single route at position 0, so a start above 0, a max of 0 or another param id yields
// no result, which is not an error.
int enumParams(void* object, int seq, uint32_t id, uint32_t start, uint32_t max,
               const spa_pod*) {
  auto* card = static_cast<FakeCard*>(object);
  if (id != SPA_PARAM_Route || start > 0 || max == 0)
    return 0;
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  // Index 0, next 1: a caller that goes on from 1 gets nothing more. The pod lives in the local
  // buffer and is used up during the emit.
  spa_result_device_params result{SPA_PARAM_Route, 0, 1, routeParam(*card, &b)};
  spa_device_emit_result(&card->hooks, seq, 0, SPA_RESULT_TYPE_DEVICE_PARAMS, &result);
  return 0;
}

// Takes a route object from a client and keeps its volumes and mute. Other params are refused with
// -EINVAL; a route without Props is accepted but changes nothing and prints no line.
int setParam(void* object, uint32_t id, uint32_t, const spa_pod* param) {
  auto* card = static_cast<FakeCard*>(object);
  if (id != SPA_PARAM_Route || !param || !spa_pod_is_object_type(param, SPA_TYPE_OBJECT_ParamRoute))
    return -EINVAL;
  const spa_pod_prop* props =
      spa_pod_find_prop(param, nullptr, SPA_PARAM_ROUTE_props);
  if (!props || !spa_pod_is_object_type(&props->value, SPA_TYPE_OBJECT_Props))
    return 0;
  const spa_pod_prop* p;
  SPA_POD_OBJECT_FOREACH(reinterpret_cast<const spa_pod_object*>(&props->value), p) {
    if (p->key == SPA_PROP_channelVolumes) {
      float v[2];
      // Copied to a temporary first, so an array of one value or of another type leaves both old
      // volumes in place.
      if (spa_pod_copy_array(&p->value, SPA_TYPE_Float, v, 2) == 2) {
        card->volumes[0] = v[0];
        card->volumes[1] = v[1];
      }
    } else if (p->key == SPA_PROP_mute) {
      (void)spa_pod_get_bool(&p->value, &card->mute);
    }
  }
  std::printf("route %.6f %.6f\n", card->volumes[0], card->volumes[1]);
  // Stdout to a pipe is buffered in blocks; without the flush a test reading it would wait for a
  // line already printed.
  std::fflush(stdout);
  // Changed: the server sends the route again to whoever listens.
  card->params[0].user++;
  // The flags would otherwise be the same as before. Flipping the serial bit makes this info
  // differ from the last, so the route is read again.
  card->params[0].flags ^= SPA_PARAM_INFO_SERIAL;
  emitInfo(*card, SPA_DEVICE_CHANGE_MASK_PARAMS);
  return 0;
}

constexpr spa_device_methods kMethods = {SPA_VERSION_DEVICE_METHODS, addListener, sync,
                                         enumParams, setParam};

// Only the done event for the sync sent after the sink's creation counts, and it is matched by
// object and by seq.
void onDone(void* data, uint32_t id, int seq) {
  auto* card = static_cast<FakeCard*>(data);
  if (id == PW_ID_CORE && seq == card->readySeq) {
    std::printf("ready\n");
    std::fflush(stdout);
  }
}

// Errors are all logged, but only those on the core or on the exported device end the loop, as
// nothing works without these two.
void onError(void* data, uint32_t id, int, int res, const char* message) {
  auto* card = static_cast<FakeCard*>(data);
  std::fprintf(stderr, "fake-card: error on %u: %s (%d)\n", id, message, res);
  if (id == PW_ID_CORE || id == pw_proxy_get_id(card->exported))
    pw_main_loop_quit(card->loop);
}

constexpr pw_core_events kCoreEvents = {.version = PW_VERSION_CORE_EVENTS,
                                        .info = nullptr,
                                        .done = onDone,
                                        .ping = nullptr,
                                        .error = onError,
                                        .remove_id = nullptr,
                                        .bound_id = nullptr,
                                        .add_mem = nullptr,
                                        .remove_mem = nullptr};

// The device's global is there: its sink can name it.
void onBound(void* data, uint32_t global) {
  auto* card = static_cast<FakeCard*>(data);
  // One sink per process, even if bound is reported again.
  if (card->node)
    return;
  // A named variable because the property list below holds a pointer into it until the create call
  // returns.
  std::string device = std::to_string(global);
  spa_dict_item items[] = {
      SPA_DICT_ITEM_INIT("factory.name", "support.null-audio-sink"),
      SPA_DICT_ITEM_INIT(PW_KEY_NODE_NAME, card->nodeName.c_str()),
      SPA_DICT_ITEM_INIT(PW_KEY_NODE_DESCRIPTION, "Fake Card Speaker"),
      SPA_DICT_ITEM_INIT(PW_KEY_MEDIA_CLASS, "Audio/Sink"),
      SPA_DICT_ITEM_INIT("audio.channels", "2"),
      SPA_DICT_ITEM_INIT("audio.position", "FL,FR"),
      SPA_DICT_ITEM_INIT("monitor.channel-volumes", "true"),
      SPA_DICT_ITEM_INIT(PW_KEY_DEVICE_ID, device.c_str()),
      SPA_DICT_ITEM_INIT("card.profile.device", "0"),
  };
  spa_dict props = SPA_DICT_INIT_ARRAY(items);
  // device.id and card.profile.device together make this node the route's: the global id just
  // bound, and profile device 0 as in routeParam.
  card->node = static_cast<pw_proxy*>(
      pw_core_create_object(card->core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props, 0));
  // The server handles requests in order, so the answer to this sync comes after it has dealt with
  // the creation.
  card->readySeq = pw_core_sync(card->core, PW_ID_CORE, 0);
}

constexpr pw_proxy_events kExportedEvents = {.version = PW_VERSION_PROXY_EVENTS,
                                             .destroy = nullptr,
                                             .bound = onBound,
                                             .removed = nullptr,
                                             .done = nullptr,
                                             .error = nullptr};

// Called by the loop as an ordinary event and not inside a signal handler, so quitting the loop
// here is allowed.
void onSignal(void* data, int) {
  pw_main_loop_quit(static_cast<FakeCard*>(data)->loop);
}

}  // namespace

int main(int argc, char** argv) {
  pw_init(&argc, &argv);
  FakeCard card;
  if (argc > 1)
    card.nodeName = argv[1];
  if (argc > 2)
    card.volumes[0] = card.volumes[1] = float(std::atof(argv[2]));
  // Must come before the export, which can add a listener to this list.
  spa_hook_list_init(&card.hooks);
  // Ties the method table to the card: &card comes back as the object argument of addListener,
  // sync, enumParams and setParam.
  card.device.iface = SPA_INTERFACE_INIT(SPA_TYPE_INTERFACE_Device, SPA_VERSION_DEVICE, &kMethods, &card);

  card.loop = pw_main_loop_new(nullptr);
  pw_loop* l = pw_main_loop_get_loop(card.loop);
  pw_loop_add_signal(l, SIGTERM, onSignal, &card);
  pw_loop_add_signal(l, SIGINT, onSignal, &card);
  pw_context* context = pw_context_new(l, nullptr, 0);
  card.core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
  if (!card.core) {
    std::fprintf(stderr, "fake-card: no PipeWire server\n");
    return 1;
  }
  pw_core_add_listener(card.core, &card.coreListener, &kCoreEvents, &card);
  spa_dict_item items[] = {
      SPA_DICT_ITEM_INIT(PW_KEY_MEDIA_CLASS, "Audio/Device"),
      SPA_DICT_ITEM_INIT(PW_KEY_DEVICE_NAME, "vesko-fake-card"),
      SPA_DICT_ITEM_INIT(PW_KEY_DEVICE_DESCRIPTION, "Fake Card"),
  };
  spa_dict props = SPA_DICT_INIT_ARRAY(items);
  card.exported = static_cast<pw_proxy*>(
      pw_core_export(card.core, SPA_TYPE_INTERFACE_Device, &props, &card.device, 0));
  if (!card.exported) {
    std::fprintf(stderr, "fake-card: cannot export the device\n");
    return 1;
  }
  // Bound events are dispatched by the loop, which is not running yet, so a listener added after
  // the export still gets them. From there onBound makes the sink.
  pw_proxy_add_listener(card.exported, &card.exportedListener, &kExportedEvents, &card);
  pw_main_loop_run(card.loop);
  // Torn down in reverse order of creation: connection, context, then the loop they run on.
  pw_core_disconnect(card.core);
  pw_context_destroy(context);
  pw_main_loop_destroy(card.loop);
  return 0;
}
