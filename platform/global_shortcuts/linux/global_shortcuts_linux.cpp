// The desktop's global shortcuts through its portal on the session bus
// (org.freedesktop.portal.GlobalShortcuts, version 1 and later): a session,
// the shortcut bound in it, and its Activated and Deactivated signals.
//
// The portal answers through Request objects whose Response signal is
// subscribed before each call, and sets no time limit on its backend: every
// wait here has its own deadline. Connecting gets kConnectDeadline, the
// steps that need no user (opening the session, sending the bind) at most
// kNoUserDeadline; only the bind's answer, which may wait for the desktop's
// dialog, gets the caller's whole deadline. A session ends for us when the portal closes it
// (Session.Closed), when the portal leaves the bus, or when the bus goes.
#include "platform/global_shortcuts/global_shortcuts.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/common/thread_safety.h"
#include "platform/dbus/connection.h"
#include "platform/dbus/gio_api.h"
#include "platform/global_shortcuts/linux/portal_wire.h"

namespace vesko::platform {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsIface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestIface = "org.freedesktop.portal.Request";
constexpr const char* kSessionIface = "org.freedesktop.portal.Session";
// A bus that does not let us in within a second is taken for frozen, as by
// every sub-command; the portal itself may first have to be started.
constexpr auto kConnectDeadline = std::chrono::seconds(1);
constexpr auto kNoUserDeadline = std::chrono::seconds(10);
constexpr auto kCloseFlushDeadline = std::chrono::seconds(1);

const gio::Api& g() {
  return *gio::api();
}

const GVariantType* type(const char* s) {
  return reinterpret_cast<const GVariantType*>(s);
}

// Tokens name our requests and sessions: unique within the connection.
std::string nextToken() {
  static std::atomic<unsigned> n{0};
  return "vesko_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
}

std::string stringAt(GVariant* tuple, gsize i) {
  dbus::Variant v = dbus::Variant::adopt(g().g_variant_get_child_value(tuple, i));
  if (!v.is("s") && !v.is("o"))
    return {};
  return g().g_variant_get_string(v.get(), nullptr);
}

// Closes a portal object (a request or a session) without waiting for it.
void closeObject(dbus::Connection& bus, const std::string& path, const char* iface) {
  dbus::Error error;
  (void)bus.send({kPortal, path, iface, "Close"}, nullptr, &error);
  (void)bus.flush(dbus::after(kCloseFlushDeadline), &error);
}

// One answer awaited from the portal: the Response of a request, by path.
// Subscribed before the call, so that no answer comes before we listen.
class Answer {
 public:
  Answer(dbus::Connection& bus, std::string path) : bus_(bus), path_(std::move(path)) {
    id_ = bus_.subscribe({kPortal, "", kRequestIface, "Response", ""},
                         [this](const dbus::Signal& s) { onResponse(s); });
  }
  ~Answer() { bus_.unsubscribe(id_); }

  // Portals older than handle tokens answer on a path of their own.
  void alsoAt(std::string path) VESKO_EXCLUDES(m_) {
    MutexLock hold(m_);
    other_ = std::move(path);
  }

  // False when no answer came by the deadline.
  bool wait(dbus::Deadline deadline, uint32_t* response, dbus::Variant* results)
      VESKO_EXCLUDES(m_) {
    MutexLock hold(m_);
    auto left = deadline - std::chrono::steady_clock::now();
    if (!hold.waitFor(cv_, left, [this]() VESKO_REQUIRES(m_) { return answered_; }))
      return false;
    *response = response_;
    *results = std::move(results_);
    return true;
  }

 private:
  void onResponse(const dbus::Signal& s) VESKO_EXCLUDES(m_) {
    if (!g().g_variant_is_of_type(s.params, type("(ua{sv})")))
      return;
    MutexLock hold(m_);
    if (answered_ || (s.path != path_ && s.path != other_))
      return;
    dbus::Variant code = dbus::Variant::adopt(g().g_variant_get_child_value(s.params, 0));
    response_ = g().g_variant_get_uint32(code.get());
    results_ = dbus::Variant::adopt(g().g_variant_get_child_value(s.params, 1));
    answered_ = true;
    cv_.notify_all();
  }

  dbus::Connection& bus_;
  const std::string path_;
  dbus::Connection::Id id_ = 0;
  Mutex m_;
  std::condition_variable cv_;
  std::string other_ VESKO_GUARDED_BY(m_);
  bool answered_ VESKO_GUARDED_BY(m_) = false;
  uint32_t response_ VESKO_GUARDED_BY(m_) = 2;
  dbus::Variant results_ VESKO_GUARDED_BY(m_);
};

// Calls a portal method that answers through a request (options carry our
// handle token) and waits for its Response: false on an error or no answer
// by answerDeadline. On false the request is closed, so the portal drops it.
bool request(dbus::Connection& bus,
             const std::string& member,
             GVariant* params,
             const std::string& requestPath,
             dbus::Deadline callDeadline,
             dbus::Deadline answerDeadline,
             uint32_t* response,
             dbus::Variant* results) {
  Answer answer(bus, requestPath);
  dbus::Error error;
  dbus::Variant handle =
      bus.call({kPortal, kPortalPath, kShortcutsIface, member}, params, callDeadline, &error);
  if (!handle || !handle.is("(o)")) {
    if (error.status == dbus::Status::kTimedOut)
      closeObject(bus, requestPath, kRequestIface);
    return false;
  }
  std::string path = stringAt(handle.get(), 0);
  if (path != requestPath)
    answer.alsoAt(path);
  if (!answer.wait(answerDeadline, response, results)) {
    closeObject(bus, path, kRequestIface);
    return false;
  }
  return true;
}

GVariant* handleOptions(const std::string& token, const std::string* sessionToken) {
  GVariantBuilder b;
  g().g_variant_builder_init(&b, type("a{sv}"));
  g().g_variant_builder_add(&b, "{sv}", "handle_token", g().g_variant_new("s", token.c_str()));
  if (sessionToken)
    g().g_variant_builder_add(&b, "{sv}", "session_handle_token",
                              g().g_variant_new("s", sessionToken->c_str()));
  return g().g_variant_builder_end(&b);
}

std::vector<std::string> boundIds(const dbus::Variant& results) {
  std::vector<std::string> ids;
  if (!results || !results.is("a{sv}"))
    return ids;
  dbus::Variant list = dbus::Variant::adopt(
      g().g_variant_lookup_value(results.get(), "shortcuts", type("a(sa{sv})")));
  if (!list)
    return ids;
  for (gsize i = 0, n = g().g_variant_n_children(list.get()); i < n; ++i) {
    dbus::Variant item = dbus::Variant::adopt(g().g_variant_get_child_value(list.get(), i));
    ids.push_back(stringAt(item.get(), 0));
  }
  return ids;
}

// The session's events as the main thread sees them. Main thread only but
// for its creation; the bus's handlers only post to the main loop.
struct Live {
  ShortcutHandler handler;
  bool alive = true;    // until the session object is destroyed
  bool closed = false;  // the session ended, and the handler was told
};

void deliver(const std::shared_ptr<Live>& live, ShortcutEvent e) {
  mainLoop().post([live, e = std::move(e)] {
    if (!live->alive || live->closed)
      return;
    if (e.type == ShortcutEvent::Type::kClosed)
      live->closed = true;
    live->handler(e);
  });
}

class PortalSession final : public ShortcutSession {
 public:
  PortalSession(dbus::Connection& bus, std::string path, ShortcutHandler handler)
      : bus_(bus), path_(std::move(path)), live_(std::make_shared<Live>()) {
    live_->handler = std::move(handler);
    auto live = live_;
    std::string ours = path_;
    signals_ = bus_.subscribe({kPortal, kPortalPath, kShortcutsIface, "", ""},
                              [live, ours](const dbus::Signal& s) {
                                if (!g().g_variant_is_of_type(s.params, type("(osta{sv})")))
                                  return;
                                if (auto e = portal::shortcutSignal(s.member, stringAt(s.params, 0),
                                                                    ours, stringAt(s.params, 1)))
                                  deliver(live, std::move(*e));
                              });
    closed_ =
        bus_.subscribe({kPortal, path_, kSessionIface, "Closed", ""}, [live](const dbus::Signal&) {
          deliver(live, {ShortcutEvent::Type::kClosed, ""});
        });
    owner_ = bus_.watchName(kPortal, [live](const std::string& owner) {
      if (owner.empty())
        deliver(live, {ShortcutEvent::Type::kClosed, ""});
    });
    bus_.onClosed([live] { deliver(live, {ShortcutEvent::Type::kClosed, ""}); });
  }

  ~PortalSession() override {
    live_->alive = false;
    bus_.unsubscribe(signals_);
    bus_.unsubscribe(closed_);
    bus_.unwatchName(owner_);
    if (!live_->closed && !bus_.closed())
      closeObject(bus_, path_, kSessionIface);
  }

 private:
  dbus::Connection& bus_;
  const std::string path_;
  std::shared_ptr<Live> live_;
  dbus::Connection::Id signals_ = 0;
  dbus::Connection::Id closed_ = 0;
  dbus::Connection::Id owner_ = 0;
};

class PortalShortcuts final : public GlobalShortcuts {
 public:
  bool available(Duration deadline) override {
    auto d = dbus::after(deadline);
    dbus::Error error;
    dbus::Connection* bus =
        dbus::Connection::session(std::min(d, dbus::after(kConnectDeadline)), &error);
    if (!bus)
      return false;
    dbus::Variant v = bus->call({kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get"},
                                g().g_variant_new("(ss)", kShortcutsIface, "version"), d, &error);
    if (!v || !v.is("(v)"))
      return false;
    dbus::Variant boxed = dbus::Variant::adopt(g().g_variant_get_child_value(v.get(), 0));
    dbus::Variant version = dbus::Variant::adopt(g().g_variant_get_variant(boxed.get()));
    return version.is("u") && g().g_variant_get_uint32(version.get()) >= 1;
  }

  std::unique_ptr<ShortcutSession> bind(const Shortcut& shortcut,
                                        Duration deadline,
                                        ShortcutHandler handler) override {
    auto answerBy = dbus::after(deadline);
    auto callBy = std::min(answerBy, dbus::after(kNoUserDeadline));
    dbus::Error error;
    dbus::Connection* bus =
        dbus::Connection::session(std::min(callBy, dbus::after(kConnectDeadline)), &error);
    if (!bus)
      return nullptr;
    std::string me = bus->uniqueName();

    // The session.
    std::string token = nextToken(), sessionToken = nextToken();
    uint32_t response = 2;
    dbus::Variant results;
    if (!request(*bus, "CreateSession",
                 g().g_variant_new("(@a{sv})", handleOptions(token, &sessionToken)),
                 portal::handlePath("request", me, token), callBy, callBy, &response, &results)) {
      closeObject(*bus, portal::handlePath("session", me, sessionToken), kSessionIface);
      return nullptr;
    }
    std::string path;
    if (response == 0 && results.is("a{sv}")) {
      dbus::Variant handle = dbus::Variant::adopt(
          g().g_variant_lookup_value(results.get(), "session_handle", nullptr));
      // A string on some portals, an object path on others.
      if (handle && (handle.is("s") || handle.is("o")))
        path = g().g_variant_get_string(handle.get(), nullptr);
    }
    if (path.empty())
      return nullptr;
    // Listening before the bind, so that no press after it is missed; the
    // session closes the portal's one when it goes.
    auto session = std::make_unique<PortalSession>(*bus, path, std::move(handler));

    // The shortcut: the desktop may ask the user first.
    GVariantBuilder props;
    g().g_variant_builder_init(&props, type("a{sv}"));
    g().g_variant_builder_add(&props, "{sv}", "description",
                              g().g_variant_new("s", shortcut.description.c_str()));
    if (!shortcut.preferredTrigger.empty())
      g().g_variant_builder_add(&props, "{sv}", "preferred_trigger",
                                g().g_variant_new("s", shortcut.preferredTrigger.c_str()));
    GVariantBuilder list;
    g().g_variant_builder_init(&list, type("a(sa{sv})"));
    g().g_variant_builder_add(&list, "(s@a{sv})", shortcut.id.c_str(),
                              g().g_variant_builder_end(&props));
    token = nextToken();
    GVariant* params =
        g().g_variant_new("(o@a(sa{sv})s@a{sv})", path.c_str(), g().g_variant_builder_end(&list),
                          "", handleOptions(token, nullptr));
    if (!request(*bus, "BindShortcuts", params, portal::handlePath("request", me, token), callBy,
                 answerBy, &response, &results) ||
        !portal::boundAnswer(response, boundIds(results), shortcut.id))
      return nullptr;
    return session;
  }
};

}  // namespace

GlobalShortcuts& globalShortcuts() {
  static auto* s = new PortalShortcuts();
  return *s;
}

}  // namespace vesko::platform
