/*
 * Keeps one D-Bus connection per address for the process, on top of GDBus. A detached thread runs
 * a private GMainContext; asynchronous calls, subscriptions, name watches and exports start there,
 * so their handlers run there too. The functions that hand out connections end in get(), which
 * joins or starts the address's single attempt and waits for Connector::done() to report. Calls
 * that wait for that thread's work must come from other threads, or they would hold up what they
 * wait for. Variant and Responder own the GLib references that pass through.
 */
#include "platform/dbus/connection.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <utility>

#include "platform/dbus/address.h"
#include "platform/dbus/gio_api.h"

namespace vesko::dbus {
namespace {

// Does not check for null, so it may be used only where GIO is known to be loaded, as it is once
// Layer::get() has returned a layer.
const gio::Api& g() {
  return *gio::api();
}

// The layer's thread: a private GMainContext that every asynchronous GDBus
// operation of the layer is started from, so their callbacks run there.
class Layer {
 public:
  // The initializer runs once, so a missing library is remembered too: later calls return null
  // without another try.
  static Layer* get() {
    static Layer* layer = []() -> Layer* {
      if (!gio::api())
        return nullptr;
      return new Layer();  // lives for the process, like its thread
    }();
    return layer;
  }

  // Needs no lock, because the constructor returns only after the thread has stored its id.
  bool here() const { return std::this_thread::get_id() == thread_; }

  // Runs task on the layer's thread: at once when called there.
  void run(std::function<void()> task) {
    // GLib carries a plain pointer, so the task moves to the heap, and the destroy function
    // deletes it after it has run.
    auto* t = new std::function<void()>(std::move(task));
    g().g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        t, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // Runs task there and returns once it has run. The layer's thread never
  // blocks, so this waits only for the handlers already due.
  void runAndWait(const std::function<void()>& task) {
    // Posting from the layer's own thread and then waiting would block the one thread that could
    // run the task.
    if (here()) {
      task();
      return;
    }
    struct Done {
      Mutex m;
      std::condition_variable cv;
      bool done VESKO_GUARDED_BY(m) = false;
    };
    // Shared, since the layer's thread may still be releasing the mutex when the waiter has seen
    // done and returned. The task itself can be captured by reference, as the caller stays until
    // it has run.
    auto done = std::make_shared<Done>();
    run([&task, done] {
      task();
      MutexLock hold(done->m);
      done->done = true;
      done->cv.notify_all();
    });
    MutexLock hold(done->m);
    hold.wait(done->cv, [&]() VESKO_REQUIRES(done->m) { return done->done; });
  }

 private:
  Layer() : context_(g().g_main_context_new()) {
    struct Start {
      Mutex m;
      std::condition_variable cv;
      bool started VESKO_GUARDED_BY(m) = false;
    } start;
    std::thread([this, &start] {
      // GDBus delivers a callback to the context that is the thread's default when the operation
      // starts. Without this the callbacks would go to the global default context, not to this
      // loop.
      g().g_main_context_push_thread_default(context_);
      GMainLoop* loop = g().g_main_loop_new(context_, FALSE);
      {
        MutexLock hold(start.m);
        thread_ = std::this_thread::get_id();
        start.started = true;
        start.cv.notify_all();
      }
      g().g_main_loop_run(loop);
    }).detach();
    MutexLock hold(start.m);
    hold.wait(start.cv, [&]() VESKO_REQUIRES(start.m) { return start.started; });
  }

  GMainContext* const context_;
  std::thread::id thread_;
};

// Milliseconds left, from 0 for a deadline that has passed up to one day (86,400,000), which fits
// an int. Fractions are cut: 0.9 ms left gives 0, which the callers treat as no time.
int msUntil(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return int(std::clamp<int64_t>(left.count(), 0, 24 * 3600 * 1000));
}

// A null error is accepted, so callers that do not care for the reason need no check of their own.
void fill(Error* error, Status status, std::string message, std::string name = {}) {
  if (!error)
    return;
  error->status = status;
  error->name = std::move(name);
  error->message = std::move(message);
}

// Consumes err.
void fill(Error* error, GError* err) {
  if (!err) {
    fill(error, Status::kFailed, "failed without a reason");
    return;
  }
  Status status = Status::kFailed;
  std::string name;
  // An error sent by the other side carries its D-Bus name. The name is kept apart, and stripping
  // takes the "GDBus.Error:<name>: " prefix off the message, leaving the sender's text.
  if (gchar* remote = g().g_dbus_error_get_remote_error(err)) {
    status = Status::kRemoteError;
    name = remote;
    g().g_free(remote);
    (void)g().g_dbus_error_strip_remote_error(err);
  } else if (err->domain == g().g_io_error_quark()) {
    if (err->code == G_IO_ERROR_TIMED_OUT)
      status = Status::kTimedOut;
    else if (err->code == G_IO_ERROR_CLOSED)
      status = Status::kClosed;
  }
  // The message is copied before the GError that owns it is freed; the caller's pointer is dead
  // after this.
  fill(error, status, err->message ? err->message : "", std::move(name));
  g().g_error_free(err);
}

// GDBus refuses a malformed name or path without ever answering an
// asynchronous call (and a synchronous one with a warning only).
bool addressable(const Method& m, Error* error) {
  // Destination and interface may be empty, meaning left out; path and member are required.
  bool ok = (m.dest.empty() || g().g_dbus_is_name(m.dest.c_str())) &&
            g().g_variant_is_object_path(m.path.c_str()) &&
            (m.iface.empty() || g().g_dbus_is_interface_name(m.iface.c_str())) &&
            g().g_dbus_is_member_name(m.member.c_str());
  if (!ok)
    fill(error, Status::kFailed,
         "malformed call " + m.dest + " " + m.path + " " + m.iface + "." + m.member);
  return ok;
}

// GDBus takes null for an argument left out, where an empty string would count as a name.
const char* orNull(const std::string& s) {
  return s.empty() ? nullptr : s.c_str();
}

// Connections by address: one attempt at a time, kept once it is made.
enum class State { kNone, kConnecting, kUp, kFailed };
// An entry goes from kNone or kFailed to kConnecting, and then to kUp or kFailed; a connection
// that closes puts it back to kNone. The connection pointer is set only in kUp.
struct Entry {
  State state = State::kNone;
  Connection* connection = nullptr;
  std::string error;      // why the last attempt failed
  bool givenUp = false;   // a caller's deadline passed during this attempt
};

Mutex entriesLock;
std::condition_variable entriesChanged;
// References into a std::map survive insertions and no entry is erased, which lets get() hold on
// to its Entry while its wait releases the lock.
std::map<std::string, Entry>& entries() VESKO_REQUIRES(entriesLock) {
  static auto* m = new std::map<std::string, Entry>();
  return *m;
}

}  // namespace

// Connection's construction is private; the connecting code below is its
// friend in all but name.
struct Connector {
  // The key of GLib's shared session connection among the addresses.
  static constexpr const char* kGLibShared = "glib:session";

  // Expects the entry to be in neither kConnecting nor kUp. The task takes no lock and only starts
  // the operation, so it may run at once under entriesLock when the caller is on the layer's
  // thread; done() comes later, from the loop.
  static void start(Layer& layer, const std::string& key) VESKO_REQUIRES(entriesLock) {
    Entry& e = entries()[key];
    e.state = State::kConnecting;
    // A timeout in an earlier attempt must not make callers give up on this one.
    e.givenUp = false;
    layer.run([key] {
      // Authentication and the bus's Hello are part of the attempt.
      if (key == kGLibShared)
        g().g_bus_get(G_BUS_TYPE_SESSION, nullptr, &Connector::done, new std::string(key));
      else
        g().g_dbus_connection_new_for_address(
            key.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &Connector::done, new std::string(key));
    });
  }

  // Ends an attempt on the layer's thread: takes back the key allocated in start(), records the
  // outcome in the entry and wakes the waiters.
  static void done(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::string> address(static_cast<std::string*>(data));
    GError* err = nullptr;
    GDBusConnection* c = *address == kGLibShared
                             ? g().g_bus_get_finish(result, &err)
                             : g().g_dbus_connection_new_for_address_finish(result, &err);
    Connection* made = nullptr;
    if (c) {
      // GLib's shared connection ends the process by default when the bus goes away.
      g().g_dbus_connection_set_exit_on_close(c, FALSE);
      made = Connection::make(c);
    }
    MutexLock hold(entriesLock);
    Entry& e = entries()[*address];
    // The connection may have closed before its entry pointed to it, when onClosedSignal() had no
    // entry to reset. Failing here keeps a dead connection from being handed out, and the next
    // caller tries again.
    if (made && made->closed()) {
      e.state = State::kFailed;
      e.error = "closed at once";
    } else if (made) {
      e.state = State::kUp;
      e.connection = made;
    } else {
      e.state = State::kFailed;
      e.error = err && err->message ? err->message : "cannot connect";
    }
    if (err)
      g().g_error_free(err);
    // One condition variable serves all addresses, so everyone is woken and rechecks the state of
    // its own entry.
    entriesChanged.notify_all();
  }
};

static std::string nameOf(const std::string& key) {
  return key == Connector::kGLibShared ? "the session bus" : "the bus at " + key;
}

Connection* Connection::make(GDBusConnection* c) {
  auto* made = new Connection(c);  // kept for the process, like the GDBus object
  // Connected before the check below: a close after this point reaches the handler, and one before
  // it is found by the check.
  g().g_signal_connect_data(c, "closed", G_CALLBACK(&Connection::onClosedSignal), made, nullptr,
                            GConnectFlags(0));
  // GLib's shared connection may be older than this, and closed already.
  if (g().g_dbus_connection_is_closed(c)) {
    MutexLock hold(made->m_);
    made->closed_ = true;
  }
  return made;
}

void Connection::onClosedSignal(GDBusConnection*, gboolean, GError*, gpointer self) {
  auto* conn = static_cast<Connection*>(self);
  {
    // Released before m_ is taken. done() takes m_ inside entriesLock, so entriesLock must not be
    // requested while m_ is held, or the two could deadlock.
    MutexLock hold(entriesLock);
    for (auto& [address, e] : entries()) {
      if (e.connection == conn) {
        e.state = State::kNone;  // the next caller connects again
        e.connection = nullptr;
      }
    }
  }
  std::vector<std::function<void()>> handlers;
  {
    MutexLock hold(conn->m_);
    conn->closed_ = true;
    // Emptying the list in the same locked step that sets closed_ makes each handler run once.
    // They run without m_, so they may call back into this object.
    handlers.swap(conn->closedHandlers_);
  }
  for (auto& h : handlers)
    h();
}

Connection* Connection::session(Deadline deadline, Error* error) {
  std::string address = sessionAddressFromEnvironment();
  if (address.empty()) {
    fill(error, Status::kNoBus,
         "no session bus (DBUS_SESSION_BUS_ADDRESS is unset and $XDG_RUNTIME_DIR/bus is no "
         "socket)");
    return nullptr;
  }
  return get(address, deadline, error);
}

Connection* Connection::sharedWithGLib(Deadline deadline, Error* error) {
  // GLib takes the variable as it is, and falls back on autolaunch when
  // none of its entries answers.
  const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // GLib reads the variable itself and cannot be given a filtered address, so one that filtering
  // changes is refused whole.
  if (env && *env && withoutAutolaunch(env) != env) {
    fill(error, Status::kNoBus, "the session bus address asks for autolaunch");
    return nullptr;
  }
  // Only tests whether there is a bus at all; the connection is kept under kGLibShared, apart from
  // the one session() makes for the same bus.
  if (sessionAddressFromEnvironment().empty()) {
    fill(error, Status::kNoBus,
         "no session bus (DBUS_SESSION_BUS_ADDRESS is unset and $XDG_RUNTIME_DIR/bus is no "
         "socket)");
    return nullptr;
  }
  return get(Connector::kGLibShared, deadline, error);
}

Connection* Connection::system(Deadline deadline, Error* error) {
  return get(systemAddressFromEnvironment(), deadline, error);
}

Connection* Connection::atAddress(const std::string& address, Deadline deadline, Error* error) {
  // The filtered text is the key, so "autolaunch:;unix:path=/a" and "unix:path=/a" share one
  // connection.
  std::string usable = withoutAutolaunch(address);
  if (usable.empty()) {
    fill(error, Status::kNoBus, "no bus address");
    return nullptr;
  }
  return get(usable, deadline, error);
}

// Starts an attempt without waiting or reporting. One that is under way or up is left alone, and a
// later get() joins it.
void Connection::connectSoon(bool system) {
  std::string address = system ? systemAddressFromEnvironment() : sessionAddressFromEnvironment();
  Layer* layer = Layer::get();
  if (address.empty() || !layer)
    return;
  MutexLock hold(entriesLock);
  State s = entries()[address].state;
  if (s == State::kNone || s == State::kFailed)
    Connector::start(*layer, address);
}

Connection* Connection::get(const std::string& address, Deadline deadline, Error* error) {
  Layer* layer = Layer::get();
  if (!layer) {
    fill(error, Status::kNoLibrary, "GIO (libgio-2.0.so.0) is missing");
    return nullptr;
  }
  // done() runs on the layer's thread, so waiting there would hold up the very answer awaited.
  assert(!layer->here());
  MutexLock hold(entriesLock);
  Entry& e = entries()[address];
  // One caller has already waited in vain for this attempt. Others fail at once instead of each
  // spending its own deadline, until the attempt ends.
  if (e.state == State::kConnecting && e.givenUp) {
    fill(error, Status::kTimedOut, nameOf(address) + " did not answer in time");
    return nullptr;
  }
  if (e.state == State::kNone || e.state == State::kFailed)
    Connector::start(*layer, address);
  auto left = deadline - std::chrono::steady_clock::now();
  // A deadline in the past becomes a wait of zero, which still tests the state, so a connection
  // already up is returned even with no time left.
  hold.waitFor(entriesChanged, std::max(left, decltype(left)::zero()),
               [&]() VESKO_REQUIRES(entriesLock) { return e.state != State::kConnecting; });
  switch (e.state) {
    case State::kUp:
      return e.connection;
    case State::kFailed:
      fill(error, Status::kNoBus, "cannot connect to " + nameOf(address) + ": " + e.error);
      return nullptr;
    default:
      // Only the waiting ends here, the attempt goes on: if done() succeeds later, the next get()
      // finds kUp and returns at once.
      e.givenUp = true;
      fill(error, Status::kTimedOut, nameOf(address) + " did not answer in time");
      return nullptr;
  }
}

bool Connection::onLayerThread() {
  Layer* layer = Layer::get();
  return layer && layer->here();
}

std::string Connection::uniqueName() const {
  const char* name = g().g_dbus_connection_get_unique_name(c_);
  return name ? name : "";
}

bool Connection::closed() const {
  MutexLock hold(m_);
  return closed_;
}

// Blocks until the reply or the deadline. A failure gives an empty Variant with error filled in;
// on success error is left as it was.
Variant Connection::call(const Method& m,
                         GVariant* params,
                         Deadline deadline,
                         Error* error,
                         GDBusCallFlags flags) {
  assert(!onLayerThread());
  // Taken over before any check, so the arguments are released on the early returns as well.
  Variant owned = Variant::sink(params);
  if (!addressable(m, error))
    return {};
  int ms = msUntil(deadline);
  if (ms <= 0) {
    fill(error, Status::kTimedOut, m.iface + "." + m.member + " not sent: no time left");
    return {};
  }
  GError* err = nullptr;
  GVariant* r = g().g_dbus_connection_call_sync(c_, orNull(m.dest), m.path.c_str(),
                                                orNull(m.iface), m.member.c_str(), owned.get(),
                                                nullptr, flags, ms, nullptr, &err);
  if (!r) {
    fill(error, err);
    return {};
  }
  return Variant::adopt(r);
}

// Calls the handler once, on the layer's thread, whether the call is refused, has no time left or
// is answered. From that thread itself, the first two happen before this function returns.
void Connection::callAsync(const Method& m,
                           GVariant* params,
                           Deadline deadline,
                           ReplyHandler handler,
                           GDBusCallFlags flags) {
  // The task becomes a std::function, which must be copyable, so the arguments travel in a shared
  // pointer.
  auto owned = std::make_shared<Variant>(Variant::sink(params));
  Layer::get()->run([this, m, owned, deadline, flags, handler = std::move(handler)]() mutable {
    Error error;
    if (!addressable(m, &error)) {
      handler(Variant(), error);
      return;
    }
    // Measured when the task runs, so time spent queued for the layer's thread counts against the
    // deadline.
    int ms = msUntil(deadline);
    if (ms <= 0) {
      fill(&error, Status::kTimedOut, m.iface + "." + m.member + " not sent: no time left");
      handler(Variant(), error);
      return;
    }
    g().g_dbus_connection_call(
        c_, orNull(m.dest), m.path.c_str(), orNull(m.iface), m.member.c_str(), owned->get(),
        nullptr, flags, ms, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Takes back the handler allocated for this call and deletes it once it has run.
          std::unique_ptr<ReplyHandler> h(static_cast<ReplyHandler*>(data));
          GError* err = nullptr;
          GVariant* r = g().g_dbus_connection_call_finish(
              reinterpret_cast<GDBusConnection*>(source), result, &err);
          Error e;
          if (!r)
            fill(&e, err);
          (*h)(Variant::adopt(r), e);
        },
        new ReplyHandler(std::move(handler)));
  });
}

// Queues a call that wants no reply. True means GDBus accepted the message, not that it was
// written or handled; flush() waits for the writing.
bool Connection::send(const Method& m, GVariant* params, Error* error, GDBusCallFlags flags) {
  Variant owned = Variant::sink(params);
  if (!addressable(m, error))
    return false;
  GDBusMessage* msg = g().g_dbus_message_new_method_call(orNull(m.dest), m.path.c_str(),
                                                         orNull(m.iface), m.member.c_str());
  if (!msg) {
    fill(error, Status::kFailed, "cannot build " + m.iface + "." + m.member);
    return false;
  }
  if (owned)
    g().g_dbus_message_set_body(msg, owned.get());
  // Call flags and message flags are different sets. Of the caller's flags only the one against
  // starting services is carried over.
  int f = G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED;
  if (flags & G_DBUS_CALL_FLAGS_NO_AUTO_START)
    f |= G_DBUS_MESSAGE_FLAGS_NO_AUTO_START;
  g().g_dbus_message_set_flags(msg, GDBusMessageFlags(f));
  GError* err = nullptr;
  bool ok = g().g_dbus_connection_send_message(c_, msg, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                               &err);
  // Drops only the reference from building the message; GDBus holds its own while the message is
  // queued.
  g().g_object_unref(msg);
  if (!ok)
    fill(error, err);
  return ok;
}

bool Connection::flush(Deadline deadline, Error* error) {
  assert(!onLayerThread());
  struct Flush {
    Mutex m;
    std::condition_variable cv;
    bool done VESKO_GUARDED_BY(m) = false;
    GError* err VESKO_GUARDED_BY(m) = nullptr;
    bool ok VESKO_GUARDED_BY(m) = false;
  };
  // Shared because the callback may come after the deadline, when this function has returned. It
  // gets its own reference through a shared_ptr on the heap.
  auto state = std::make_shared<Flush>();
  Layer::get()->run([this, state] {
    g().g_dbus_connection_flush(
        c_, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Flush>> s(static_cast<std::shared_ptr<Flush>*>(data));
          GError* err = nullptr;
          bool ok = g().g_dbus_connection_flush_finish(reinterpret_cast<GDBusConnection*>(source),
                                                       result, &err);
          MutexLock hold((*s)->m);
          (*s)->ok = ok;
          (*s)->err = err;
          (*s)->done = true;
          (*s)->cv.notify_all();
        },
        new std::shared_ptr<Flush>(state));
  });
  MutexLock hold(state->m);
  if (!hold.waitUntil(state->cv, deadline,
                      [&]() VESKO_REQUIRES(state->m) { return state->done; })) {
    fill(error, Status::kTimedOut, "the bus did not take the message in time");
    return false;
  }
  if (!state->ok) {
    fill(error, state->err);
    // fill() has freed the error, so the pointer must not stay behind in the shared state.
    state->err = nullptr;
    return false;
  }
  return true;
}

// Hands out an id of its own, since one registration can stand for several GLib ids: an exported
// object has one per interface.
Connection::Id Connection::add(Registration r) {
  MutexLock hold(m_);
  Id id = nextId_++;
  registrations_[id] = std::move(r);
  return id;
}

void Connection::remove(Id id) {
  Registration r;
  {
    // Taking the registration out first makes a second removal do nothing. The lock is dropped
    // before the wait below, because a handler on the layer's thread may need m_ to finish.
    MutexLock hold(m_);
    auto it = registrations_.find(id);
    if (it == registrations_.end())
      return;
    r = std::move(it->second);
    registrations_.erase(it);
  }
  // On the layer's thread, where the handlers run: once this has returned,
  // none is running and none will.
  Layer::get()->runAndWait([&] {
    for (guint gid : r.ids) {
      switch (r.kind) {
        case Kind::kSignal:
          g().g_dbus_connection_signal_unsubscribe(c_, gid);
          break;
        case Kind::kWatch:
          g().g_bus_unwatch_name(gid);
          break;
        case Kind::kExport:
          (void)g().g_dbus_connection_unregister_object(c_, gid);
          break;
      }
    }
  });
}

// Empty match fields are passed as null and match anything. The handler lives on the heap until
// GLib drops the subscription, and may run before this returns the id.
Connection::Id Connection::subscribe(const SignalMatch& match, SignalHandler handler) {
  guint gid = 0;
  Layer::get()->runAndWait([&] {
    gid = g().g_dbus_connection_signal_subscribe(
        c_, orNull(match.sender), orNull(match.iface), orNull(match.member), orNull(match.path),
        orNull(match.arg0), G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
           const gchar* member, GVariant* params, gpointer data) {
          (*static_cast<SignalHandler*>(data))(Signal{sender, path, iface, member, params});
        },
        new SignalHandler(std::move(handler)),
        [](gpointer data) { delete static_cast<SignalHandler*>(data); });
  });
  return add({Kind::kSignal, {gid}});
}

void Connection::unsubscribe(Id id) {
  remove(id);
}

// One handler serves both directions: it gets the owner's unique name when the name appears and ""
// when it has no owner.
Connection::Id Connection::watchName(const std::string& name, OwnerHandler handler) {
  guint gid = 0;
  Layer::get()->runAndWait([&] {
    gid = g().g_bus_watch_name_on_connection(
        c_, name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
          (*static_cast<OwnerHandler*>(data))(owner ? owner : "");
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
          (*static_cast<OwnerHandler*>(data))("");
        },
        new OwnerHandler(std::move(handler)),
        [](gpointer data) { delete static_cast<OwnerHandler*>(data); });
  });
  return add({Kind::kWatch, {gid}});
}

void Connection::unwatchName(Id id) {
  remove(id);
}

// Exports all the interfaces in the XML under one id, or none of them, in which case it returns 0.
Connection::Id Connection::exportObject(const std::string& path,
                                        const std::string& introspectionXml,
                                        MethodHandler handler,
                                        Error* error) {
  if (!g().g_variant_is_object_path(path.c_str())) {
    fill(error, Status::kFailed, "malformed object path " + path);
    return 0;
  }
  GError* err = nullptr;
  GDBusNodeInfo* node = g().g_dbus_node_info_new_for_xml(introspectionXml.c_str(), &err);
  if (!node) {
    fill(error, err);
    return 0;
  }
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar* sender, const gchar* objectPath, const gchar* iface,
         const gchar* member, GVariant* params, GDBusMethodInvocation* invocation,
         gpointer data) {
        (*static_cast<MethodHandler*>(data))(MethodCall{sender, objectPath, iface, member, params},
                                             Responder(invocation));
      },
      nullptr, nullptr, {}};
  std::vector<guint> ids;
  bool ok = true;
  Layer::get()->runAndWait([&] {
    for (GDBusInterfaceInfo** i = node->interfaces; i && *i && ok; ++i) {
      // Each interface gets its own copy of the handler, because each registration deletes the one
      // it was given.
      guint gid = g().g_dbus_connection_register_object(
          c_, path.c_str(), *i, &vtable, new MethodHandler(handler),
          [](gpointer data) { delete static_cast<MethodHandler*>(data); }, &err);
      if (gid) {
        ids.push_back(gid);
      } else {
        ok = false;
        // Undoes the earlier ones: if the third of three interfaces is refused, the first two are
        // withdrawn again.
        for (guint done : ids)
          (void)g().g_dbus_connection_unregister_object(c_, done);
      }
    }
  });
  g().g_dbus_node_info_unref(node);
  if (!ok) {
    fill(error, err);
    return 0;
  }
  // XML without an interface parses well but registers nothing, so there would be nothing to call
  // or to remove.
  if (ids.empty()) {
    fill(error, Status::kFailed, "no interface to export at " + path);
    return 0;
  }
  return add({Kind::kExport, std::move(ids)});
}

void Connection::unexport(Id id) {
  remove(id);
}

void Connection::onClosed(std::function<void()> handler) {
  {
    // The test and the insertion share one lock with the swap in onClosedSignal(), so a handler is
    // either in the list when it is swapped out or sees closed_ and is run from here.
    MutexLock hold(m_);
    if (!closed_) {
      closedHandlers_.push_back(std::move(handler));
      return;
    }
  }
  Layer::get()->run(std::move(handler));
}

// One result slot per call, in the order of add(), and the number still unanswered.
struct Calls::State {
  Mutex m;
  std::condition_variable cv;
  std::vector<std::pair<Variant, Error>> results VESKO_GUARDED_BY(m);
  size_t pending VESKO_GUARDED_BY(m) = 0;
};

Calls::Calls() : state_(std::make_shared<State>()) {}

// Replies still out land in the shared state, which outlives this.
Calls::~Calls() = default;

size_t Calls::add(Connection& c,
                  const Method& m,
                  GVariant* params,
                  Deadline deadline,
                  GDBusCallFlags flags) {
  size_t index;
  {
    // The slot is reserved before the call starts, as the reply may arrive at once. The lock must
    // end here too: on the layer's thread a refused call runs the handler inside callAsync(), and
    // the handler locks the same mutex.
    MutexLock hold(state_->m);
    index = state_->results.size();
    state_->results.emplace_back();
    state_->pending++;
  }
  c.callAsync(
      m, params, deadline,
      [state = state_, index](Variant reply, const Error& error) {
        MutexLock hold(state->m);
        state->results[index] = {std::move(reply), error};
        if (--state->pending == 0)
          state->cv.notify_all();
      },
      flags);
  return index;
}

// Has no deadline of its own and relies on the one each call was given. Returns at once when
// nothing is pending.
void Calls::wait() {
  assert(!Connection::onLayerThread());
  MutexLock hold(state_->m);
  hold.wait(state_->cv, [&]() VESKO_REQUIRES(state_->m) { return state_->pending == 0; });
}

// Moves the reply out, so each can be taken once, and only after wait() is it sure to be there.
// error is written only when there is no reply.
Variant Calls::take(size_t i, Error* error) {
  MutexLock hold(state_->m);
  if (i >= state_->results.size()) {
    fill(error, Status::kFailed, "no such call");
    return {};
  }
  auto& [reply, e] = state_->results[i];
  if (!reply && error)
    *error = e;
  return std::move(reply);
}

// Takes over a reference the caller already owns, such as a call's result, without adding one.
// Null makes an empty Variant.
Variant Variant::adopt(GVariant* v) {
  Variant out;
  out.v_ = v;
  return out;
}

// For values just built, whose reference is still floating: sinking makes it ours. A value that is
// not floating gains a reference instead, and the caller keeps its own.
Variant Variant::sink(GVariant* v) {
  Variant out;
  out.v_ = v ? g().g_variant_ref_sink(v) : nullptr;
  return out;
}

Variant& Variant::operator=(Variant&& o) noexcept {
  // Moving onto itself would otherwise drop the reference and then keep the pointer.
  if (this != &o) {
    if (v_)
      g().g_variant_unref(v_);
    v_ = o.v_;
    o.v_ = nullptr;
  }
  return *this;
}

Variant::~Variant() {
  if (v_)
    g().g_variant_unref(v_);
}

// The caller takes over the reference and has to drop it.
GVariant* Variant::release() {
  GVariant* v = v_;
  v_ = nullptr;
  return v;
}

// Takes a type string such as "(s)", which is what a GVariantType points to. An empty Variant is
// of no type.
bool Variant::is(const char* type) const {
  return v_ && g().g_variant_is_of_type(v_, reinterpret_cast<const GVariantType*>(type));
}

Responder& Responder::operator=(Responder&& o) noexcept {
  if (this != &o) {
    // An invocation about to be replaced is answered with an error first, so its caller does not
    // wait until its timeout.
    if (invocation_)
      fail("org.freedesktop.DBus.Error.Failed", "not answered");
    invocation_ = std::exchange(o.invocation_, nullptr);
  }
  return *this;
}

Responder::~Responder() {
  if (invocation_)
    fail("org.freedesktop.DBus.Error.Failed", "not answered");
}

void Responder::reply(GVariant* tuple) {
  if (!invocation_) {
    // Already answered, so the tuple is not sent. Sinking and then dropping it frees a value that
    // nobody else holds.
    if (tuple)
      g().g_variant_unref(g().g_variant_ref_sink(tuple));
    return;
  }
  // Takes the invocation's reference; the tuple is ours to drop.
  GVariant* owned = tuple ? g().g_variant_ref_sink(tuple) : nullptr;
  // The pointer is cleared as it is handed over, so the destructor does not answer a second time.
  // A null tuple sends an empty reply.
  g().g_dbus_method_invocation_return_value(std::exchange(invocation_, nullptr), owned);
  if (owned)
    g().g_variant_unref(owned);
}

// Does nothing once the call has been answered, so the first answer stands.
void Responder::fail(const std::string& name, const std::string& message) {
  if (!invocation_)
    return;
  g().g_dbus_method_invocation_return_dbus_error(std::exchange(invocation_, nullptr),
                                                 name.c_str(), message.c_str());
}

const char* describe(Status s) {
  switch (s) {
    case Status::kOk:
      return "ok";
    case Status::kNoLibrary:
      return "no D-Bus library";
    case Status::kNoBus:
      return "no bus";
    case Status::kTimedOut:
      return "timed out";
    case Status::kRemoteError:
      return "error reply";
    case Status::kClosed:
      return "connection closed";
    case Status::kFailed:
      return "failed";
  }
  // Reached only by a value outside the enumerators; the switch has no default, which lets
  // compilers warn when a new one is not handled.
  return "failed";
}

}  // namespace vesko::dbus
