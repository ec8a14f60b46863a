/*
 * Keeps one connection to the audio server on a threaded mainloop and lets other threads wait for
 * its operations. connect starts the loop and blocks until the context is ready or has failed;
 * after that onState follows loss and return, scheduleReconnect arms a one-shot timer, and onRetry
 * swaps in a new context. The mainloop lock guards the context, subscribers, handlers and flags.
 * pa_threaded_mainloop_wait gives it up while asleep, which is what lets the callbacks run and
 * wake the waiters.
 */
#include "platform/pulse/connection.h"

#include <sys/time.h>

namespace vesko::pulse {
namespace {

// A server that has just gone is rarely back at once; a desktop's restart
// takes about a second.
constexpr long kRetryMicroseconds = 1000000;

void wakeOnDone(pa_operation*, void* mainloop) {
  api()->pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(mainloop), 0);
}

}  // namespace

Connection* Connection::shared() {
  return instance(false);
}

Connection* Connection::sharedWatching() {
  return instance(true);
}

Connection* Connection::instance(bool watching) {
  static Mutex m;
  static Connection* made = nullptr;  // lives for the process, like its thread
  // Whether shared() may return the connection. A successful first connect or the first watching
  // call sets it, and nothing clears it, so a connection lost later is still returned. After a
  // failed first connect shared() gives nullptr without trying again, until someone watches.
  static bool handedOut = false;
  bool startWatching = false;
  {
    MutexLock hold(m);
    if (!made) {
      const Api* a = pulse::api();
      if (!a)
        return nullptr;
      made = new Connection();
      handedOut = made->connect(a);
    }
    if (!handedOut && watching)
      handedOut = startWatching = true;
    if (!handedOut)
      return nullptr;
  }
  // Not under m: the connection's thread may ask for the connection while
  // it holds the connection's lock.
  if (startWatching) {
    // A connect that failed early may not have set failed_. Without it, onState would not take the
    // first READY for a return, and the reconnect handlers would not run.
    Lock lock(*made);
    made->watching_ = true;
    made->failed_ = true;
    made->scheduleReconnect();
  }
  return made;
}

// False covers two cases, which onRetry tells apart by context_: null when none could be created,
// set when the connect was refused. The previous context is overwritten, not released, so a caller
// that has one must keep it.
bool Connection::startContext() {
  const Api* a = api_;
  pa_proplist* props = a->pa_proplist_new();
  a->pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Vesko Helper");
  a->pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.kestrovane.vesko.helper");
  context_ = a->pa_context_new_with_proplist(a->pa_threaded_mainloop_get_api(mainloop_),
                                             "Vesko Helper", props);
  a->pa_proplist_free(props);
  if (!context_)
    return false;
  // Set before the connect, so that no state change is missed.
  a->pa_context_set_state_callback(context_, &Connection::onState, this);
  a->pa_context_set_subscribe_callback(context_, &Connection::onEvent, this);
  return a->pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) == 0;
}

bool Connection::connect(const Api* a) {
  api_ = a;
  mainloop_ = a->pa_threaded_mainloop_new();
  if (!mainloop_)
    return false;
  // Taken before the thread starts: no state change can slip in between the check and the wait
  // below.
  Lock lock(*this);
  bool ok = a->pa_threaded_mainloop_start(mainloop_) == 0 && startContext();
  if (ok) {
    for (;;) {
      pa_context_state_t s = a->pa_context_get_state(context_);
      if (s == PA_CONTEXT_READY)
        break;
      if (!PA_CONTEXT_IS_GOOD(s)) {
        ok = false;
        break;
      }
      a->pa_threaded_mainloop_wait(mainloop_);
    }
  }
  everReady_ = ok;
  // A failed connection keeps its thread: stopping it costs more than it
  // saves in a process that is about to report and exit.
  return ok;
}

void Connection::onState(pa_context* c, void* self) {
  auto* conn = static_cast<Connection*>(self);
  conn->lockHeld();
  if (c != conn->context_)
    return;  // a context given up on
  pa_context_state_t s = conn->api_->pa_context_get_state(c);
  if (!PA_CONTEXT_IS_GOOD(s)) {
    // Failed retries come here too; failed_ keeps the handlers to one run per outage.
    if (!conn->failed_) {
      conn->failed_ = true;
      // Copies first: a handler may add another.
      auto handlers = conn->failureHandlers_;
      for (auto& h : handlers)
        h();
    }
    if (conn->everReady_ || conn->watching_)
      conn->scheduleReconnect();
  } else if (s == PA_CONTEXT_READY && conn->failed_ && (conn->everReady_ || conn->watching_)) {
    // The READY of an ordinary first connect does not pass, as failed_ is still false then;
    // connect is waiting for that one itself.
    conn->failed_ = false;
    conn->everReady_ = true;
    // The new server knows nothing of our subscriptions.
    conn->activeMask_ = 0;
    // With activeMask_ at 0, any subscriber's mask counts as a change and is sent again, before
    // the reconnect handlers run.
    conn->updateMask();
    auto handlers = conn->reconnectHandlers_;
    for (auto& h : handlers)
      h();
  }
  // Waiters only care about the end of connecting and about failure.
  if (s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s))
    conn->api_->pa_threaded_mainloop_signal(conn->mainloop_, 0);
}

void Connection::scheduleReconnect() {
  // One timer at a time: a failed state and a refused connect may both ask for a retry.
  if (retry_)
    return;
  timeval at{};
  ::gettimeofday(&at, nullptr);
  // Carries into the seconds: 10 s and 300000 us become 1300000 us, then 11 s and 300000 us.
  at.tv_usec += kRetryMicroseconds;
  at.tv_sec += at.tv_usec / 1000000;
  at.tv_usec %= 1000000;
  pa_mainloop_api* m = api_->pa_threaded_mainloop_get_api(mainloop_);
  retry_ = m->time_new(m, &at, &Connection::onRetry, this);
}

void Connection::onRetry(pa_mainloop_api* m, pa_time_event* e, const struct timeval*, void* self) {
  auto* conn = static_cast<Connection*>(self);
  conn->lockHeld();
  m->time_free(e);
  // Cleared before startContext, since scheduleReconnect does nothing while retry_ is set and a
  // new failure must be able to arm the next timer.
  conn->retry_ = nullptr;
  const Api* a = conn->api_;
  pa_context* old = conn->context_;
  bool started = conn->startContext();
  if (!conn->context_) {
    conn->context_ = old;  // callers always find a context, if a dead one
    conn->scheduleReconnect();
    return;
  }
  if (old) {
    // Callbacks come off first, so that disconnecting the old context cannot call back into this
    // connection.
    a->pa_context_set_state_callback(old, nullptr, nullptr);
    a->pa_context_set_subscribe_callback(old, nullptr, nullptr);
    a->pa_context_disconnect(old);
    a->pa_context_unref(old);
  }
  // A refused connect reports no state change: try again later.
  if (!started)
    conn->scheduleReconnect();
}

void Connection::onEvent(pa_context*, pa_subscription_event_type_t t, uint32_t idx, void* self) {
  auto* conn = static_cast<Connection*>(self);
  conn->lockHeld();
  auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  // Copies the handlers first: one may unsubscribe itself.
  std::vector<EventHandler> due;
  // The facility is a number, the mask a set of bits: facility 2 tests 1u << 2, which is 4.
  for (auto& [id, s] : conn->subscribers_)
    if (s.mask & (1u << facility))
      due.push_back(s.handler);
  for (auto& h : due)
    h(t, idx);
}

bool Connection::wait(pa_operation* op) {
  if (!op)
    return false;
  api_->pa_operation_set_state_callback(op, wakeOnDone, mainloop_);
  bool ok = true;
  // The state is tested before each sleep with the lock held, so an operation that has already
  // finished is not waited for, and a wake-up meant for another waiter just loops.
  while (api_->pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    if (!alive()) {
      api_->pa_operation_cancel(op);
      ok = false;
      break;
    }
    api_->pa_threaded_mainloop_wait(mainloop_);
  }
  if (api_->pa_operation_get_state(op) != PA_OPERATION_DONE)
    ok = false;
  api_->pa_operation_set_state_callback(op, nullptr, nullptr);
  api_->pa_operation_unref(op);
  return ok;
}

bool Connection::waitAll(std::initializer_list<pa_operation*> ops) {
  // Lives on this stack frame, so no operation may keep a callback to it after the return; the
  // last loop takes them off.
  struct Pending {
    int left;
    pa_threaded_mainloop* mainloop;
  } pending{0, mainloop_};
  auto done = [](pa_operation*, void* u) {
    auto* p = static_cast<Pending*>(u);
    if (--p->left == 0)
      pulse::api()->pa_threaded_mainloop_signal(p->mainloop, 0);
  };
  for (auto* op : ops) {
    // Counts only what is still running: with three operations, one of them finished, left is 2
    // and the second completion signals.
    if (!op || api_->pa_operation_get_state(op) != PA_OPERATION_RUNNING)
      continue;
    pending.left++;
    api_->pa_operation_set_state_callback(op, done, &pending);
  }
  bool ok = true;
  while (pending.left > 0) {
    if (!alive()) {
      ok = false;
      break;
    }
    api_->pa_threaded_mainloop_wait(mainloop_);
  }
  for (auto* op : ops) {
    if (!op) {
      ok = false;
      continue;
    }
    // Taken off before the cancel, which would otherwise run done and change the count.
    api_->pa_operation_set_state_callback(op, nullptr, nullptr);
    if (api_->pa_operation_get_state(op) == PA_OPERATION_RUNNING)
      api_->pa_operation_cancel(op);
    if (api_->pa_operation_get_state(op) != PA_OPERATION_DONE)
      ok = false;
    api_->pa_operation_unref(op);
  }
  return ok;
}

bool Connection::waitUntil(const std::function<bool()>& done) {
  // done() is asked before alive(), so a result that arrived just before the connection failed
  // still counts.
  while (!done()) {
    if (!alive())
      return false;
    api_->pa_threaded_mainloop_wait(mainloop_);
  }
  return true;
}

void Connection::signal() {
  api_->pa_threaded_mainloop_signal(mainloop_, 0);
}

bool Connection::alive() {
  // Also false while a new context is still connecting, not only after a loss.
  return context_ && api_->pa_context_get_state(context_) == PA_CONTEXT_READY;
}

std::string Connection::lastError() {
  if (!context_)
    return "Connection terminated";
  const char* e = api_->pa_strerror(api_->pa_context_errno(context_));
  return e ? e : "unknown error";
}

Connection::SubscriptionId Connection::subscribe(pa_subscription_mask_t mask,
                                                 EventHandler handler) {
  Lock lock(*this);
  // Ids count up and are not reused, so a second unsubscribe with the same id erases nothing.
  SubscriptionId id = nextId_++;
  subscribers_[id] = Subscriber{mask, std::move(handler)};
  updateMask();
  return id;
}

void Connection::unsubscribe(SubscriptionId id) {
  Lock lock(*this);
  subscribers_.erase(id);
  updateMask();
}

void Connection::onFailure(std::function<void()> handler) {
  Lock lock(*this);
  if (failed_) {
    handler();
    return;
  }
  failureHandlers_.push_back(std::move(handler));
}

void Connection::onReconnect(std::function<void()> handler) {
  Lock lock(*this);
  reconnectHandlers_.push_back(std::move(handler));
}

void Connection::updateMask() {
  uint32_t mask = 0;
  for (auto& [id, s] : subscribers_)
    mask |= s.mask;
  // Masks 1 and 4 make 5, and a further subscriber for 4 sends nothing. While the connection is
  // down activeMask_ stays as it was; onState calls this again once a context is ready.
  if (mask == activeMask_ || !alive())
    return;
  activeMask_ = mask;
  // Events come only after the server has taken the new mask; nothing waits
  // for its answer.
  pa_operation* op = api_->pa_context_subscribe(context_, static_cast<pa_subscription_mask_t>(mask),
                                                nullptr, nullptr);
  if (op)
    api_->pa_operation_unref(op);
}

}  // namespace vesko::pulse
