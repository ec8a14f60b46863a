/*
 * Connects to a PipeWire server and mirrors its audio objects into one Graph, guarded by the
 * thread loop's lock. start() leads through connectCore() into phases ended by syncs: the first
 * sync returns once the globals are announced, the second once the bound objects have sent their
 * infos, and then the graph is ready. Registry events add and remove graph entries, while the
 * callbacks of Bound fill in what only a bound object tells. A lost server empties the graph and
 * arms a timer, whose callback drops the old core and connects anew. Volume setters only send
 * requests; the graph changes when the server's events report the result.
 */
#include "platform/pipewire/connection.h"

#include <spa/param/props.h>
#include <spa/param/route.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>
#include <spa/utils/result.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/common/thread_safety.h"
#include "platform/pipewire/sink_volume.h"

namespace vesko::pipewire {
namespace {

// A server that has just gone is rarely back at once; a desktop's restart
// takes about a second.
constexpr int64_t kRetryNanoseconds = 1000000000;

// Room for the channel volumes of any device we meet.
constexpr uint32_t kMaxChannels = 64;

// Joins the runtime directory and the remote's name: with XDG_RUNTIME_DIR=/run/user/1000 and
// nothing else set, the result is /run/user/1000/pipewire-0. A name that starts with a slash is
// taken as the whole path. Variables set to nothing count as unset, and without any directory the
// result is empty, which serverAnswers() takes as no server.
std::string socketPath() {
  const char* name = std::getenv("PIPEWIRE_REMOTE");
  if (!name || !*name)
    name = "pipewire-0";
  if (name[0] == '/')
    return name;
  const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
  if (!dir || !*dir)
    dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir || !*dir)
    return "";
  return std::string(dir) + "/" + name;
}

// Copies the strings because the dictionary belongs to the library and is read only during the
// callback. A null dictionary gives an empty map, and entries without a key or value are left out.
Properties copy(const spa_dict* dict) {
  Properties p;
  if (!dict)
    return p;
  const spa_dict_item* item;
  spa_dict_for_each(item, dict) {
    if (item->key && item->value)
      p.emplace(item->key, item->value);
  }
  return p;
}

// The result points into the map's own string, so it holds only until that entry or the whole map
// is replaced, as each new info with properties does.
const char* lookup(const Properties& p, const char* key) {
  auto it = p.find(std::string_view(key));
  return it == p.end() ? nullptr : it->second.c_str();
}

const char* dictValue(const spa_dict* dict, const char* key) {
  return dict ? spa_dict_lookup(dict, key) : nullptr;
}

// Accepts a value only when the whole text is a number: "42" gives 42, while null, "", "42x" and
// anything from SPA_ID_INVALID upwards give SPA_ID_INVALID.
uint32_t idValue(const char* v) {
  if (!v)
    return SPA_ID_INVALID;
  char* end = nullptr;
  unsigned long n = std::strtoul(v, &end, 10);
  return end != v && *end == 0 && n < SPA_ID_INVALID ? uint32_t(n) : SPA_ID_INVALID;
}

// The node name in a "default" metadata value: {"name": "..."}.
std::string nameIn(const char* json) {
  if (!json)
    return "";
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // ends in the empty name below. An exception must not travel through the library's C callback.
  auto v = nlohmann::json::parse(json, nullptr, false);
  if (!v.is_object() || !v.contains("name") || !v["name"].is_string())
    return "";
  return v["name"].get<std::string>();
}

// Compares the whole class, so sources and recording streams stay in the graph without volumes.
bool wantsVolumes(const std::string& mediaClass) {
  return mediaClass == "Audio/Sink" || mediaClass == "Stream/Output/Audio";
}

}  // namespace

// Tries a plain connect and closes it at once, without speaking the protocol: success means that
// something listens on the socket.
bool serverAnswers() {
  std::string path = socketPath();
  sockaddr_un addr{};
  // A path that fills sun_path entirely is refused too, which leaves room for the final zero that
  // the cleared address supplies.
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

const char* Node::prop(const char* key) const {
  return lookup(props, key);
}

const char* Client::prop(const char* key) const {
  return lookup(props, key);
}

// Walks the nodes by ascending id, so the lowest id wins when two share a name. The pointer leads
// into the graph and holds only while the lock is held and the node stays; id is untouched when
// nothing is found.
const Node* Graph::nodeNamed(std::string_view name, uint32_t* id) const {
  if (name.empty())
    return nullptr;
  for (auto& [i, n] : nodes)
    if (n.name == name) {
      if (id)
        *id = i;
      return &n;
    }
  return nullptr;
}

// One object of the registry that we bound, to hear its info and params.
struct Connection::Bound {
  enum class Kind { kNode, kClient, kMetadata, kDevice };
  Connection* c = nullptr;
  uint32_t id = 0;
  Kind kind = Kind::kNode;
  pw_proxy* proxy = nullptr;
  // The library links this hook into the proxy's listener list, so a Bound must keep its address
  // while it listens; that is why bound_ holds it by pointer.
  spa_hook listener{};
  // Devices: the Route param's flags last seen, and the request for the
  // routes whose answers count now.
  uint32_t routeFlags = 0;
  bool routesAsked = false;
  int routeSeq = -1;
  bool routesFresh = false;  // its first answer came

  // The node must still be in the graph: after lost() has emptied it, an event that comes late
  // finds no entry and is dropped.
  static void onNodeInfo(void* self, const pw_node_info* info) {
    auto* b = static_cast<Bound*>(self);
    b->c->lockHeld();
    auto it = b->c->graph_.nodes.find(b->id);
    if (it == b->c->graph_.nodes.end() || !info)
      return;
    Node& n = it->second;
    // An info carries only what changed, as its mask tells. Without this test, an info about the
    // state alone would replace the known properties.
    if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) {
      n.props = copy(info->props);
      if (const char* name = n.prop(PW_KEY_NODE_NAME))
        n.name = name;
    }
    if (info->change_mask & PW_NODE_CHANGE_MASK_STATE)
      n.state = info->state;
    n.hasInfo = true;
    b->c->changed();
  }

  // Merges one Props object into the node. Only the properties present in it are touched, so an
  // update that holds just the mute flag leaves both volume lists as they were.
  static void onNodeParam(void* self, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
    auto* b = static_cast<Bound*>(self);
    b->c->lockHeld();
    auto it = b->c->graph_.nodes.find(b->id);
    if (it == b->c->graph_.nodes.end() || id != SPA_PARAM_Props || !param ||
        !spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Props))
      return;
    Node& n = it->second;
    const auto* obj = reinterpret_cast<const spa_pod_object*>(param);
    const spa_pod_prop* prop;
    bool any = false;
    SPA_POD_OBJECT_FOREACH(obj, prop) {
      if (prop->key == SPA_PROP_channelVolumes || prop->key == SPA_PROP_softVolumes) {
        float v[kMaxChannels];
        // Copies at most kMaxChannels values and gives 0 when the property is no array of floats;
        // the volumes known before then stay.
        uint32_t count = spa_pod_copy_array(&prop->value, SPA_TYPE_Float, v, kMaxChannels);
        if (count > 0) {
          (prop->key == SPA_PROP_channelVolumes ? n.channelVolumes : n.softVolumes)
              .assign(v, v + count);
          any = true;
        }
      } else if (prop->key == SPA_PROP_mute) {
        bool m = false;
        if (spa_pod_get_bool(&prop->value, &m) == 0) {
          n.mute = m;
          any = true;
        }
      }
    }
    if (any)
      b->c->changed();
  }

  // A device tells of a change of its routes by a new serial in its info;
  // they are asked for again then (as the server does not send them itself
  // for a device that a client exports, which is what a session manager's
  // cards are).
  static void onDeviceInfo(void* self, const pw_device_info* info) {
    auto* b = static_cast<Bound*>(self);
    b->c->lockHeld();
    if (!info || !(info->change_mask & PW_DEVICE_CHANGE_MASK_PARAMS))
      return;
    for (uint32_t i = 0; i < info->n_params; ++i) {
      const spa_param_info& p = info->params[i];
      // Asks only for readable routes, and only when the flags differ from those last seen, as a
      // change toggles the serial bit among them. An info that repeats the same flags would
      // otherwise start a needless request.
      if (p.id != SPA_PARAM_Route || !(p.flags & SPA_PARAM_INFO_READ) ||
          (b->routesAsked && p.flags == b->routeFlags))
        continue;
      b->routeFlags = p.flags;
      b->routesAsked = true;
      // The old routes stay visible until the first answer to this request, so readers see no gap
      // while it is under way.
      b->routesFresh = false;
      b->routeSeq = pw_device_enum_params(reinterpret_cast<pw_device*>(b->proxy), 0,
                                          SPA_PARAM_Route, 0, UINT32_MAX, nullptr);
    }
  }

  // The answers to the latest request: its first one replaces what an
  // earlier one gave.
  static void onDeviceParam(void* self,
                            int seq,
                            uint32_t id,
                            uint32_t,
                            uint32_t,
                            const spa_pod* param) {
    auto* b = static_cast<Bound*>(self);
    b->c->lockHeld();
    auto it = b->c->graph_.devices.find(b->id);
    // When a second request follows before the first is fully answered, routeSeq already holds the
    // second number, and the first one's remaining answers are dropped here instead of mixing with
    // the new routes.
    if (it == b->c->graph_.devices.end() || id != SPA_PARAM_Route || seq != b->routeSeq)
      return;
    if (!b->routesFresh) {
      it->second.routes.clear();
      b->routesFresh = true;
    }
    // Keyed by the profile device, so a later route for the same device replaces the earlier one.
    if (auto route = routeOf(param))
      it->second.routes[route->device] = std::move(*route);
    b->c->changed();
  }

  static void onClientInfo(void* self, const pw_client_info* info) {
    auto* b = static_cast<Bound*>(self);
    b->c->lockHeld();
    auto it = b->c->graph_.clients.find(b->id);
    if (it == b->c->graph_.clients.end() || !info)
      return;
    if (info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS)
      it->second.props = copy(info->props);
    it->second.hasInfo = true;
    b->c->changed();
  }

  // Follows the two default device names, which are set on the core as subject. A null key clears
  // both, and a null value clears its one name, since nameIn() turns it into an empty string.
  static int onMetadata(void* self,
                        uint32_t subject,
                        const char* key,
                        const char*,
                        const char* value) {
    auto* b = static_cast<Bound*>(self);
    b->c->lockHeld();
    Graph& g = b->c->graph_;
    if (subject != PW_ID_CORE)
      return 0;
    if (!key) {  // everything cleared
      g.defaultSink.clear();
      g.defaultSource.clear();
    } else if (std::strcmp(key, "default.audio.sink") == 0) {
      g.defaultSink = nameIn(value);
    } else if (std::strcmp(key, "default.audio.source") == 0) {
      g.defaultSource = nameIn(value);
    } else {
      return 0;
    }
    b->c->changed();
    return 0;
  }

  static constexpr pw_node_events kNodeEvents = {.version = PW_VERSION_NODE_EVENTS,
                                                 .info = onNodeInfo,
                                                 .param = onNodeParam};
  static constexpr pw_device_events kDeviceEvents = {.version = PW_VERSION_DEVICE_EVENTS,
                                                     .info = onDeviceInfo,
                                                     .param = onDeviceParam};
  static constexpr pw_client_events kClientEvents = {.version = PW_VERSION_CLIENT_EVENTS,
                                                     .info = onClientInfo,
                                                     .permissions = nullptr};
  static constexpr pw_metadata_events kMetadataEvents = {.version = PW_VERSION_METADATA_EVENTS,
                                                         .property = onMetadata};
};

// The first caller does the work with the mutex held, so others that come meanwhile wait and get
// the same result.
Connection* Connection::shared() {
  static Mutex m;
  static Connection* made = nullptr;  // lives for the process, like its thread
  static bool tried = false;
  MutexLock hold(m);
  if (!tried) {
    // Set before the attempt, so a failure is final for the process: later calls return null
    // without trying again.
    tried = true;
    // Probing the socket first spares loading the library when there is no server.
    if (!serverAnswers())
      return nullptr;
    const Api* a = pipewire::api();
    if (!a)
      return nullptr;
    auto* c = new Connection();
    c->api_ = a;
    if (c->start())
      made = c;
    // A failed connection keeps its thread: stopping it costs more than it
    // saves in a process that is about to report and exit.
  }
  return made;
}

bool Connection::start() {
  const Api& a = *api_;
  loop_ = a.pw_thread_loop_new("vesko-pipewire", nullptr);
  if (!loop_)
    return false;
  // Taken before the thread starts, so no callback runs until the wait below lets the lock go, by
  // when the core and its listeners are set up.
  Lock lock(*this);
  context_ = a.pw_context_new(a.pw_thread_loop_get_loop(loop_), nullptr, 0);
  if (!context_ || a.pw_thread_loop_start(loop_) != 0 || !connectCore())
    return false;
  // The wait releases the lock and takes it back on waking. Signals also come for other changes,
  // so the phase is tested again each time.
  while (phase_ != Phase::kReady && phase_ != Phase::kLost)
    a.pw_thread_loop_wait(loop_);
  return phase_ == Phase::kReady;
}

// Makes a core and its registry and starts the first phase; it returns before the server has
// answered. start() and onRetry() share it, and both call it with no core in place.
bool Connection::connectCore() {
  const Api& a = *api_;
  pw_properties* props = a.pw_properties_new(PW_KEY_APP_NAME, "Vesko Helper", PW_KEY_APP_ID,
                                             "com.kestrovane.vesko.helper", nullptr);
  core_ = a.pw_context_connect(context_, props, 0);  // takes props
  if (!core_)
    return false;
  // Lets a roundTrip() that began on the previous core notice that its answer will not come.
  ++generation_;
  static constexpr pw_core_events kCoreEvents = {.version = PW_VERSION_CORE_EVENTS,
                                                 .info = nullptr,
                                                 .done = onCoreDone,
                                                 .ping = nullptr,
                                                 .error = onCoreError,
                                                 .remove_id = nullptr,
                                                 .bound_id = nullptr,
                                                 .add_mem = nullptr,
                                                 .remove_mem = nullptr};
  pw_core_add_listener(core_, &coreListener_, &kCoreEvents, this);
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  static constexpr pw_registry_events kRegistryEvents = {
      .version = PW_VERSION_REGISTRY_EVENTS, .global = onGlobal, .global_remove = onGlobalRemove};
  pw_registry_add_listener(registry_, &registryListener_, &kRegistryEvents, this);
  // The server handles messages in order, so the answer to this sync comes after the announcements
  // of the globals that already exist.
  sync(Phase::kGlobals);
  return true;
}

void Connection::sync(Phase next) {
  phase_ = next;
  // Only the answer with this number ends the phase; syncs sent by roundTrip() have numbers of
  // their own.
  pendingSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
}

// The hooks come out first, because they sit in lists inside the proxies that the disconnect
// destroys, and clearing bound_ frees the memory of its hooks. The null core_ afterwards makes a
// second call do nothing.
void Connection::dropCore() {
  if (!core_)
    return;
  for (auto& [id, b] : bound_)
    spa_hook_remove(&b->listener);
  bound_.clear();  // the core's end destroys their proxies
  spa_hook_remove(&registryListener_);
  spa_hook_remove(&coreListener_);
  api_->pw_core_disconnect(core_);
  core_ = nullptr;
  registry_ = nullptr;
}

void Connection::onCoreDone(void* self, uint32_t id, int seq) {
  auto* c = static_cast<Connection*>(self);
  c->lockHeld();
  if (id != PW_ID_CORE)
    return;
  // Recorded for every sync of the core, since roundTrip() waits for this number to reach its own.
  c->lastDone_ = seq;
  if (seq == c->pendingSeq_) {
    if (c->phase_ == Phase::kGlobals) {
      // The objects bound for the globals answer with their info before
      // this second sync.
      c->sync(Phase::kInfos);
    } else if (c->phase_ == Phase::kInfos) {
      // Set before the handlers run, so that core() already gives them the new core.
      c->phase_ = Phase::kReady;
      bool back = c->everReady_;
      c->everReady_ = true;
      // False the first time the graph is known, so the reconnect handlers run only from the
      // second time on.
      if (back) {
        auto handlers = c->reconnectHandlers_;  // a handler may add another
        for (auto& h : handlers)
          h();
      }
      c->changed();
    }
  }
  // Needed even when no phase ended: a thread in roundTrip() waits for lastDone_ alone.
  c->signal();
}

void Connection::onCoreError(void* self, uint32_t id, int, int res, const char*) {
  auto* c = static_cast<Connection*>(self);
  c->lockHeld();
  // EPIPE on the core means that the connection is broken. Other errors, such as one about a
  // single object, leave the connection as it is.
  if (id == PW_ID_CORE && res == -EPIPE)
    c->lost();
}

// Empties the graph but keeps core_ and bound_ until onRetry(), so the owners of objects on that
// core can still destroy them in their drop handlers. The early return keeps a repeated error from
// running the failure handlers twice.
void Connection::lost() {
  if (phase_ == Phase::kLost)
    return;
  phase_ = Phase::kLost;
  graph_ = Graph();
  // During the first connection there are no handlers to tell and no retry: the signal below wakes
  // start(), which then fails.
  if (everReady_) {
    auto handlers = failureHandlers_;
    for (auto& h : handlers)
      h();
    changed();
    scheduleRetry();
  }
  signal();
}

void Connection::scheduleRetry() {
  pw_loop* l = api_->pw_thread_loop_get_loop(loop_);
  // The timer is made once and armed again for each attempt.
  if (!retry_)
    retry_ = pw_loop_add_timer(l, onRetry, this);
  // 1000000000 ns becomes 1 s and 0 ns. Without an interval the timer fires once, and the last
  // argument makes the time relative to now.
  timespec at{kRetryNanoseconds / 1000000000, long(kRetryNanoseconds % 1000000000)};
  pw_loop_update_timer(l, retry_, &at, nullptr, false);
}

void Connection::onRetry(void* self, uint64_t) {
  auto* c = static_cast<Connection*>(self);
  c->lockHeld();
  // After a failed attempt core_ is null, so the drop handlers run once for each lost core and not
  // again with every retry.
  if (c->core_) {
    std::vector<std::function<void()>> due;  // a handler may remove itself
    for (auto& [id, h] : c->dropHandlers_)
      due.push_back(h);
    for (auto& h : due)
      h();
  }
  // Must follow the drop handlers, as the disconnect frees the proxies they still have to destroy.
  c->dropCore();
  c->phase_ = Phase::kConnecting;
  if (!c->connectCore()) {
    c->phase_ = Phase::kLost;
    c->scheduleRetry();
  }
}

// Sorts a new global by its type. Nodes, devices, clients and metadata are bound, since their
// details come by events; ports and links are complete in the properties given here.
void Connection::onGlobal(void* self,
                          uint32_t id,
                          uint32_t,
                          const char* type,
                          uint32_t,
                          const spa_dict* props) {
  auto* c = static_cast<Connection*>(self);
  c->lockHeld();
  Graph& g = c->graph_;
  // Stores the Bound under the global's id, where onGlobalRemove() and the setters find it. The
  // caller adds the listener, whose event table depends on the type. When binding fails nothing is
  // stored.
  auto bind = [&](Bound::Kind kind, const char* iface, uint32_t version)
                  VESKO_REQUIRES(c) -> Bound* {
    auto b = std::make_unique<Bound>();
    b->c = c;
    b->id = id;
    b->kind = kind;
    b->proxy = static_cast<pw_proxy*>(pw_registry_bind(c->registry_, id, iface, version, 0));
    if (!b->proxy)
      return nullptr;
    Bound* raw = b.get();
    c->bound_[id] = std::move(b);
    return raw;
  };
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    const char* mc = dictValue(props, PW_KEY_MEDIA_CLASS);
    // A part match: "Stream/Output/Audio" and "Audio/Source" pass, "Video/Source" does not.
    if (!mc || !std::strstr(mc, "Audio"))
      return;
    // The entry must exist before any info comes, as onNodeInfo() ignores ids it cannot find.
    // Subscribers hear of the node with its first info, not here.
    Node& n = g.nodes[id];
    n.mediaClass = mc;
    if (const char* name = dictValue(props, PW_KEY_NODE_NAME))
      n.name = name;
    Bound* b = bind(Bound::Kind::kNode, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE);
    if (!b)
      return;
    auto* node = reinterpret_cast<pw_node*>(b->proxy);
    pw_node_add_listener(node, &b->listener, &Bound::kNodeEvents, b);
    if (wantsVolumes(n.mediaClass)) {
      uint32_t ids[] = {SPA_PARAM_Props};
      pw_node_subscribe_params(node, ids, 1);
    }
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Device) == 0) {
    const char* mc = dictValue(props, PW_KEY_MEDIA_CLASS);
    if (!mc || std::strcmp(mc, "Audio/Device") != 0)
      return;
    // Makes an empty entry, without which onDeviceParam() would drop the routes.
    g.devices[id];
    Bound* b = bind(Bound::Kind::kDevice, PW_TYPE_INTERFACE_Device, PW_VERSION_DEVICE);
    if (!b)
      return;
    auto* device = reinterpret_cast<pw_device*>(b->proxy);
    pw_device_add_listener(device, &b->listener, &Bound::kDeviceEvents, b);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
    g.clients[id];
    Bound* b = bind(Bound::Kind::kClient, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT);
    if (b)
      pw_client_add_listener(reinterpret_cast<pw_client*>(b->proxy), &b->listener,
                             &Bound::kClientEvents, b);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
    const char* name = dictValue(props, PW_KEY_METADATA_NAME);
    if (!name || std::strcmp(name, "default") != 0)
      return;
    Bound* b = bind(Bound::Kind::kMetadata, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA);
    if (b)
      pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(b->proxy), &b->listener,
                               &Bound::kMetadataEvents, b);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
    Port p;
    // A missing or malformed id becomes SPA_ID_INVALID, not 0, which is the id of the core.
    p.node = idValue(dictValue(props, PW_KEY_NODE_ID));
    const char* dir = dictValue(props, PW_KEY_PORT_DIRECTION);
    p.output = dir && std::strcmp(dir, "out") == 0;
    if (const char* ch = dictValue(props, PW_KEY_AUDIO_CHANNEL))
      p.channel = ch;
    const char* mon = dictValue(props, PW_KEY_PORT_MONITOR);
    p.monitor = mon && std::strcmp(mon, "true") == 0;
    g.ports[id] = p;
    c->changed();
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
    Link l;
    l.outputNode = idValue(dictValue(props, PW_KEY_LINK_OUTPUT_NODE));
    l.outputPort = idValue(dictValue(props, PW_KEY_LINK_OUTPUT_PORT));
    l.inputNode = idValue(dictValue(props, PW_KEY_LINK_INPUT_NODE));
    l.inputPort = idValue(dictValue(props, PW_KEY_LINK_INPUT_PORT));
    g.links[id] = l;
    c->changed();
  }
}

void Connection::onGlobalRemove(void* self, uint32_t id) {
  auto* c = static_cast<Connection*>(self);
  c->lockHeld();
  Graph& g = c->graph_;
  if (auto it = c->bound_.find(id); it != c->bound_.end()) {
    // The hook leaves the proxy's list before the proxy is destroyed, and the Bound that holds
    // both goes last.
    spa_hook_remove(&it->second->listener);
    c->api_->pw_proxy_destroy(it->second->proxy);
    if (it->second->kind == Bound::Kind::kMetadata) {
      g.defaultSink.clear();
      g.defaultSource.clear();
    }
    c->bound_.erase(it);
  }
  // Adding the counts makes every erase run; with || the first hit would skip the rest. An id
  // unknown to all five maps gives 0 and wakes nobody.
  bool was = g.nodes.erase(id) + g.clients.erase(id) + g.ports.erase(id) + g.links.erase(id) +
                 g.devices.erase(id) >
             0;
  if (was)
    c->changed();
}

bool Connection::roundTrip() {
  if (!alive())
    return false;
  // The server may go and come back between two wake-ups, and alive() would then hold again for
  // another core; the generation tells the two apart.
  uint64_t gen = generation_;
  // With 12 returned here and 10 last answered, the difference is -2 and the wait goes on; an
  // answer of 12 or more ends it.
  int seq = pw_core_sync(core_, PW_ID_CORE, 0);
  // Sequence numbers grow with every sync of a core.
  while (alive() && generation_ == gen && lastDone_ - seq < 0)
    api_->pw_thread_loop_wait(loop_);
  return alive() && generation_ == gen;
}

// Tests done() before alive(), so a condition that already holds gives true even while the server
// is away.
bool Connection::waitUntil(const std::function<bool()>& done) {
  while (!done()) {
    if (!alive())
      return false;
    api_->pw_thread_loop_wait(loop_);
  }
  return true;
}

// The false means that the caller does not wait for the woken threads; they go on only once the
// lock is free.
void Connection::signal() {
  api_->pw_thread_loop_signal(loop_, false);
}

bool Connection::setChannelVolumes(uint32_t node, const std::vector<float>& volumes) {
  return setVolumes(node, SPA_PROP_channelVolumes, volumes);
}

bool Connection::setSoftVolumes(uint32_t node, const std::vector<float>& volumes) {
  return setVolumes(node, SPA_PROP_softVolumes, volumes);
}

// Sends an object with this one property, so it says nothing of the mute flag or the other volume
// list. Refuses ids that are not bound nodes, an empty list and more than kMaxChannels values.
bool Connection::setVolumes(uint32_t node, uint32_t key, const std::vector<float>& volumes) {
  auto it = bound_.find(node);
  if (!alive() || it == bound_.end() || it->second->kind != Bound::Kind::kNode || volumes.empty() ||
      volumes.size() > kMaxChannels)
    return false;
  // Ample for the limit checked above: 64 floats take 256 bytes, plus a few small headers.
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_pod_frame f;
  spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
  spa_pod_builder_prop(&b, key, 0);
  spa_pod_builder_array(&b, sizeof(float), SPA_TYPE_Float, uint32_t(volumes.size()),
                        volumes.data());
  auto* pod = static_cast<spa_pod*>(spa_pod_builder_pop(&b, &f));
  // A result of 0 or more means only that the request went out. graph_ is left alone here;
  // onNodeParam() updates it when the node reports its new Props.
  return pw_node_set_param(reinterpret_cast<pw_node*>(it->second->proxy), SPA_PARAM_Props, 0,
                           pod) >= 0;
}

// Like setVolumes(), but the volumes sit in a Props object nested inside a Route object, which
// names the route by both its index and its profile device.
bool Connection::setRouteVolumes(uint32_t device,
                                 int32_t routeIndex,
                                 int32_t routeDevice,
                                 const std::vector<float>& volumes) {
  auto it = bound_.find(device);
  if (!alive() || it == bound_.end() || it->second->kind != Bound::Kind::kDevice ||
      volumes.empty() || volumes.size() > kMaxChannels)
    return false;
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_pod_frame route, props;
  spa_pod_builder_push_object(&b, &route, SPA_TYPE_OBJECT_ParamRoute, SPA_PARAM_Route);
  spa_pod_builder_prop(&b, SPA_PARAM_ROUTE_index, 0);
  spa_pod_builder_int(&b, routeIndex);
  spa_pod_builder_prop(&b, SPA_PARAM_ROUTE_device, 0);
  spa_pod_builder_int(&b, routeDevice);
  spa_pod_builder_prop(&b, SPA_PARAM_ROUTE_props, 0);
  spa_pod_builder_push_object(&b, &props, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
  spa_pod_builder_prop(&b, SPA_PROP_channelVolumes, 0);
  spa_pod_builder_array(&b, sizeof(float), SPA_TYPE_Float, uint32_t(volumes.size()),
                        volumes.data());
  // Closes the inner object first; otherwise the save property would land in Props instead of in
  // the route.
  spa_pod_builder_pop(&b, &props);
  spa_pod_builder_prop(&b, SPA_PARAM_ROUTE_save, 0);
  spa_pod_builder_bool(&b, false);
  auto* pod = static_cast<spa_pod*>(spa_pod_builder_pop(&b, &route));
  return pw_device_set_param(reinterpret_cast<pw_device*>(it->second->proxy), SPA_PARAM_Route, 0,
                             pod) >= 0;
}

// Runs the handlers with the lock held, in the order of subscription since ids only grow, then
// wakes the waiters.
void Connection::changed() {
  // Copies first: a handler may unsubscribe itself.
  std::vector<std::function<void()>> due;
  due.reserve(subscribers_.size());
  for (auto& [id, h] : subscribers_)
    due.push_back(h);
  for (auto& h : due)
    h();
  signal();
}

Connection::SubscriptionId Connection::subscribe(std::function<void()> handler) {
  Lock lock(*this);
  SubscriptionId id = nextId_++;
  subscribers_[id] = std::move(handler);
  return id;
}

// Handlers run under the same lock, so another thread gets past this line only when none is
// running.
void Connection::unsubscribe(SubscriptionId id) {
  Lock lock(*this);
  subscribers_.erase(id);
}

void Connection::onFailure(std::function<void()> handler) {
  Lock lock(*this);
  if (phase_ == Phase::kLost) {
    handler();
    return;
  }
  failureHandlers_.push_back(std::move(handler));
}

void Connection::onReconnect(std::function<void()> handler) {
  Lock lock(*this);
  reconnectHandlers_.push_back(std::move(handler));
}

Connection::SubscriptionId Connection::onDrop(std::function<void()> handler) {
  Lock lock(*this);
  // Drawn from the same counter as the ids of subscribe(), so the two kinds never share a number.
  SubscriptionId id = nextId_++;
  dropHandlers_[id] = std::move(handler);
  return id;
}

void Connection::removeDropHandler(SubscriptionId id) {
  Lock lock(*this);
  dropHandlers_.erase(id);
}

}  // namespace vesko::pipewire
