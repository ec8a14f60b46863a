// The process's one connection to the audio server, served by its own
// pa_threaded_mainloop thread.
//
//   auto* c = pulse::Connection::shared();      // nullptr: no library or server
//   pulse::Connection::Lock lock(*c);
//   pa_operation* a = c->api().pa_context_get_server_info(c->context(), onInfo, &state);
//   pa_operation* b = c->api().pa_context_get_sink_info_list(c->context(), onSink, &state);
//   bool ok = c->wait(a) & c->wait(b);          // both requests travel together
//
// Library callbacks run on the connection's thread with its lock held: they
// copy what they need and return; they never wait. Every finished operation
// and every change of the connection's state wakes the waiters, so callbacks
// need not signal.
//
// The connection is the capability the analysis checks: what needs its lock
// says so, and a library callback says it holds it (lockHeld()).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/common/thread_safety.h"
#include "platform/pulse/pulse_api.h"

namespace vesko::pulse {

class VESKO_CAPABILITY("audio server connection") Connection {
 public:
  // Any thread. Loads the library and connects on the first call, blocking
  // until the server has answered; later calls return the same connection.
  // nullptr when the library is missing or no server could be reached. The
  // connection lives until the process exits; its server-side objects
  // (streams, subscriptions) end with the process, however it ends.
  //
  // When the server goes away after that, the connection tries again, at
  // most once a second, for as long as the process lives; context() is a
  // new context once it is back, and subscriptions carry over. Streams of
  // the lost context stay failed.
  static Connection* shared();
  // The same connection for a process that watches the server: when no
  // server answers now (or did at the first call), the connection is kept
  // and tries once a second for as long as the process lives, and its
  // reconnect handlers run when a server first answers. From then on
  // shared() returns it too. nullptr only when the library is missing.
  static Connection* sharedWatching();

  const Api& api() const { return *api_; }
  // Lock held: a reconnect replaces it.
  pa_context* context() const VESKO_REQUIRES(this) { return context_; }
  pa_threaded_mainloop* mainloop() const { return mainloop_; }

  // Holds the connection's lock. Any thread but the connection's own; may be
  // nested.
  class VESKO_SCOPED_CAPABILITY Lock {
   public:
    explicit Lock(Connection& c) VESKO_ACQUIRE(c) : c_(c) {
      c_.api().pa_threaded_mainloop_lock(c_.mainloop());
    }
    ~Lock() VESKO_RELEASE() { c_.api().pa_threaded_mainloop_unlock(c_.mainloop()); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    Connection& c_;
  };

  // Lock held, not on the connection's thread. Waits until op has finished
  // and releases it. False when op is null or the connection failed first.
  bool wait(pa_operation* op) VESKO_REQUIRES(this);
  // The same for several operations issued together: waits once for all of
  // them (one wake-up, not one per operation). False when any is null or
  // failed.
  bool waitAll(std::initializer_list<pa_operation*> ops) VESKO_REQUIRES(this);
  // Lock held, not on the connection's thread. Waits until done() holds or
  // the connection fails; done() is tested at each wake-up. Callbacks that
  // change what done() reads call signal().
  bool waitUntil(const std::function<bool()>& done) VESKO_REQUIRES(this);
  // Lock held. Wakes every waiter.
  void signal() VESKO_REQUIRES(this);

  // Lock held. Whether the connection is still up.
  bool alive() VESKO_REQUIRES(this);
  // Lock held. The library's text for the connection's last error.
  std::string lastError() VESKO_REQUIRES(this);

  // On the connection's thread, in a library callback, where the library
  // holds the lock: tells the analysis so.
  void lockHeld() const VESKO_ASSERT_CAPABILITY(this) {}

  // Any thread. Calls handler on the connection's thread, lock held, for
  // every server event that matches mask. Once unsubscribe(id) has returned,
  // handler is not called again.
  using EventHandler = std::function<void(pa_subscription_event_type_t event, uint32_t index)>;
  using SubscriptionId = uint64_t;
  SubscriptionId subscribe(pa_subscription_mask_t mask, EventHandler handler);
  void unsubscribe(SubscriptionId id);

  // Any thread. Calls handler on the connection's thread, lock held, each
  // time the server goes away (at once when it is away now).
  void onFailure(std::function<void()> handler);
  // Any thread. Calls handler on the connection's thread, lock held, each
  // time the connection is back after the server went away.
  void onReconnect(std::function<void()> handler);

 private:
  Connection() = default;
  static Connection* instance(bool watching);
  bool connect(const Api* api);
  bool startContext() VESKO_REQUIRES(this);
  void scheduleReconnect() VESKO_REQUIRES(this);
  void updateMask() VESKO_REQUIRES(this);
  static void onState(pa_context* c, void* self);
  static void onRetry(pa_mainloop_api* m, pa_time_event* e, const struct timeval*, void* self);
  static void onEvent(pa_context* c, pa_subscription_event_type_t t, uint32_t idx, void* self);

  const Api* api_ = nullptr;
  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ VESKO_GUARDED_BY(this) = nullptr;

  struct Subscriber {
    pa_subscription_mask_t mask;
    EventHandler handler;
  };
  std::map<SubscriptionId, Subscriber> subscribers_ VESKO_GUARDED_BY(this);
  SubscriptionId nextId_ VESKO_GUARDED_BY(this) = 1;
  uint32_t activeMask_ VESKO_GUARDED_BY(this) = 0;
  std::vector<std::function<void()>> failureHandlers_ VESKO_GUARDED_BY(this);
  std::vector<std::function<void()>> reconnectHandlers_ VESKO_GUARDED_BY(this);
  bool failed_ VESKO_GUARDED_BY(this) = false;
  // The first connection made it: losses are retried.
  bool everReady_ VESKO_GUARDED_BY(this) = false;
  // Retried even before a server ever answered.
  bool watching_ VESKO_GUARDED_BY(this) = false;
  pa_time_event* retry_ VESKO_GUARDED_BY(this) = nullptr;
};

}  // namespace vesko::pulse
