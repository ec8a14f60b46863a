/*
 * Makes blocking and batched D-Bus calls and turns each outcome, value or error, into a Reply that
 * owns its GVariant. A blocking call checks the address and the connection's set of frozen peers,
 * then waits for GDBus. A Batch makes the same checks, sends through pump, and takes answers in
 * onReply and expiries in onTimer, which run while its thread turns the private context. Both
 * kinds of call share the Connection's frozen set, so a timeout seen by one can refuse later calls
 * of the other.
 */
#include "platform/accessibility/linux/atspi_bus.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/dbus/connection.h"

namespace vesko::atspi {
namespace {

using platform::AXError;

const gio::Api& g() {
  return *gio::api();
}

// Takes over v and frees err. An error that matches none of the cases, such as a cancelled call,
// stays kFailure.
Reply replyOf(GVariant* v, GError* err) {
  if (v)
    return Reply(v, AXError::kSuccess);
  AXError code = AXError::kFailure;
  bool unknownMethod = false;
  if (err) {
    // Error codes repeat between GError domains, so the code means nothing until the domain
    // matches.
    if (err->domain == g().g_io_error_quark() && err->code == G_IO_ERROR_TIMED_OUT) {
      code = AXError::kCannotComplete;
    } else if (gchar* name = g().g_dbus_error_get_remote_error(err)) {
      if (!std::strcmp(name, "org.freedesktop.DBus.Error.UnknownMethod") ||
          !std::strcmp(name, "org.freedesktop.DBus.Error.UnknownInterface") ||
          !std::strcmp(name, "org.freedesktop.DBus.Error.UnknownProperty"))
        code = AXError::kAttributeUnsupported, unknownMethod = true;
      else if (!std::strcmp(name, "org.freedesktop.DBus.Error.UnknownObject") ||
               !std::strcmp(name, "org.freedesktop.DBus.Error.ServiceUnknown") ||
               !std::strcmp(name, "org.freedesktop.DBus.Error.NameHasNoOwner"))
        code = AXError::kInvalidElement;
      g().g_free(name);
    }
    g().g_error_free(err);
  }
  Reply r(nullptr, code);
  if (unknownMethod)
    r.setUnknownMethod();
  return r;
}

// GDBus refuses a malformed name or path without ever answering: an
// asynchronous call would leave its batch waiting for good. Targets hand out
// such references for objects they no longer have (an empty bus name).
bool addressable(const char* dest, const char* path) {
  return dest && path && g().g_dbus_is_name(dest) && g().g_variant_is_object_path(path);
}

// Keeps the promise that params is consumed when a call is refused before GDBus sees it: sinking
// and releasing frees a floating variant.
void drop(GVariant* params) {
  if (params)
    g().g_variant_unref(g().g_variant_ref_sink(params));
}

}  // namespace

// The source loses its value, so that its destructor does not release it a second time, but keeps
// its error code.
Reply& Reply::operator=(Reply&& o) noexcept {
  if (this != &o) {
    if (v_)
      g().g_variant_unref(v_);
    v_ = o.v_, error_ = o.error_, unknownMethod_ = o.unknownMethod_;
    o.v_ = nullptr;
  }
  return *this;
}

Reply::~Reply() {
  if (v_)
    g().g_variant_unref(v_);
}

Connection* Connection::session() {
  static Connection* c = nullptr;  // kept for the life of the process
  // A failure is not remembered here, so the next caller tries again.
  if (!c) {
    dbus::Error error;
    if (auto* bus = dbus::Connection::session(
            dbus::after(std::chrono::milliseconds(kConnectMs)), &error))
      c = new Connection(bus->raw());
  }
  return c;
}

Connection* Connection::accessibility(bool startLauncher) {
  static Connection* c = nullptr;
  if (c)
    return c;
  Connection* s = session();
  if (!s)
    return nullptr;
  Reply r = s->call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                    kLauncherMs, startLauncher);
  if (!r || !isType(r.get(), "(s)"))
    return nullptr;
  std::string address = stringAt(r.get(), 0);
  if (address.empty())
    return nullptr;
  // A bus that takes the socket and never answers costs this once: the
  // layer tells later callers at once.
  dbus::Error error;
  if (auto* bus = dbus::Connection::atAddress(
          address, dbus::after(std::chrono::milliseconds(kConnectMs)), &error))
    c = new Connection(bus->raw());
  return c;
}

Reply Connection::call(const char* dest,
                       const char* path,
                       const char* iface,
                       const char* method,
                       GVariant* params,
                       int timeoutMs,
                       bool autoStart) {
  return send(dest, path, iface, method, params, timeoutMs, autoStart, true);
}

Reply Connection::bulkCall(const char* dest,
                           const char* path,
                           const char* iface,
                           const char* method,
                           GVariant* params,
                           int timeoutMs) {
  // The last false keeps a timeout from marking the peer, but a peer already marked is still
  // refused.
  return send(dest, path, iface, method, params, timeoutMs, false, false);
}

Reply Connection::send(const char* dest,
                       const char* path,
                       const char* iface,
                       const char* method,
                       GVariant* params,
                       int timeoutMs,
                       bool autoStart,
                       bool timeoutFreezes) {
  // GDBus takes params only when the call is made, so both early returns have to release it.
  if (!addressable(dest, path)) {
    drop(params);
    return Reply(nullptr, AXError::kInvalidElement);
  }
  if (frozen(dest)) {
    drop(params);
    return Reply(nullptr, AXError::kCannotComplete);
  }
  GError* err = nullptr;
  GVariant* v = g().g_dbus_connection_call_sync(
      c_, dest, path, iface, method, params, nullptr,
      autoStart ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr,
      &err);
  Reply r = replyOf(v, err);
  if (r.error() == AXError::kCannotComplete && timeoutFreezes)
    noteTimeout(dest, timeoutMs);
  return r;
}

bool Connection::frozen(const std::string& dest) const {
  return frozen_.count(dest) > 0;
}

// With the limit at 1000, a call given 1500 ms marks the peer and one given 800 ms does not.
// Nothing removes a name, so the mark lasts as long as the Connection.
void Connection::noteTimeout(const std::string& dest, int timeoutMs) {
  if (timeoutMs >= kFrozenAfterMs)
    frozen_.insert(dest);
}

// GDBus delivers a callback to the context that was the thread's default when the call was made,
// so the push has to come before the first add. Pushes nest: batches on one thread must be
// destroyed in reverse order.
Batch::Batch(Connection& c, int quietLimitMs)
    : c_(c),
      quietLimitMs_(quietLimitMs),
      context_(g().g_main_context_new()),
      cancellable_(g().g_cancellable_new()),
      lastReply_(Clock::now()) {
  g().g_main_context_push_thread_default(context_);
}

// Emptying the queue first keeps pump from sending more during the drain. The drain must end
// before a slot is deleted, as GDBus holds a Slot pointer until the callback has run.
Batch::~Batch() {
  queued_.clear();
  g().g_cancellable_cancel(cancellable_);
  while (inFlight_ > 0)
    g().g_main_context_iteration(context_, TRUE);
  if (timer_) {
    g().g_source_destroy(timer_);
    g().g_source_unref(timer_);
  }
  g().g_main_context_pop_thread_default(context_);
  g().g_main_context_unref(context_);
  g().g_object_unref(cancellable_);
  for (Slot* s : slots_) {
    if (s->params)
      g().g_variant_unref(s->params);
    delete s;
  }
}

size_t Batch::add(const std::string& dest,
                  const std::string& path,
                  const char* iface,
                  const char* method,
                  GVariant* params,
                  int timeoutMs) {
  onOwnThread();
  const size_t index = slots_.size();
  // Slots are allocated singly because GDBus keeps their addresses while slots_ grows. The
  // deadline runs from here, not from sending: with a 500 ms timeout, 200 ms in the queue leave
  // 300 ms for the answer.
  auto* slot = new Slot{this,    Reply(nullptr, AXError::kCannotComplete),
                        dest,    timeoutMs,
                        index,   Clock::now() + std::chrono::milliseconds(timeoutMs),
                        path,    iface,
                        method,  nullptr};
  slots_.push_back(slot);
  // A call refused here or below never counts as pending, yet next still hands out its index.
  if (!addressable(dest.c_str(), path.c_str())) {
    slot->reply = Reply(nullptr, AXError::kInvalidElement);
    drop(params);
    end(slot);
    return index;
  }
  if (c_.frozen(dest)) {
    drop(params);
    end(slot);
    return index;
  }
  if (pending_ == 0)
    lastReply_ = Clock::now();  // the quiet limit counts from the first call out
  ++pending_;
  slot->params = params ? g().g_variant_ref_sink(params) : nullptr;
  deadlines_.emplace(slot->deadline, index);
  queued_.push_back(index);
  pump();
  // A timer set for a later time would overshoot this deadline. With no timer yet, turn arms one
  // before it blocks.
  if (timer_ && slot->deadline < timerAt_)
    armTimer();
  return index;
}

// Of 600 calls added together, 512 go out and 88 wait for callbacks to make room. A call that
// timed out keeps its place until its callback runs.
void Batch::pump() {
  while (inFlight_ < kMaxInFlight && !queued_.empty()) {
    Slot* slot = slots_[queued_.front()];
    queued_.pop_front();
    if (slot->ended)
      continue;  // its time ran out while it waited
    ++inFlight_;
    slot->sent = true;
    // G_MAXINT means no timeout to GDBus, which leaves expiry to onTimer.
    g().g_dbus_connection_call(c_.raw(), slot->dest.c_str(), slot->path.c_str(), slot->iface,
                               slot->method, slot->params, nullptr,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, G_MAXINT, cancellable_,
                               &Batch::onReply, slot);
    if (slot->params)
      g().g_variant_unref(slot->params);
    // GDBus has its own reference by now; the null keeps the destructor from releasing ours again.
    slot->params = nullptr;
  }
}

void Batch::end(Slot* slot) {
  slot->ended = true;
  ended_.push_back(slot->index);
}

// Also runs for late and cancelled calls, so the result is collected and the place given back
// before the slot is looked at.
void Batch::onReply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* slot = static_cast<Slot*>(data);
  Batch* b = slot->batch;
  b->onOwnThread();
  GError* err = nullptr;
  GVariant* v =
      g().g_dbus_connection_call_finish(reinterpret_cast<GDBusConnection*>(source), result, &err);
  --b->inFlight_;
  Reply r = replyOf(v, err);
  if (!b->quietPassed_)
    b->pump();
  // Such a call has already left pending_, and its late answer does not restart the quiet limit.
  if (slot->ended)
    return;  // its time ran out before
  slot->reply = std::move(r);
  // Cancellation reaches here as kFailure, so it is recoded as a timeout; a value that still got
  // through is kept.
  if (!slot->reply && b->quietPassed_)
    slot->reply = Reply(nullptr, AXError::kCannotComplete);
  b->end(slot);
  --b->pending_;
  b->lastReply_ = Clock::now();
}

// Replies move lastReply_ without resetting the timer, so it can fire with nothing due. With a
// quiet limit of 300 ms, a timer set at 0 and a reply at 200, it fires at 300, finds the limit now
// at 500 and is armed for 200 ms more.
gboolean Batch::onTimer(gpointer data) {
  auto* b = static_cast<Batch*>(data);
  g().g_source_unref(b->timer_);
  b->timer_ = nullptr;
  const auto now = Clock::now();
  if (b->quietLimitMs_ > 0 && b->pending_ > 0 &&
      now >= b->lastReply_ + std::chrono::milliseconds(b->quietLimitMs_)) {
    b->quietPassed_ = true;
    // Queued calls have no callback to come and are ended by hand; those in flight end in onReply.
    // Returning before the deadline loop means no target is marked frozen here.
    for (size_t i : b->queued_)
      if (!b->slots_[i]->ended) {
        b->end(b->slots_[i]);
        --b->pending_;
      }
    b->queued_.clear();
    g().g_cancellable_cancel(b->cancellable_);  // every call still out ends at once
    return G_SOURCE_REMOVE;
  }
  while (!b->deadlines_.empty() && b->deadlines_.top().first <= now) {
    Slot* slot = b->slots_[b->deadlines_.top().second];
    b->deadlines_.pop();
    if (slot->ended)
      continue;
    slot->reply = Reply(nullptr, AXError::kCannotComplete);
    if (slot->sent)  // one that waited its turn says nothing of the target
      b->c_.noteTimeout(slot->dest, slot->timeoutMs);
    b->end(slot);
    --b->pending_;
  }
  b->armTimer();
  return G_SOURCE_REMOVE;
}

void Batch::armTimer() {
  if (timer_) {
    g().g_source_destroy(timer_);
    g().g_source_unref(timer_);
    timer_ = nullptr;
  }
  // Without this the timer could be set for a call that has already ended.
  while (!deadlines_.empty() && slots_[deadlines_.top().second]->ended)
    deadlines_.pop();
  if (pending_ == 0 || quietPassed_)
    return;
  Clock::time_point at = Clock::time_point::max();
  if (!deadlines_.empty())
    at = deadlines_.top().first;
  if (quietLimitMs_ > 0)
    at = std::min(at, lastReply_ + std::chrono::milliseconds(quietLimitMs_));
  // Rounding down would fire too early: 0.4 ms left becomes 1, not 0. A time already past is
  // clamped to 0 and fires on the next turn.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
  timerAt_ = at;
  timer_ = g().g_timeout_source_new(guint(std::clamp<int64_t>(ms, 0, G_MAXINT)));
  g().g_source_set_callback(timer_, &Batch::onTimer, this, nullptr);
  g().g_source_attach(timer_, context_);
}

void Batch::turn() {
  // The iteration below blocks, so the timer is what wakes it when no reply comes.
  if (!timer_)
    armTimer();
  g().g_main_context_iteration(context_, TRUE);
}

// Leaves ended_ untouched, so next can still hand out the calls afterwards.
void Batch::wait() {
  onOwnThread();
  while (pending_ > 0)
    turn();
}

size_t Batch::next() {
  onOwnThread();
  for (;;) {
    // One turn can end several calls, so these are handed out before pending_ is checked.
    if (handedOut_ < ended_.size())
      return ended_[handedOut_++];
    if (pending_ == 0)
      return SIZE_MAX;
    turn();
  }
}

// Moves the reply out, so an index gives its value once. Before the call has ended it gives the
// kCannotComplete placeholder, and an unknown index an empty kFailure.
Reply Batch::take(size_t index) {
  onOwnThread();
  return index < slots_.size() ? std::move(slots_[index]->reply) : Reply();
}

bool isType(GVariant* v, const char* type) {
  return v && std::strcmp(g().g_variant_get_type_string(v), type) == 0;
}

// A non-null v must be a container, since GLib does not count the children of other types.
GVariant* child(GVariant* v, size_t i) {
  if (!v || i >= g().g_variant_n_children(v))
    return nullptr;
  return g().g_variant_get_child_value(v, i);
}

std::string stringAt(GVariant* tuple, size_t i) {
  GVariant* c = child(tuple, i);
  if (!c)
    return {};
  std::string s;
  const char* t = g().g_variant_get_type_string(c);
  if (!std::strcmp(t, "s") || !std::strcmp(t, "o"))
    s = g().g_variant_get_string(c, nullptr);
  // The text belongs to the variant, so it is copied before this release.
  g().g_variant_unref(c);
  return s;
}

// Another shape gives two empty strings, which a later call refuses as kInvalidElement.
Ref refOf(GVariant* so) {
  if (!isType(so, "(so)"))
    return {};
  return Ref{stringAt(so, 0), stringAt(so, 1)};
}

std::vector<Ref> refsOf(GVariant* aso) {
  std::vector<Ref> out;
  if (!isType(aso, "a(so)"))
    return out;
  size_t n = g().g_variant_n_children(aso);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    GVariant* c = g().g_variant_get_child_value(aso, i);
    out.push_back(refOf(c));
    g().g_variant_unref(c);
  }
  return out;
}

uint64_t statesOf(GVariant* au) {
  if (!isType(au, "au"))
    return 0;
  uint64_t bits = 0;
  size_t n = g().g_variant_n_children(au);
  for (size_t i = 0; i < n && i < 2; ++i) {
    GVariant* c = g().g_variant_get_child_value(au, i);
    // The first word fills the low half: 5 and 1 give 0x100000005. Widening comes before the
    // shift, as a 32-bit value cannot be shifted by 32.
    bits |= uint64_t(g().g_variant_get_uint32(c)) << (32 * i);
    g().g_variant_unref(c);
  }
  return bits;
}

}  // namespace vesko::atspi
