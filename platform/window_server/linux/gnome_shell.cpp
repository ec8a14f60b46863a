#include "platform/window_server/linux/gnome_shell.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>

#include "platform/dbus/connection.h"
#include "platform/dbus/gio_api.h"

namespace vesko::platform::gnome {
namespace {

using std::chrono::milliseconds;

constexpr const char* kName = "com.kestrovane.vesko.Windows";
constexpr const char* kPath = "/com/kestrovane/vesko/Windows";
constexpr int kConnectMs = 1000;
// No shell has more; a reply beyond it is cut there.
constexpr size_t kMaxWindows = 10000;
constexpr size_t kMaxMonitors = 64;

// The X backend's levels, so that a window has the same layer whichever
// server describes it.
constexpr int32_t kDesktopLevel = -2147483623;
constexpr int32_t kFloatingLevel = 3;
constexpr int32_t kDockLevel = 20;
constexpr int32_t kStatusLevel = 25;
constexpr int32_t kPopUpMenuLevel = 101;
// X resource ids have at most 29 bits.
constexpr uint32_t kMaxXid = (1u << 29) - 1;

const gio::Api& g() {
  return *gio::api();
}

// One value of a{sv} of exactly that type; nullptr when absent or another.
class Entry {
 public:
  explicit Entry(GVariant* dict) : dict_(dict) {}

  std::optional<uint64_t> u64(const char* key) const {
    return get<uint64_t>(key, G_VARIANT_TYPE_UINT64, g().g_variant_get_uint64);
  }
  std::optional<uint32_t> u32(const char* key) const {
    return get<uint32_t>(key, G_VARIANT_TYPE_UINT32, g().g_variant_get_uint32);
  }
  std::optional<int32_t> i32(const char* key) const {
    return get<int32_t>(key, G_VARIANT_TYPE_INT32, g().g_variant_get_int32);
  }
  bool flag(const char* key) const {
    return get<bool>(key, G_VARIANT_TYPE_BOOLEAN,
                     [](GVariant* v) { return g().g_variant_get_boolean(v) != 0; })
        .value_or(false);
  }
  std::string text(const char* key) const {
    return get<std::string>(key, G_VARIANT_TYPE_STRING, [](GVariant* v) {
             return std::string(g().g_variant_get_string(v, nullptr));
           })
        .value_or("");
  }
  std::optional<Rect> rect() const {
    auto x = i32("x"), y = i32("y"), w = i32("width"), h = i32("height");
    if (!x || !y || !w || !h || *w <= 0 || *h <= 0)
      return std::nullopt;
    return Rect{double(*x), double(*y), double(*w), double(*h)};
  }

 private:
  template <typename T, typename F>
  std::optional<T> get(const char* key, const GVariantType* type, F read) const {
    GVariant* v = g().g_variant_lookup_value(dict_, key, type);
    if (!v)
      return std::nullopt;
    T out = read(v);
    g().g_variant_unref(v);
    return out;
  }

  GVariant* dict_;
};

// The seam's layer for a window of this Meta.WindowType, as the X backend
// places the same _NET_WM_WINDOW_TYPE.
int32_t layerOf(std::string_view type, bool fullscreen, bool above) {
  if (type == "desktop")
    return kDesktopLevel;
  if (fullscreen)
    return 0;
  if (type == "dock")
    return kDockLevel;
  if (type == "notification")
    return kStatusLevel;
  if (type == "dropdown-menu" || type == "popup-menu" || type == "tooltip" || type == "combo" ||
      type == "dnd" || type == "override-other")
    return kPopUpMenuLevel;
  if (type == "utility" || type == "toolbar" || type == "menu" || above)
    return kFloatingLevel;
  return 0;
}

std::optional<desktop::Window> windowOf(const Entry& e) {
  auto id = e.u64("id");
  if (!id)
    return std::nullopt;
  desktop::Window w;
  w.number = desktop::waylandWindowNumber(*id);
  if (auto xid = e.u32("xid"); xid && *xid != 0 && *xid <= kMaxXid) {
    w.xid = *xid;
    w.number = *xid;
  }
  if (auto pid = e.i32("pid"); pid && *pid > 0)
    w.pid = pid_t(*pid);
  w.bounds = e.rect();
  w.fullscreen = e.flag("fullscreen");
  w.onScreen = w.bounds && e.flag("onActiveWorkspace") && !e.flag("hidden") &&
               !e.flag("minimized");
  w.layer = layerOf(e.text("type"), w.fullscreen, e.flag("above"));
  w.appId = e.text("appId");
  if (w.appId.empty())
    w.appId = e.text("wmClass");
  return w;
}

}  // namespace

bool parseWindows(GVariant* reply,
                  std::vector<desktop::Window>* windows,
                  std::vector<desktop::Output>* outputs) {
  if (!reply || std::string_view(g().g_variant_get_type_string(reply)) != "(aa{sv}aa{sv})")
    return false;
  std::vector<desktop::Window> ws;
  std::vector<desktop::Output> os;
  GVariant* list = g().g_variant_get_child_value(reply, 0);
  size_t n = std::min(g().g_variant_n_children(list), kMaxWindows);
  for (size_t i = 0; i < n; ++i) {
    GVariant* dict = g().g_variant_get_child_value(list, i);
    if (auto w = windowOf(Entry(dict)))
      ws.push_back(std::move(*w));
    g().g_variant_unref(dict);
  }
  g().g_variant_unref(list);
  list = g().g_variant_get_child_value(reply, 1);
  n = std::min(g().g_variant_n_children(list), kMaxMonitors);
  for (size_t i = 0; i < n; ++i) {
    GVariant* dict = g().g_variant_get_child_value(list, i);
    // Named as XWayland names the monitor it shows at that index, so that a
    // display keeps its id with and without the extension.
    if (auto r = Entry(dict).rect())
      os.push_back({"XWAYLAND" + std::to_string(i), *r});
    g().g_variant_unref(dict);
  }
  g().g_variant_unref(list);
  *windows = std::move(ws);
  *outputs = std::move(os);
  return true;
}

bool read(int timeoutMs,
          int budgetMs,
          std::vector<desktop::Window>* windows,
          std::vector<desktop::Output>* outputs,
          std::string* error) {
  if (!gio::api()) {
    *error = "the D-Bus library (libgio-2.0.so.0) is missing";
    return false;
  }
  auto end = dbus::after(milliseconds(budgetMs));
  dbus::Error err;
  dbus::Connection* bus =
      dbus::Connection::session(std::min(end, dbus::after(milliseconds(kConnectMs))), &err);
  if (!bus) {
    *error = "no session bus: " + err.message;
    return false;
  }
  dbus::Variant reply =
      bus->call({kName, kPath, kName, "GetWindows"}, nullptr,
                std::min(end, dbus::after(milliseconds(timeoutMs))), &err,
                G_DBUS_CALL_FLAGS_NO_AUTO_START);
  if (!reply) {
    *error = "GNOME Shell's window list: " + err.message;
    return false;
  }
  std::vector<desktop::Window> w;
  std::vector<desktop::Output> o;
  if (!parseWindows(reply.get(), &w, &o)) {
    *error = std::string("GNOME Shell's window list is of type ") +
             g().g_variant_get_type_string(reply.get());
    return false;
  }
  *windows = std::move(w);
  *outputs = std::move(o);
  return true;
}

}  // namespace vesko::platform::gnome
