// The process's D-Bus connections through GDBus: one per bus, served by one
// thread of this layer's own that runs a private GMainContext. GIO is opened
// the first time a connection is asked for.
//
//   dbus::Error err;
//   auto deadline = dbus::after(std::chrono::seconds(1));
//   dbus::Connection* bus = dbus::Connection::session(deadline, &err);
//   if (!bus) return fail(err.message);      // no bus, or it did not answer in time
//   dbus::Variant owner = bus->call({"org.freedesktop.DBus", "/org/freedesktop/DBus",
//                                    "org.freedesktop.DBus", "GetNameOwner"},
//                                   g_variant_new("(s)", name), deadline, &err);
//
// Connecting, authenticating and the bus's Hello all run under the first
// caller's deadline: a bus that takes the socket and never answers (a stopped
// daemon) costs that deadline once; every later caller is told at once that
// it timed out, while the attempt goes on in the background and, should the
// bus wake up, its connection is handed out from then on. No bus is ever
// started (platform/dbus/address.h).
//
// Thread rules: handlers (replies of callAsync, signals, name watches,
// exported methods, closed handlers) run on the layer's thread, one at a
// time. They copy what they need, answer, or post to the main loop
// (platform::mainLoop().post); they never block on the bus, so the blocking
// calls below assert they are not on the layer's thread. Every other
// function is for any thread. Borrowed GVariant pointers handed to handlers
// are valid only during the handler.
//
// Errors: a status, with the text filled only on failure; outputs are left
// alone on failure.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/common/thread_safety.h"

namespace vesko::dbus {

using Deadline = std::chrono::steady_clock::time_point;
inline Deadline after(std::chrono::steady_clock::duration d) {
  return std::chrono::steady_clock::now() + d;
}

enum class Status {
  kOk,
  kNoLibrary,    // GIO is missing
  kNoBus,        // no address, nothing listens, or the bus refused us
  kTimedOut,     // the deadline passed: connecting, authenticating or waiting for the reply
  kRemoteError,  // the peer answered with an error; Error::name says which
  kClosed,       // the connection went away
  kFailed,       // anything else (a malformed name or path, a bad argument)
};

struct Error {
  Status status = Status::kOk;
  std::string name;     // the D-Bus error name, for kRemoteError
  std::string message;  // for people: what failed and why
};

// One owned reference to a GVariant; empty when a call failed.
class Variant {
 public:
  Variant() = default;
  // Takes over a full reference (a reply of GDBus).
  static Variant adopt(GVariant* v);
  // Takes a floating reference (g_variant_new) or adds a reference.
  static Variant sink(GVariant* v);
  Variant(Variant&& o) noexcept : v_(o.v_) { o.v_ = nullptr; }
  Variant& operator=(Variant&& o) noexcept;
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant();

  explicit operator bool() const { return v_ != nullptr; }
  GVariant* get() const { return v_; }
  // Hands the reference to the caller.
  GVariant* release();
  // Whether the value has exactly this type string ("(as)").
  bool is(const char* type) const;

 private:
  GVariant* v_ = nullptr;
};

// What a method call goes to.
struct Method {
  std::string dest;  // a bus name; empty on a peer-to-peer connection
  std::string path;
  std::string iface;
  std::string member;
};

// A signal as it arrived; borrowed for the handler's duration.
struct Signal {
  const char* sender;
  const char* path;
  const char* iface;
  const char* member;
  GVariant* params;  // a tuple
};

// Which signals a subscription receives; an empty field matches anything.
struct SignalMatch {
  std::string sender;  // a well-known name follows its owner
  std::string path;
  std::string iface;
  std::string member;
  std::string arg0;
};

// A call of an exported method; borrowed for the handler's duration.
struct MethodCall {
  const char* sender;
  const char* path;
  const char* iface;
  const char* member;
  GVariant* params;  // a tuple of the declared in-arguments
};

// The one answer to an exported method's call. Move-only; any thread; the
// first answer counts. Dropped without an answer, it answers
// org.freedesktop.DBus.Error.Failed, so no caller waits for its timeout.
class Responder {
 public:
  Responder() = default;
  explicit Responder(GDBusMethodInvocation* invocation) : invocation_(invocation) {}
  Responder(Responder&& o) noexcept : invocation_(o.invocation_) { o.invocation_ = nullptr; }
  Responder& operator=(Responder&& o) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // A tuple of the declared out-arguments, floating or not; nullptr for
  // none. Consumed.
  void reply(GVariant* tuple = nullptr);
  void fail(const std::string& name, const std::string& message);

 private:
  GDBusMethodInvocation* invocation_ = nullptr;
};

class Connection {
 public:
  using Id = uint64_t;  // never 0
  using ReplyHandler = std::function<void(Variant reply, const Error& error)>;
  using SignalHandler = std::function<void(const Signal&)>;
  using OwnerHandler = std::function<void(const std::string& owner)>;
  using MethodHandler = std::function<void(const MethodCall&, Responder)>;

  // Not on the layer's thread. The session bus (DBUS_SESSION_BUS_ADDRESS,
  // else $XDG_RUNTIME_DIR/bus), the system bus (DBUS_SYSTEM_BUS_ADDRESS,
  // else /run/dbus/system_bus_socket), or a bus at an address (the
  // accessibility bus), connected and registered by deadline. The same
  // connection for the same address, for the life of the process. nullptr
  // with *error filled when there is none.
  static Connection* session(Deadline deadline, Error* error);
  static Connection* system(Deadline deadline, Error* error);
  static Connection* atAddress(const std::string& address, Deadline deadline, Error* error);
  // Not on the layer's thread. GLib's own shared connection to the session
  // bus (g_bus_get), which libraries that find the bus themselves (libecal,
  // libsecret) use, made here under the deadline and only when the session
  // bus has an address, so GLib's lookup never autolaunches a bus. Those
  // libraries then get this connection at once. nullptr with *error filled.
  static Connection* sharedWithGLib(Deadline deadline, Error* error);
  // Any thread. Starts connecting to the bus without waiting, so that
  // several buses connect at once; a later session()/system() waits for it.
  static void connectSoon(bool system);

  // The underlying connection, for GDBus calls made directly (synchronous
  // ones from any thread; asynchronous ones complete on the calling thread's
  // default main context). It stays valid for the life of the process.
  GDBusConnection* raw() const { return c_; }
  // This connection's unique name on the bus (":1.42").
  std::string uniqueName() const;
  // Whether the bus has gone away; the next session()/system()/atAddress()
  // then connects again. What was subscribed, watched or exported on the old
  // connection ends with it.
  bool closed() const;

  // Not on the layer's thread. Blocks until the reply or the deadline; an
  // empty Variant with *error filled on failure. params: a tuple or nullptr,
  // consumed when floating. flags: G_DBUS_CALL_FLAGS_NO_AUTO_START to leave a
  // stopped service stopped.
  Variant call(const Method& m,
               GVariant* params,
               Deadline deadline,
               Error* error,
               GDBusCallFlags flags = G_DBUS_CALL_FLAGS_NONE);
  // Any thread. Sends the call at once; handler runs on the layer's thread
  // with the reply or the error, exactly once.
  void callAsync(const Method& m,
                 GVariant* params,
                 Deadline deadline,
                 ReplyHandler handler,
                 GDBusCallFlags flags = G_DBUS_CALL_FLAGS_NONE);
  // Any thread. Sends a call that expects no reply (nothing waits on a peer
  // that never answers); false with *error filled when it cannot be sent.
  bool send(const Method& m,
            GVariant* params,
            Error* error,
            GDBusCallFlags flags = G_DBUS_CALL_FLAGS_NONE);

  // Not on the layer's thread. Waits until everything sent so far has been
  // written to the bus, or the deadline (a process about to exit after
  // send()); false with *error filled when it has not.
  bool flush(Deadline deadline, Error* error);

  // Any thread. handler runs on the layer's thread for each matching
  // signal from now on. Once unsubscribe(id) has returned, it is not called
  // again (called from a handler, the same holds from then on).
  Id subscribe(const SignalMatch& match, SignalHandler handler);
  void unsubscribe(Id id);

  // Any thread. handler runs on the layer's thread with the name's owner
  // (its unique name) once it is known, and each time it changes; "" when
  // the name has no owner. A stopped service is not started. Once
  // unwatchName(id) has returned, handler is not called again.
  Id watchName(const std::string& name, OwnerHandler handler);
  void unwatchName(Id id);

  // Any thread. Exports the interfaces of introspectionXml (one <node> with
  // its <interface>s) at path: GDBus checks each call's arguments against
  // them and answers Introspect; handler runs on the layer's thread for every
  // call and answers through its Responder, at once or later from any
  // thread. 0 with *error filled when the XML or the path is refused. Once
  // unexport(id) has returned, handler is not called again.
  Id exportObject(const std::string& path,
                  const std::string& introspectionXml,
                  MethodHandler handler,
                  Error* error);
  void unexport(Id id);

  // Any thread. handler runs on the layer's thread once when the
  // connection closes (at once, there, when it has closed already).
  void onClosed(std::function<void()> handler);

  // Whether the caller runs on the layer's thread.
  static bool onLayerThread();

 private:
  enum class Kind { kSignal, kWatch, kExport };
  struct Registration {
    Kind kind;
    std::vector<guint> ids;  // GDBus's own: one per exported interface
  };
  friend struct Connector;
  explicit Connection(GDBusConnection* c) : c_(c) {}
  static Connection* make(GDBusConnection* c);
  static Connection* get(const std::string& address, Deadline deadline, Error* error);
  static void onClosedSignal(GDBusConnection*, gboolean, GError*, gpointer self);
  Id add(Registration r) VESKO_EXCLUDES(m_);
  void remove(Id id) VESKO_EXCLUDES(m_);

  GDBusConnection* const c_;
  mutable Mutex m_;
  std::map<Id, Registration> registrations_ VESKO_GUARDED_BY(m_);
  Id nextId_ VESKO_GUARDED_BY(m_) = 1;
  std::vector<std::function<void()>> closedHandlers_ VESKO_GUARDED_BY(m_);
  bool closed_ VESKO_GUARDED_BY(m_) = false;
};

// Calls in flight together: each is sent at once by add(), and wait() waits
// for all of them, one round trip for the lot. Not on the layer's thread.
// Every call ends by its own deadline, so wait() ends by the latest.
class Calls {
 public:
  Calls();
  ~Calls();
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  // params consumed as in Connection::call; returns the call's index.
  size_t add(Connection& c,
             const Method& m,
             GVariant* params,
             Deadline deadline,
             GDBusCallFlags flags = G_DBUS_CALL_FLAGS_NONE);
  void wait();
  // After wait(): call i's reply, or an empty Variant with *error filled.
  Variant take(size_t i, Error* error = nullptr);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Text for a status, for diagnostics ("timed out").
const char* describe(Status s);

}  // namespace vesko::dbus
