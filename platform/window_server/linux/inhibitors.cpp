// logind's inhibitor list and the GNOME session manager's inhibitors, read
// with libdbus (loaded on first use), one blocking call at a time.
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
  X(dbus_bus_register)                          \
  X(dbus_message_new_method_call)               \
  X(dbus_message_append_args)                   \
  X(dbus_message_unref)                         \
  X(dbus_connection_send_with_reply_and_block)  \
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
    a_.dbus_error_init(&e);
    if (!a_.dbus_bus_register(c_, &e)) {
      a_.dbus_connection_close(c_);
      a_.dbus_connection_unref(c_);
      c_ = nullptr;
    }
    a_.dbus_error_free(&e);
  }
  ~Bus() {
    if (c_) {
      a_.dbus_connection_close(c_);
      a_.dbus_connection_unref(c_);
    }
  }
  bool ok() const { return c_ != nullptr; }

  // The reply, or nullptr for an error or a timeout. The caller unrefs it.
  DBusMessage* call(const char* dest, const char* path, const char* iface, const char* method) {
    int64_t left = deadline_ - monotonicMs();
    if (!c_ || left <= 0)
      return nullptr;
    DBusMessage* m = a_.dbus_message_new_method_call(dest, path, iface, method);
    if (!m)
      return nullptr;
    DBusError e;
    a_.dbus_error_init(&e);
    DBusMessage* reply = a_.dbus_connection_send_with_reply_and_block(
        c_, m, int(std::min<int64_t>(left, kCallTimeoutMs)), &e);
    a_.dbus_error_free(&e);
    a_.dbus_message_unref(m);
    return reply;
  }

  // A method of an object that answers one unsigned 32-bit value.
  bool callUint32(const char* dest,
                  const char* path,
                  const char* iface,
                  const char* method,
                  uint32_t* out) {
    DBusMessage* r = call(dest, path, iface, method);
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
  const Api& a_;
  int64_t deadline_;
  DBusConnection* c_ = nullptr;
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
bool readLogind(const Api& a, int64_t deadline, std::vector<Inhibitor>* out) {
  Bus bus(a, systemAddress(), deadline);
  DBusMessage* r = bus.call("org.freedesktop.login1", "/org/freedesktop/login1",
                            "org.freedesktop.login1.Manager", "ListInhibitors");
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

// GetInhibitors: ao; each inhibitor answers GetFlags and GetToplevelXid.
bool readSessionManager(const Api& a, int64_t deadline, std::vector<Inhibitor>* out) {
  Bus bus(a, sessionAddress(), deadline);
  DBusMessage* r = bus.call("org.gnome.SessionManager", "/org/gnome/SessionManager",
                            "org.gnome.SessionManager", "GetInhibitors");
  if (!r)
    return false;
  std::vector<std::string> paths;
  DBusMessageIter it, array;
  bool ok =
      a.dbus_message_iter_init(r, &it) && a.dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY;
  if (ok) {
    a.dbus_message_iter_recurse(&it, &array);
    while (a.dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_OBJECT_PATH &&
           paths.size() < kMaxInhibitors) {
      const char* p = nullptr;
      a.dbus_message_iter_get_basic(&array, &p);
      paths.emplace_back(p);
      a.dbus_message_iter_next(&array);
    }
  }
  a.dbus_message_unref(r);
  constexpr const char* kIface = "org.gnome.SessionManager.Inhibitor";
  for (const auto& path : paths) {
    uint32_t flags = 0, xid = 0;
    if (!bus.callUint32("org.gnome.SessionManager", path.c_str(), kIface, "GetFlags", &flags))
      continue;
    if (!(flags & (kInhibitIdle | kInhibitSuspend)))
      continue;
    if (!bus.callUint32("org.gnome.SessionManager", path.c_str(), kIface, "GetToplevelXid", &xid) ||
        xid == 0)
      continue;  // no window, so no process to name
    out->push_back({0, xid, flags & kInhibitIdle ? kDisplayAwake : kSystemAwake});
  }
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
  bool logind = readLogind(*a, deadline, &found);
  bool session = readSessionManager(*a, deadline, &found);
  if (!logind && !session) {
    *error = "neither logind nor the session manager answers";
    return false;
  }
  *out = std::move(found);
  return true;
}

}  // namespace vesko::platform::inhibitors
