// logind's inhibitor list and the GNOME session manager's inhibitors, read
// with libdbus (loaded on first use).
#include "platform/window_server/linux/inhibitors.h"

#include <dbus/dbus.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "platform/common/dynlib.h"

// clang-format off
#define VESKO_DBUS_FUNCTIONS(X)                 \
  X(dbus_error_init)                            \
  X(dbus_error_free)                            \
  X(dbus_connection_open_private)               \
  X(dbus_connection_set_exit_on_disconnect)     \
  X(dbus_connection_close)                      \
  X(dbus_connection_unref)                      \
  X(dbus_connection_get_is_connected)          \
  X(dbus_connection_has_messages_to_send)       \
  X(dbus_connection_read_write)                 \
  X(dbus_connection_send_with_reply)            \
  X(dbus_pending_call_block)                    \
  X(dbus_pending_call_steal_reply)              \
  X(dbus_pending_call_unref)                    \
  X(dbus_message_new_method_call)               \
  X(dbus_message_get_type)                      \
  X(dbus_message_unref)                         \
  X(dbus_message_iter_init)                     \
  X(dbus_message_iter_get_arg_type)             \
  X(dbus_message_iter_recurse)                  \
  X(dbus_message_iter_next)                     \
  X(dbus_message_iter_get_basic)
// clang-format on

namespace vesko::platform::inhibitors {
namespace {

struct Api {
  VESKO_DBUS_FUNCTIONS(VESKO_DYNLIB_MEMBER)
};

const Api* api() {
  static const Api* table = dynlib::load<Api>("libdbus-1.so.3", [](dynlib::Library& lib, Api& a) {
    VESKO_DBUS_FUNCTIONS(VESKO_DYNLIB_RESOLVE)
  });
  return table;
}

// A stalled service must not stall the answer: each call and all of them
// together are bounded.
constexpr int kCallTimeoutMs = 500;
constexpr int64_t kBudgetMs = 1500;
constexpr size_t kMaxInhibitors = 64;

int64_t monotonicMs() {
  timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Session manager flags and logind's "what" words that keep the display on.
constexpr uint32_t kInhibitSuspend = 4, kInhibitIdle = 8;
constexpr const char* kDisplayAwake = "PreventUserIdleDisplaySleep";
constexpr const char* kSystemAwake = "PreventUserIdleSystemSleep";

bool socketExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The bus addresses as D-Bus clients find them, never autolaunching a bus
// (that would leave a daemon behind on the user's desktop).
std::string sessionAddress() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a)
    return a;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    std::string path = std::string(run) + "/bus";
    if (socketExists(path))
      return "unix:path=" + path;
  }
  return "";
}

std::string systemAddress() {
  if (const char* a = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); a && *a)
    return a;
  return "unix:path=/run/dbus/system_bus_socket";
}

// One private connection. Calls are sent first and waited for after, so
// requests to both buses and to every inhibitor are out at once; every wait
// is bounded by the shared deadline.
class Bus {
 public:
  Bus(const Api& a, const std::string& address, int64_t deadlineMs) : a_(a), deadline_(deadlineMs) {
    if (address.empty())
      return;
    DBusError e;
    a_.dbus_error_init(&e);
    c_ = a_.dbus_connection_open_private(address.c_str(), &e);
    a_.dbus_error_free(&e);
    if (!c_)
      return;
    a_.dbus_connection_set_exit_on_disconnect(c_, false);
    // The bus's Hello by hand: dbus_bus_register would wait for as long as
    // libdbus's default timeout.
    hello_ = send("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello");
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ~Bus() {
    if (hello_)
      a_.dbus_pending_call_unref(hello_);
    if (c_) {
      a_.dbus_connection_close(c_);
      a_.dbus_connection_unref(c_);
    }
  }

  // Queues a call; nullptr when it cannot be sent.
  DBusPendingCall* send(const char* dest, const char* path, const char* iface, const char* method) {
    int64_t left = deadline_ - monotonicMs();
    if (!c_ || left <= 0)
      return nullptr;
    DBusMessage* m = a_.dbus_message_new_method_call(dest, path, iface, method);
    if (!m)
      return nullptr;
    DBusPendingCall* pending = nullptr;
    if (!a_.dbus_connection_send_with_reply(c_, m, &pending,
                                            int(std::min<int64_t>(left, kCallTimeoutMs))))
      pending = nullptr;
    a_.dbus_message_unref(m);
    return pending;
  }

  // Writes what is queued (authenticating first) without waiting past the
  // deadline, so the service can answer while the other bus is served.
  void push() {
    while (c_ && a_.dbus_connection_get_is_connected(c_) &&
           a_.dbus_connection_has_messages_to_send(c_)) {
      int64_t left = deadline_ - monotonicMs();
      if (left <= 0)
        break;
      a_.dbus_connection_read_write(c_, int(std::min<int64_t>(left, 10)));
    }
  }

  // The reply of a call, or nullptr for an error, a timeout or no call; the
  // caller unrefs it. Replies count only once the bus took the Hello.
  DBusMessage* wait(DBusPendingCall* pending) {
    if (hello_) {
      DBusMessage* r = take(hello_);
      hello_ = nullptr;
      helloOk_ = r != nullptr;
      if (r)
        a_.dbus_message_unref(r);
    }
    DBusMessage* r = pending ? take(pending) : nullptr;
    if (r && !helloOk_) {
      a_.dbus_message_unref(r);
      r = nullptr;
    }
    return r;
  }

  // A reply that is one unsigned 32-bit value.
  bool waitUint32(DBusPendingCall* pending, uint32_t* out) {
    DBusMessage* r = wait(pending);
    if (!r)
      return false;
    DBusMessageIter it;
    bool ok = a_.dbus_message_iter_init(r, &it) &&
              a_.dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_UINT32;
    if (ok)
      a_.dbus_message_iter_get_basic(&it, out);
    a_.dbus_message_unref(r);
    return ok;
  }

 private:
  DBusMessage* take(DBusPendingCall* pending) {
    a_.dbus_pending_call_block(pending);  // ends at the call's own timeout
    DBusMessage* r = a_.dbus_pending_call_steal_reply(pending);
    a_.dbus_pending_call_unref(pending);
    if (r && a_.dbus_message_get_type(r) != DBUS_MESSAGE_TYPE_METHOD_RETURN) {
      a_.dbus_message_unref(r);
      r = nullptr;
    }
    return r;
  }

  const Api& a_;
  int64_t deadline_;
  DBusConnection* c_ = nullptr;
  DBusPendingCall* hello_ = nullptr;
  bool helloOk_ = false;
};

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
bool parseLogind(const Api& a, DBusMessage* r, std::vector<Inhibitor>* out) {
  if (!r)
    return false;
  DBusMessageIter it, array;
  bool ok =
      a.dbus_message_iter_init(r, &it) && a.dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY;
  if (ok) {
    a.dbus_message_iter_recurse(&it, &array);
    size_t n = 0;
    while (a.dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT && n++ < kMaxInhibitors) {
      DBusMessageIter field;
      a.dbus_message_iter_recurse(&array, &field);
      const char* strings[4] = {};
      uint32_t numbers[2] = {};
      bool shaped = true;
      for (int i = 0; i < 6 && shaped; ++i) {
        int want = i < 4 ? DBUS_TYPE_STRING : DBUS_TYPE_UINT32;
        shaped = a.dbus_message_iter_get_arg_type(&field) == want;
        if (shaped)
          a.dbus_message_iter_get_basic(&field, i < 4 ? static_cast<void*>(&strings[i])
                                                      : static_cast<void*>(&numbers[i - 4]));
        a.dbus_message_iter_next(&field);
      }
      if (shaped && std::string_view(strings[3]) == "block" && numbers[1] > 0) {
        pid_t pid = pid_t(numbers[1]);
        if (hasWord(strings[0], "idle"))
          out->push_back({pid, 0, kDisplayAwake});
        else if (hasWord(strings[0], "sleep"))
          out->push_back({pid, 0, kSystemAwake});
      }
      a.dbus_message_iter_next(&array);
    }
  }
  a.dbus_message_unref(r);
  return ok;
}

// GetInhibitors: ao.
bool parsePaths(const Api& a, DBusMessage* r, std::vector<std::string>* paths) {
  if (!r)
    return false;
  DBusMessageIter it, array;
  bool ok =
      a.dbus_message_iter_init(r, &it) && a.dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY;
  if (ok) {
    a.dbus_message_iter_recurse(&it, &array);
    while (a.dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_OBJECT_PATH &&
           paths->size() < kMaxInhibitors) {
      const char* p = nullptr;
      a.dbus_message_iter_get_basic(&array, &p);
      paths->emplace_back(p);
      a.dbus_message_iter_next(&array);
    }
  }
  a.dbus_message_unref(r);
  return ok;
}

}  // namespace

bool read(std::vector<Inhibitor>* out, std::string* error) {
  const Api* a = api();
  if (!a) {
    *error = "the D-Bus library (libdbus-1.so.3) is missing";
    return false;
  }
  std::vector<Inhibitor> found;
  int64_t deadline = monotonicMs() + kBudgetMs;
  constexpr const char* kManager = "org.gnome.SessionManager";
  constexpr const char* kInhibitor = "org.gnome.SessionManager.Inhibitor";
  Bus system(*a, systemAddress(), deadline), session(*a, sessionAddress(), deadline);
  auto* listing = system.send("org.freedesktop.login1", "/org/freedesktop/login1",
                              "org.freedesktop.login1.Manager", "ListInhibitors");
  auto* inhibitors = session.send(kManager, "/org/gnome/SessionManager", kManager, "GetInhibitors");
  system.push();
  session.push();
  bool logind = parseLogind(*a, system.wait(listing), &found);
  std::vector<std::string> paths;
  bool sessionAnswered = parsePaths(*a, session.wait(inhibitors), &paths);

  // Each inhibitor's flags and window, all asked at once.
  std::vector<std::pair<DBusPendingCall*, DBusPendingCall*>> calls;
  for (const auto& path : paths)
    calls.emplace_back(session.send(kManager, path.c_str(), kInhibitor, "GetFlags"),
                       session.send(kManager, path.c_str(), kInhibitor, "GetToplevelXid"));
  session.push();
  for (auto& [flagsCall, xidCall] : calls) {
    uint32_t flags = 0, xid = 0;
    bool haveFlags = session.waitUint32(flagsCall, &flags);
    bool haveXid = session.waitUint32(xidCall, &xid);
    // Without a window there is no process to name.
    if (haveFlags && haveXid && xid != 0 && (flags & (kInhibitIdle | kInhibitSuspend)))
      found.push_back({0, xid, flags & kInhibitIdle ? kDisplayAwake : kSystemAwake});
  }
  if (!logind && !sessionAnswered) {
    *error = "neither logind nor the session manager answers";
    return false;
  }
  *out = std::move(found);
  return true;
}

}  // namespace vesko::platform::inhibitors
