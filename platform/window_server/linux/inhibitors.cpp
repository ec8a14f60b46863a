// logind's inhibitor list, the GNOME session manager's inhibitors and
// PowerDevil's inhibitions, read through the D-Bus layer.
#include "platform/window_server/linux/inhibitors.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <string_view>

#include "platform/common/thread_safety.h"
#include "platform/dbus/connection.h"
#include "platform/dbus/gio_api.h"

namespace vesko::platform::inhibitors {
namespace {

using std::chrono::milliseconds;

const gio::Api& g() {
  return *gio::api();
}

// A stalled service must not stall the answer: each call and all of them
// together, connecting to both buses included, are bounded. A bus that does
// not answer by kConnectMs leaves the other's calls their time.
constexpr int kCallTimeoutMs = 500;
constexpr int kConnectMs = 800;
constexpr int kBudgetMs = 1500;
constexpr size_t kMaxInhibitors = 64;
constexpr size_t kNoCall = size_t(-1);

// Session manager flags and logind's "what" words that keep the display on.
constexpr uint32_t kInhibitSuspend = 4, kInhibitIdle = 8;
// PowerDevil's policy that an inhibition of the screen's dimming and
// switching off holds.
constexpr uint32_t kChangeScreenSettings = 4;
constexpr const char* kDisplayAwake = "PreventUserIdleDisplaySleep";
constexpr const char* kSystemAwake = "PreventUserIdleSystemSleep";

bool hasWord(std::string_view list, std::string_view word) {
  while (!list.empty()) {
    size_t colon = list.find(':');
    if (list.substr(0, colon) == word)
      return true;
    if (colon == std::string_view::npos)
      break;
    list.remove_prefix(colon + 1);
  }
  return false;
}

// ListInhibitors: a(ssssuu) of what, who, why, mode, uid, pid.
bool parseLogind(const dbus::Variant& r, std::vector<Inhibitor>* out) {
  if (!r.is("(a(ssssuu))"))
    return false;
  GVariant* list = g().g_variant_get_child_value(r.get(), 0);
  size_t n = std::min(g().g_variant_n_children(list), kMaxInhibitors);
  for (size_t i = 0; i < n; ++i) {
    const char *what = nullptr, *mode = nullptr;
    uint32_t pid = 0;
    g().g_variant_get_child(list, i, "(&s&s&s&suu)", &what, nullptr, nullptr, &mode, nullptr,
                            &pid);
    if (std::string_view(mode) != "block" || pid == 0)
      continue;
    if (hasWord(what, "idle"))
      out->push_back({pid_t(pid), 0, kDisplayAwake});
    else if (hasWord(what, "sleep"))
      out->push_back({pid_t(pid), 0, kSystemAwake});
  }
  g().g_variant_unref(list);
  return true;
}

// GetInhibitors: ao.
bool parsePaths(const dbus::Variant& r, std::vector<std::string>* paths) {
  if (!r.is("(ao)"))
    return false;
  GVariant* list = g().g_variant_get_child_value(r.get(), 0);
  size_t n = std::min(g().g_variant_n_children(list), kMaxInhibitors);
  for (size_t i = 0; i < n; ++i) {
    const char* p = nullptr;
    g().g_variant_get_child(list, i, "&o", &p);
    paths->emplace_back(p);
  }
  g().g_variant_unref(list);
  return true;
}

// ListInhibitions: (a(ss)) of application and reason, without the policies
// each holds: all of them keep the display on when one does.
bool parsePowerDevil(const dbus::Variant& r, bool screenHeld, std::vector<Inhibitor>* out) {
  if (!r.is("(a(ss))"))
    return false;
  GVariant* list = g().g_variant_get_child_value(r.get(), 0);
  size_t n = std::min(g().g_variant_n_children(list), kMaxInhibitors);
  for (size_t i = 0; i < n; ++i) {
    const char* app = nullptr;
    g().g_variant_get_child(list, i, "(&s&s)", &app, nullptr);
    if (*app)
      out->push_back({0, 0, screenHeld ? kDisplayAwake : kSystemAwake, app});
  }
  g().g_variant_unref(list);
  return true;
}

// A reply that is one unsigned 32-bit value.
bool uint32Of(const dbus::Variant& r, uint32_t* out) {
  if (!r.is("(u)"))
    return false;
  g().g_variant_get_child(r.get(), 0, "u", out);
  return true;
}

// A reply that is one string.
std::string stringOf(const dbus::Variant& r) {
  if (!r.is("(s)"))
    return "";
  const char* s = nullptr;
  g().g_variant_get_child(r.get(), 0, "&s", &s);
  return s;
}

bool readAll(std::vector<Inhibitor>* out, std::string* error) {
  if (!gio::api()) {
    *error = "the D-Bus library (libgio-2.0.so.0) is missing";
    return false;
  }
  std::vector<Inhibitor> found;
  auto deadline = dbus::after(milliseconds(kBudgetMs));
  auto callDeadline = [&] { return std::min(deadline, dbus::after(milliseconds(kCallTimeoutMs))); };
  constexpr const char* kManager = "org.gnome.SessionManager";
  constexpr const char* kInhibitor = "org.gnome.SessionManager.Inhibitor";
  constexpr const char* kAgent = "org.kde.Solid.PowerManagement.PolicyAgent";
  constexpr const char* kAgentPath = "/org/kde/Solid/PowerManagement/PolicyAgent";
  // Both buses connect at once; a frozen one costs the budget once.
  dbus::Connection::connectSoon(true);
  dbus::Connection::connectSoon(false);
  auto connected = dbus::after(milliseconds(kConnectMs));
  dbus::Error ignored;
  dbus::Connection* system = dbus::Connection::system(connected, &ignored);
  dbus::Connection* session = dbus::Connection::session(connected, &ignored);

  dbus::Calls first;
  size_t listing = system ? first.add(*system,
                                      {"org.freedesktop.login1", "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", "ListInhibitors"},
                                      nullptr, callDeadline())
                          : kNoCall;
  // Nothing here is ever cause to start a session manager.
  size_t inhibitors =
      session ? first.add(*session, {kManager, "/org/gnome/SessionManager", kManager,
                                     "GetInhibitors"},
                          nullptr, callDeadline(), G_DBUS_CALL_FLAGS_NO_AUTO_START)
              : kNoCall;
  // A stopped PowerDevil stays stopped.
  size_t agent = session ? first.add(*session, {kAgent, kAgentPath, kAgent, "ListInhibitions"},
                                     nullptr, callDeadline(), G_DBUS_CALL_FLAGS_NO_AUTO_START)
                         : kNoCall;
  size_t screen = session ? first.add(*session, {kAgent, kAgentPath, kAgent, "HasInhibition"},
                                      g().g_variant_new("(u)", kChangeScreenSettings),
                                      callDeadline(), G_DBUS_CALL_FLAGS_NO_AUTO_START)
                          : kNoCall;
  first.wait();
  bool logind = listing != kNoCall && parseLogind(first.take(listing), &found);
  bool powerDevil = false;
  if (agent != kNoCall) {
    // A PowerDevil that cannot be asked holds whatever it lists.
    bool screenHeld = true;
    if (auto held = first.take(screen); held.is("(b)")) {
      gboolean b = false;
      g().g_variant_get_child(held.get(), 0, "b", &b);
      screenHeld = b;
    }
    powerDevil = parsePowerDevil(first.take(agent), screenHeld, &found);
  }
  std::vector<std::string> paths;
  bool sessionAnswered = inhibitors != kNoCall && parsePaths(first.take(inhibitors), &paths);

  // Each inhibitor's flags, window and application, all asked at once.
  dbus::Calls each;
  for (const auto& path : paths)
    for (const char* member : {"GetFlags", "GetToplevelXid", "GetAppId"})
      (void)each.add(*session, {kManager, path, kInhibitor, member}, nullptr, callDeadline(),
                     G_DBUS_CALL_FLAGS_NO_AUTO_START);
  each.wait();
  for (size_t i = 0; i < paths.size(); ++i) {
    uint32_t flags = 0, xid = 0;
    bool haveFlags = uint32Of(each.take(3 * i), &flags);
    bool haveXid = uint32Of(each.take(3 * i + 1), &xid);
    std::string app = stringOf(each.take(3 * i + 2));
    if (!haveFlags || !(flags & (kInhibitIdle | kInhibitSuspend)))
      continue;
    const char* type = flags & kInhibitIdle ? kDisplayAwake : kSystemAwake;
    // A native Wayland window has no X id: its application's id, which
    // GTK passes, names it as PowerDevil's names do.
    if (haveXid && xid != 0)
      found.push_back({0, xid, type});
    else if (!app.empty())
      found.push_back({0, 0, type, app});
  }
  if (!logind && !sessionAnswered && !powerDevil) {
    *error = "neither logind, the session manager nor PowerDevil answers";
    return false;
  }
  *out = std::move(found);
  return true;
}

}  // namespace

bool read(std::vector<Inhibitor>* out, std::string* error) {
  // Never destroyed: a thread may still read at exit.
  struct Snapshot {
    Mutex m;
    std::condition_variable cv;
    enum class State { kUnread, kReading, kRead } state VESKO_GUARDED_BY(m) = State::kUnread;
    bool ok VESKO_GUARDED_BY(m) = false;
    std::vector<Inhibitor> list VESKO_GUARDED_BY(m);
    std::string error VESKO_GUARDED_BY(m);
  };
  static auto* s = new Snapshot();
  bool first = false;
  {
    MutexLock hold(s->m);
    first = s->state == Snapshot::State::kUnread;
    if (first)
      s->state = Snapshot::State::kReading;
  }
  if (first) {
    std::vector<Inhibitor> found;
    std::string why;
    bool answered = readAll(&found, &why);
    MutexLock hold(s->m);
    s->ok = answered;
    s->list = std::move(found);
    s->error = std::move(why);
    s->state = Snapshot::State::kRead;
    s->cv.notify_all();
  }
  MutexLock hold(s->m);
  // The reading thread ends by readAll()'s own deadline.
  hold.wait(s->cv, [&]() VESKO_REQUIRES(s->m) { return s->state == Snapshot::State::kRead; });
  if (!s->ok) {
    *error = s->error;
    return false;
  }
  *out = s->list;
  return true;
}

}  // namespace vesko::platform::inhibitors
