#include "platform/window_server/linux/gnome_shell.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/common/utf8.h"
#include "platform/dbus/connection.h"
#include "platform/dbus/gio_api.h"

namespace vesko::platform::gnome {
namespace {

using std::chrono::milliseconds;
using Value = rapidjson::Value;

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

// An integer member in [lo, hi]; nullopt when absent, another type or out
// of range.
std::optional<int64_t> integer(const Value& j, const char* key, int64_t lo, int64_t hi) {
  auto it = j.FindMember(key);
  if (it == j.MemberEnd() || !it->value.IsInt64())
    return std::nullopt;
  int64_t v = it->value.GetInt64();
  if (v < lo || v > hi)
    return std::nullopt;
  return v;
}

bool flag(const Value& j, const char* key) {
  auto it = j.FindMember(key);
  return it != j.MemberEnd() && it->value.IsBool() && it->value.GetBool();
}

std::string text(const Value& j, const char* key) {
  auto it = j.FindMember(key);
  if (it == j.MemberEnd() || !it->value.IsString())
    return "";
  return utf8::makeValid(std::string_view(it->value.GetString(), it->value.GetStringLength()));
}

std::optional<Rect> rectOf(const Value& j) {
  constexpr int64_t kMax = 1 << 30;
  auto x = integer(j, "x", -kMax, kMax), y = integer(j, "y", -kMax, kMax),
       w = integer(j, "width", 1, kMax), h = integer(j, "height", 1, kMax);
  if (!x || !y || !w || !h)
    return std::nullopt;
  return Rect{double(*x), double(*y), double(*w), double(*h)};
}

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

std::optional<desktop::Window> windowOf(const Value& e) {
  if (!e.IsObject())
    return std::nullopt;
  auto id = e.FindMember("id");
  if (id == e.MemberEnd() || !id->value.IsUint64())
    return std::nullopt;
  desktop::Window w;
  w.number = desktop::waylandWindowNumber(id->value.GetUint64());
  if (auto xid = integer(e, "xid", 1, kMaxXid)) {
    w.xid = uint32_t(*xid);
    w.number = *w.xid;
  }
  if (auto pid = integer(e, "pid", 1, (1 << 30) - 1))
    w.pid = pid_t(*pid);
  w.bounds = rectOf(e);
  w.fullscreen = flag(e, "fullscreen");
  w.onScreen =
      w.bounds && flag(e, "onActiveWorkspace") && !flag(e, "hidden") && !flag(e, "minimized");
  w.layer = layerOf(text(e, "type"), w.fullscreen, flag(e, "above"));
  w.appId = text(e, "appId");
  if (w.appId.empty())
    w.appId = text(e, "wmClass");
  return w;
}

const Value* arrayOf(const Value& j, const char* key) {
  auto it = j.FindMember(key);
  return it != j.MemberEnd() && it->value.IsArray() ? &it->value : nullptr;
}

}  // namespace

bool parseWindows(std::string_view json,
                  std::vector<desktop::Window>* windows,
                  std::vector<desktop::Output>* outputs) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseIterativeFlag>(json.data(), json.size());
  if (doc.HasParseError() || !doc.IsObject())
    return false;
  const Value* list = arrayOf(doc, "windows");
  const Value* monitors = arrayOf(doc, "monitors");
  if (!list || !monitors)
    return false;
  std::vector<desktop::Window> ws;
  for (size_t i = 0; i < std::min<size_t>(list->Size(), kMaxWindows); ++i)
    if (auto w = windowOf((*list)[rapidjson::SizeType(i)]))
      ws.push_back(std::move(*w));
  std::vector<desktop::Output> os;
  for (size_t i = 0; i < std::min<size_t>(monitors->Size(), kMaxMonitors); ++i) {
    const Value& m = (*monitors)[rapidjson::SizeType(i)];
    // Named as XWayland names the monitor it shows at that index, so that a
    // display keeps its id with and without the extension.
    if (m.IsObject())
      if (auto r = rectOf(m))
        os.push_back({"XWAYLAND" + std::to_string(i), *r});
  }
  *windows = std::move(ws);
  *outputs = std::move(os);
  return true;
}

bool read(int timeoutMs,
          int budgetMs,
          const WindowQuery& query,
          std::vector<desktop::Window>* windows,
          std::vector<desktop::Output>* outputs,
          std::string* error) {
  const gio::Api* g = gio::api();
  if (!g) {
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
  auto call = [&](const char* member, GVariant* params) {
    return bus->call({kName, kPath, kName, member}, params,
                     std::min(end, dbus::after(milliseconds(timeoutMs))), &err,
                     G_DBUS_CALL_FLAGS_NO_AUTO_START);
  };
  // Describing the windows asked for alone spares the shell most of its
  // work, and the whole list's compact form the calls for what decides
  // nothing here; an extension older than those methods lists them all.
  dbus::Variant reply;
  if (query.numbers) {
    GVariant* numbers = g->g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, query.numbers->data(),
                                                     query.numbers->size(), sizeof(uint32_t));
    reply = call("GetWindowsNumbered", g->g_variant_new("(@au)", numbers));
  } else {
    reply = call("GetWindowsCompact", nullptr);
  }
  if (!reply && err.name == "org.freedesktop.DBus.Error.UnknownMethod")
    reply = call("GetWindows", nullptr);
  if (!reply) {
    *error = "GNOME Shell's window list: " + err.message;
    return false;
  }
  std::vector<desktop::Window> w;
  std::vector<desktop::Output> o;
  const char* json = nullptr;
  if (reply.is("(s)"))
    g->g_variant_get_child(reply.get(), 0, "&s", &json);
  if (!json || !parseWindows(json, &w, &o)) {
    *error = "GNOME Shell's window list is not one";
    return false;
  }
  *windows = std::move(w);
  *outputs = std::move(o);
  return true;
}

}  // namespace vesko::platform::gnome
