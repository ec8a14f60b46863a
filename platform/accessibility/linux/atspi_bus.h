// D-Bus calls to the desktop's accessibility bus (AT-SPI), through GDBus.
//
// Synchronous calls wait on GDBus's own worker thread; a Batch puts many
// calls in flight at once on a private GMainContext of the calling thread
// and waits for all of them, so a walk costs one round trip per level
// instead of one per element.
#pragma once

#include <cassert>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <queue>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/accessibility/accessibility.h"
#include "platform/dbus/gio_api.h"

namespace vesko::atspi {

// An object on the accessibility bus.
struct Ref {
  std::string bus;
  std::string path;
};

// One reply, owned. Empty when the call failed; error says how.
class Reply {
 public:
  Reply() = default;
  Reply(GVariant* v, platform::AXError error) : v_(v), error_(error) {}
  Reply(Reply&& o) noexcept : v_(o.v_), error_(o.error_), unknownMethod_(o.unknownMethod_) {
    o.v_ = nullptr;
  }
  Reply& operator=(Reply&& o) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  explicit operator bool() const { return v_ != nullptr; }
  GVariant* get() const { return v_; }
  platform::AXError error() const { return error_; }
  // The D-Bus error was "no such method" (or interface).
  bool unknownMethod() const { return unknownMethod_; }
  void setUnknownMethod() { unknownMethod_ = true; }

 private:
  GVariant* v_ = nullptr;
  platform::AXError error_ = platform::AXError::kFailure;
  bool unknownMethod_ = false;
};

class Connection {
 public:
  // The session bus (platform/dbus: never started), connected within
  // kConnectMs: nullptr when there is none or it does not answer in time.
  static Connection* session();
  // The accessibility bus that org.a11y.Bus names on the session bus,
  // connected within kConnectMs; startLauncher lets the session bus start
  // its launcher. nullptr when it cannot be reached.
  static constexpr int kConnectMs = 1000;
  // For the launcher's own calls (the address, the desktop's switch): a
  // running launcher answers at once, and a stopped one costs this once,
  // since its name then counts as frozen, inside the 2 s a read may take.
  static constexpr int kLauncherMs = 1500;
  static Connection* accessibility(bool startLauncher);

  // Blocks until the reply or timeoutMs. params is consumed.
  Reply call(const char* dest,
             const char* path,
             const char* iface,
             const char* method,
             GVariant* params,
             int timeoutMs,
             bool autoStart = false);
  // The same for a call that makes the target do much work at once (search
  // or copy a whole tree): its running out says the target is slow, not
  // that it has frozen.
  Reply bulkCall(const char* dest,
                 const char* path,
                 const char* iface,
                 const char* method,
                 GVariant* params,
                 int timeoutMs);

  GDBusConnection* raw() const { return c_; }

  // A peer that let a call of a second or more run out is taken as frozen:
  // later calls to it fail at once instead of each waiting as long.
  static constexpr int kFrozenAfterMs = 1000;
  bool frozen(const std::string& dest) const;
  void noteTimeout(const std::string& dest, int timeoutMs);

 private:
  explicit Connection(GDBusConnection* c) : c_(c) {}
  Reply send(const char* dest,
             const char* path,
             const char* iface,
             const char* method,
             GVariant* params,
             int timeoutMs,
             bool autoStart,
             bool timeoutFreezes);
  GDBusConnection* c_;
  std::set<std::string> frozen_;
};

// Calls in flight together, on the thread that made the batch alone (its
// replies arrive there, as that thread's default main context is a private
// one from construction to destruction; asserted).
// With a quiet limit, the calls still out are given up once no reply has
// come for that long: a target that stopped answering some objects does not
// hold back the answers for the others. Calls still out when the batch goes
// are given up. One timer keeps every call's timeout and the quiet limit
// (GDBus would add a timer per call, which each turn of the main context
// then visits). At most kMaxInFlight calls are out at a time, the rest wait
// their turn in order: replies come back in the order asked, and a batch
// given up leaves few calls to cancel.
class Batch {
 public:
  explicit Batch(Connection& c, int quietLimitMs = 0);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  static constexpr size_t kMaxInFlight = 512;

  // Sends the call, or queues it behind the calls out; returns its index.
  // iface and method are string literals; params is consumed.
  size_t add(const std::string& dest,
             const std::string& path,
             const char* iface,
             const char* method,
             GVariant* params,
             int timeoutMs);
  // Waits for every reply sent so far (each call ends by its timeout).
  void wait();
  // Waits until one more call has ended, in any order; the index of one that
  // ended and was not handed out before, or SIZE_MAX when none is left.
  size_t next();
  Reply take(size_t index);
  size_t size() const { return slots_.size(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Slot {
    Batch* batch;
    Reply reply;
    std::string dest;
    int timeoutMs;
    size_t index;
    Clock::time_point deadline;
    std::string path;
    const char* iface;
    const char* method;
    GVariant* params;  // owned until sent
    bool sent = false;
    bool ended = false;
  };
  static void onReply(GObject* source, GAsyncResult* result, gpointer data);
  static gboolean onTimer(gpointer data);
  void end(Slot* slot);
  void pump();  // sends queued calls while there is room
  void armTimer();
  void turn();  // one turn of the private main context
  void onOwnThread() const { assert(std::this_thread::get_id() == thread_); }

  const std::thread::id thread_ = std::this_thread::get_id();
  Connection& c_;
  const int quietLimitMs_;
  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* timer_ = nullptr;
  Clock::time_point timerAt_{};
  Clock::time_point lastReply_;
  bool quietPassed_ = false;
  std::vector<Slot*> slots_;
  // (deadline, index) of the calls sent, earliest on top; ended ones are
  // dropped as they come up.
  std::priority_queue<std::pair<Clock::time_point, size_t>,
                      std::vector<std::pair<Clock::time_point, size_t>>,
                      std::greater<>>
      deadlines_;
  std::deque<size_t> queued_;  // calls not sent yet, in order
  std::vector<size_t> ended_;  // in the order the calls ended
  size_t handedOut_ = 0;       // the first ended_ entries, by next()
  size_t pending_ = 0;         // calls sent that have not ended
  size_t inFlight_ = 0;        // calls whose GDBus callback has not run
};

// Reply helpers: nullptr / defaults when the reply has another shape.
GVariant* child(GVariant* v, size_t i);  // owned by the caller
std::string stringAt(GVariant* tuple, size_t i);
Ref refOf(GVariant* so);                 // a "(so)" value
std::vector<Ref> refsOf(GVariant* aso);  // an "a(so)" value
uint64_t statesOf(GVariant* au);         // an "au" value: two 32-bit words
bool isType(GVariant* v, const char* type);

}  // namespace vesko::atspi
