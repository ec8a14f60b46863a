// The process's one connection to a PipeWire server, served by its own
// pw_thread_loop, and the server's graph as that connection sees it: nodes,
// clients, ports, links and the default devices, kept up to date by the
// server's events.
//
//   if (auto* c = pipewire::Connection::shared()) {   // nullptr: no library or server
//     pipewire::Connection::Lock lock(*c);
//     c->roundTrip();                 // every change the server made before now is in
//     for (auto& [id, node] : c->graph().nodes) ...
//   }
//
// Library callbacks run on the connection's thread with its lock held: they
// copy what they need and return; they never wait. Every change of the graph
// and of the connection's state wakes the waiters.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/thread_safety.h"
#include "platform/pipewire/pipewire_api.h"

namespace vesko::pipewire {

// Whether a PipeWire server answers on the socket its clients use
// ($PIPEWIRE_REMOTE, else pipewire-0, in $XDG_RUNTIME_DIR). Loads nothing.
bool serverAnswers();

using Properties = std::map<std::string, std::string, std::less<>>;

struct Node {
  std::string mediaClass;  // from the registry, before the node's info
  std::string name;        // node.name
  Properties props;        // from its info; empty until it came
  bool hasInfo = false;
  pw_node_state state = PW_NODE_STATE_SUSPENDED;
  // Its Props (sinks and playback streams only): linear channel volumes,
  // empty until known.
  std::vector<float> channelVolumes;
  // What the node applies in software: its channel volumes, unless a
  // client set others (ducking does, to leave the stored volumes alone).
  std::vector<float> softVolumes;
  bool mute = false;

  // A property of the node's info; null when absent.
  const char* prop(const char* key) const;
};

// One of a device's routes now in use (Route param): where one device of
// its profile plays or records now (a card's speakers, its headphones).
struct Route {
  int32_t index = -1;   // among the device's routes
  int32_t device = -1;  // the profile device it serves (card.profile.device of its node)
  bool output = false;
  // Its Props: linear channel volumes, empty when it has none.
  std::vector<float> channelVolumes;
  bool mute = false;
};

// An audio device (a sound card, a Bluetooth headset): its routes in use, by
// the profile device each serves. Devices without hardware (null sinks,
// filters) have none and are not here.
struct Device {
  std::map<int32_t, Route> routes;
};

struct Client {
  Properties props;  // from its info; empty until it came
  bool hasInfo = false;
  const char* prop(const char* key) const;
};

struct Port {
  uint32_t node = 0;
  bool output = false;
  std::string channel;   // audio.channel: "FL", "MONO", ...
  bool monitor = false;  // a sink's monitor output
};

struct Link {
  uint32_t outputNode = 0, outputPort = 0, inputNode = 0, inputPort = 0;
};

struct Graph {
  std::map<uint32_t, Node> nodes;
  std::map<uint32_t, Client> clients;
  std::map<uint32_t, Port> ports;
  std::map<uint32_t, Link> links;
  std::map<uint32_t, Device> devices;
  // node.name of the default sink and source, from the "default" metadata;
  // the source may name a sink, whose monitor it then is.
  std::string defaultSink, defaultSource;

  // The node of that node.name; nullptr when none.
  const Node* nodeNamed(std::string_view name, uint32_t* id = nullptr) const;
};

class VESKO_CAPABILITY("PipeWire connection") Connection {
 public:
  // Any thread. Loads the library and connects on the first call when a
  // server answers (serverAnswers()), blocking until the graph is known;
  // later calls return the same connection. nullptr when the library is
  // missing or no server answered at the first call. The connection lives
  // until the process exits; what it made on the server (streams, links)
  // ends with the process, however it ends.
  //
  // When the server goes away after that, the connection tries again once a
  // second for as long as the process lives; core() is a new core once it is
  // back. Streams of the lost core stay failed.
  static Connection* shared();

  const Api& api() const { return *api_; }
  pw_thread_loop* threadLoop() const { return loop_; }
  // Lock held. Null while the server is away.
  pw_core* core() const VESKO_REQUIRES(this) { return phase_ == Phase::kReady ? core_ : nullptr; }

  // Holds the connection's lock. Any thread but the connection's own; may be
  // nested.
  class VESKO_SCOPED_CAPABILITY Lock {
   public:
    explicit Lock(Connection& c) VESKO_ACQUIRE(c) : c_(c) {
      c_.api().pw_thread_loop_lock(c_.threadLoop());
    }
    ~Lock() VESKO_RELEASE() { c_.api().pw_thread_loop_unlock(c_.threadLoop()); }
    // Lets the lock go for a stretch of the scope (a sleep), then takes it
    // again.
    void unlock() VESKO_RELEASE() { c_.api().pw_thread_loop_unlock(c_.threadLoop()); }
    void lock() VESKO_ACQUIRE() { c_.api().pw_thread_loop_lock(c_.threadLoop()); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    Connection& c_;
  };

  // Lock held, not on the connection's thread. Waits until the server has
  // answered everything sent before, and the graph shows what it had done by
  // then. False when the server is away or goes away meanwhile.
  bool roundTrip() VESKO_REQUIRES(this);
  // Lock held, not on the connection's thread. Waits until done() holds or
  // the server goes away; done() is tested at each wake-up.
  bool waitUntil(const std::function<bool()>& done) VESKO_REQUIRES(this);
  // Lock held. Wakes every waiter.
  void signal() VESKO_REQUIRES(this);
  // Lock held. Whether the server is there and the graph known.
  bool alive() const VESKO_REQUIRES(this) { return phase_ == Phase::kReady; }

  // Lock held. The graph; empty while the server is away.
  const Graph& graph() const VESKO_REQUIRES(this) { return graph_; }

  // Lock held. Asks the node for new linear channel volumes (its Props);
  // the graph shows them once the node has taken them. False when the node
  // cannot be asked.
  bool setChannelVolumes(uint32_t node, const std::vector<float>& volumes) VESKO_REQUIRES(this);
  // The same for the volumes the node applies in software (softVolumes).
  bool setSoftVolumes(uint32_t node, const std::vector<float>& volumes) VESKO_REQUIRES(this);
  // Lock held. Asks the device for new linear channel volumes on its route
  // of that index, which serves that profile device; the graph's Route shows
  // them once taken. Not saved as the device's stored volume: the session
  // manager keeps what the user set. False when the device cannot be asked.
  bool setRouteVolumes(uint32_t device,
                       int32_t routeIndex,
                       int32_t routeDevice,
                       const std::vector<float>& volumes) VESKO_REQUIRES(this);

  // Any thread. Calls handler on the connection's thread, lock held, after
  // each change of the graph (also when it empties as the server goes, and
  // when it is known again). Once unsubscribe(id) has returned, handler is
  // not called again.
  using SubscriptionId = uint64_t;
  SubscriptionId subscribe(std::function<void()> handler);
  void unsubscribe(SubscriptionId id);
  // Any thread. Calls handler on the connection's thread, lock held, each
  // time the server goes away.
  void onFailure(std::function<void()> handler);
  // Any thread. Calls handler on the connection's thread, lock held, each
  // time the graph is known again after the server went away.
  void onReconnect(std::function<void()> handler);
  // Any thread. Calls handler on the connection's thread, lock held, just
  // before the core of a server that went away is let go, which frees every
  // proxy made on it: whoever made streams or objects on that core destroys
  // them there. Once removeDropHandler(id) has returned, it is not called.
  SubscriptionId onDrop(std::function<void()> handler);
  void removeDropHandler(SubscriptionId id);

  // On the connection's thread, in a library callback or a handler above,
  // where the lock is held: tells the analysis so.
  void lockHeld() const VESKO_ASSERT_CAPABILITY(this) {}

  struct Bound;  // a bound object of the registry

 private:
  enum class Phase { kConnecting, kGlobals, kInfos, kReady, kLost };

  Connection() = default;
  bool start();
  bool connectCore() VESKO_REQUIRES(this);
  void dropCore() VESKO_REQUIRES(this);
  void lost() VESKO_REQUIRES(this);  // connection's thread
  void scheduleRetry() VESKO_REQUIRES(this);
  void changed() VESKO_REQUIRES(this);
  void sync(Phase next) VESKO_REQUIRES(this);
  bool setVolumes(uint32_t node, uint32_t key, const std::vector<float>& volumes)
      VESKO_REQUIRES(this);

  static void onCoreDone(void* self, uint32_t id, int seq);
  static void onCoreError(void* self, uint32_t id, int seq, int res, const char* message);
  static void onGlobal(void* self,
                       uint32_t id,
                       uint32_t permissions,
                       const char* type,
                       uint32_t version,
                       const struct spa_dict* props);
  static void onGlobalRemove(void* self, uint32_t id);
  static void onRetry(void* self, uint64_t expirations);

  const Api* api_ = nullptr;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ VESKO_GUARDED_BY(this) = nullptr;
  pw_registry* registry_ VESKO_GUARDED_BY(this) = nullptr;
  spa_hook coreListener_ VESKO_GUARDED_BY(this){};
  spa_hook registryListener_ VESKO_GUARDED_BY(this){};
  spa_source* retry_ VESKO_GUARDED_BY(this) = nullptr;
  Phase phase_ VESKO_GUARDED_BY(this) = Phase::kConnecting;
  int pendingSeq_ VESKO_GUARDED_BY(this) = 0;  // the sync that ends the current phase
  int lastDone_ VESKO_GUARDED_BY(this) = 0;    // the latest sync the server answered
  bool everReady_ VESKO_GUARDED_BY(this) = false;
  // One per core, so answers of a lost core are ignored.
  uint64_t generation_ VESKO_GUARDED_BY(this) = 0;

  Graph graph_ VESKO_GUARDED_BY(this);
  std::map<uint32_t, std::unique_ptr<Bound>> bound_ VESKO_GUARDED_BY(this);
  std::map<SubscriptionId, std::function<void()>> subscribers_ VESKO_GUARDED_BY(this);
  SubscriptionId nextId_ VESKO_GUARDED_BY(this) = 1;
  std::vector<std::function<void()>> failureHandlers_ VESKO_GUARDED_BY(this);
  std::vector<std::function<void()>> reconnectHandlers_ VESKO_GUARDED_BY(this);
  std::map<SubscriptionId, std::function<void()>> dropHandlers_ VESKO_GUARDED_BY(this);

  friend struct Bound;
};

}  // namespace vesko::pipewire
