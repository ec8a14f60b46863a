#include "platform/window_server/linux/kwin_script.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <optional>
#include <rapidjson/document.h>

#include "platform/common/thread_safety.h"
#include "platform/common/utf8.h"
#include "platform/dbus/connection.h"
#include "platform/dbus/gio_api.h"

namespace vesko::platform::kwin {
namespace {

using rapidjson::Value;

constexpr int kSlots = 8;
constexpr auto kCallTimeout = std::chrono::milliseconds(500);
constexpr size_t kMaxWindows = 8192;

// Window levels of the other platform, which the callers compare with.
constexpr int32_t kDesktopLevel = -2147483623;
constexpr int32_t kFloatingLevel = 3;
constexpr int32_t kDockLevel = 20;
constexpr int32_t kStatusLevel = 25;
constexpr int32_t kPopUpMenuLevel = 101;

// Only what the queries need: no titles leave KWin. SHOWN: only the numbers
// of the windows on screen, for a query of numbers alone (each property read
// costs KWin a few microseconds a window, and JSON.stringify as much again
// for objects with keys).
constexpr std::string_view kScript = R"js((function () {
  var SERVICE = "@SERVICE@", TOKEN = "@TOKEN@", PLUGIN = "@PLUGIN@", SHOWN = @SHOWN@;
  var windows = [], shown = [], screens = [];
  var list = workspace.clientList(), desktop = workspace.currentDesktop;
  for (var i = 0; i < list.length; ++i) {
    var w = list[i], onDesktop = !!w.onAllDesktops || w.desktop == desktop;
    if (SHOWN) {
      if (onDesktop && !w.minimized)
        shown.push(w.windowId || String(w.internalId));
      continue;
    }
    // A row, in the order of Column: rows are written faster than objects.
    var g = w.frameGeometry;
    windows.push([String(w.internalId), w.pid, w.windowId || 0, g.x, g.y, g.width, g.height,
                  !!w.fullScreen, !!w.minimized, w.layer, w.stackingOrder, onDesktop,
                  String(w.resourceClass || ""), String(w.desktopFileName || "")]);
  }
  for (var s = 0; !SHOWN && s < workspace.numScreens; ++s) {
    var a = workspace.clientArea(KWin.ScreenArea, s, desktop);
    screens.push({x: a.x, y: a.y, width: a.width, height: a.height});
  }
  var report = {windows: windows, screens: screens};
  if (SHOWN)
    report.shown = shown;
  callDBus(SERVICE, "@PATH@", "@INTERFACE@", "Report", TOKEN, JSON.stringify(report));
  callDBus("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "unloadScript", PLUGIN);
})();
)js";

constexpr const char* kReportXml = R"(<node>
  <interface name="com.kestrovane.vesko.KWinReport">
    <method name="Report">
      <arg type="s" name="token" direction="in"/>
      <arg type="s" name="report" direction="in"/>
    </method>
  </interface>
</node>)";

void replaceAll(std::string* s, std::string_view what, std::string_view with) {
  for (size_t at = s->find(what); at != std::string::npos; at = s->find(what, at + with.size()))
    s->replace(at, what.size(), with);
}

std::optional<double> number(const Value& j, const char* key) {
  auto it = j.FindMember(key);
  if (it == j.MemberEnd() || !it->value.IsNumber())
    return std::nullopt;
  return it->value.GetDouble();
}

// The columns of a window's row in a report.
enum Column {
  kId,
  kPid,
  kWindowId,
  kX,
  kY,
  kWidth,
  kHeight,
  kFullScreen,
  kMinimized,
  kLayer,
  kStackingOrder,
  kOnCurrentDesktop,
  kResourceClass,
  kDesktopFileName,
};

const Value* cell(const Value& row, Column c) {
  return c < row.Size() ? &row[rapidjson::SizeType(c)] : nullptr;
}
std::optional<double> number(const Value& row, Column c) {
  const Value* v = cell(row, c);
  return v && v->IsNumber() ? std::optional<double>(v->GetDouble()) : std::nullopt;
}
std::string textOf(const Value& row, Column c) {
  const Value* v = cell(row, c);
  return v && v->IsString() ? utf8::makeValid(std::string_view(v->GetString(), v->GetStringLength()))
                            : "";
}
bool flag(const Value& row, Column c) {
  const Value* v = cell(row, c);
  return v && v->IsBool() && v->GetBool();
}

std::string randomToken() {
  unsigned char bytes[16] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes))
    return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string t;
  for (unsigned char b : bytes) {
    t += kHex[b >> 4];
    t += kHex[b & 15];
  }
  return t;
}

std::string runtimeDir() {
  const char* d = std::getenv("XDG_RUNTIME_DIR");
  return d && *d ? d : "";
}

// One slot, held by its lock until destroyed; its script's file lives
// beside the lock, and is removed only once the unload is sent, so a file
// that is there tells of a run that could not.
class Slot {
 public:
  ~Slot() {
    if (fd_ >= 0)
      ::close(fd_);  // releases the lock
  }
  bool take(std::string* error) {
    std::string dir = runtimeDir();
    if (dir.empty()) {
      *error = "no XDG_RUNTIME_DIR for the KWin script";
      return false;
    }
    for (int i = 0; i < kSlots; ++i) {
      std::string base = dir + "/com.kestrovane.vesko.kwin-" + std::to_string(i);
      int fd = ::open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0)
        continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        fd_ = fd;
        index_ = i;
        path_ = base + ".js";
        leftOver_ = ::access(path_.c_str(), F_OK) == 0;
        return true;
      }
      ::close(fd);
    }
    *error = "every KWin script slot is taken";
    return false;
  }
  bool write(const std::string& text) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
      return false;
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    return ::close(fd) == 0 && ok;
  }
  void removeScript() { (void)::unlink(path_.c_str()); }
  bool leftOver() const { return leftOver_; }
  int index() const { return index_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  int index_ = -1;
  bool leftOver_ = false;
  std::string path_;
};

// The report, handed from the layer's thread.
struct Mailbox {
  Mutex m;
  std::condition_variable cv;
  std::string kwin VESKO_GUARDED_BY(m);  // KWin's unique name, once known
  bool arrived VESKO_GUARDED_BY(m) = false;
  std::string report VESKO_GUARDED_BY(m);
};

}  // namespace

std::string pluginName(int slot) {
  return "com.kestrovane.vesko.windows-" + std::to_string(slot);
}

std::string scriptText(std::string_view service,
                       std::string_view token,
                       std::string_view plugin,
                       bool shownOnly) {
  std::string s(kScript);
  // Bus names, hex tokens and our plugin names hold nothing to escape.
  replaceAll(&s, "@SERVICE@", service);
  replaceAll(&s, "@TOKEN@", token);
  replaceAll(&s, "@PLUGIN@", plugin);
  replaceAll(&s, "@PATH@", kReportPath);
  replaceAll(&s, "@INTERFACE@", kReportInterface);
  replaceAll(&s, "@SHOWN@", shownOnly ? "true" : "false");
  return s;
}

int32_t levelOfLayer(int layer) {
  switch (layer) {
    case 0:  // the desktop
      return kDesktopLevel;
    case 3:  // docks and panels
      return kDockLevel;
    case 4:  // kept above
      return kFloatingLevel;
    case 5:   // notifications
    case 8:   // critical notifications
    case 9:   // on-screen displays
      return kStatusLevel;
    case 7:   // pop-ups
    case 10:  // unmanaged
      return kPopUpMenuLevel;
    default:  // below, normal, the active fullscreen layer
      return 0;
  }
}

bool parseReport(std::string_view json,
                 std::vector<desktop::Window>* windows,
                 std::vector<Rect>* screens) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseIterativeFlag>(json.data(), json.size());
  if (doc.HasParseError() || !doc.IsObject())
    return false;
  const Value& root = doc;
  auto list = root.FindMember("windows");
  auto areas = root.FindMember("screens");
  if (list == root.MemberEnd() || !list->value.IsArray() || areas == root.MemberEnd() ||
      !areas->value.IsArray())
    return false;
  struct Stacked {
    double order;
    desktop::Window window;
  };
  std::vector<Stacked> stacked;
  // The windows on screen alone, by their ids: X windows by their X ids.
  if (auto shown = root.FindMember("shown"); shown != root.MemberEnd()) {
    if (!shown->value.IsArray())
      return false;
    for (const auto& v : shown->value.GetArray()) {
      if (stacked.size() >= kMaxWindows)
        break;
      desktop::Window win;
      win.onScreen = true;
      if (v.IsString())
        win.number = desktop::waylandWindowNumber(
            utf8::makeValid(std::string_view(v.GetString(), v.GetStringLength())));
      else if (v.IsNumber() && v.GetDouble() > 0 && v.GetDouble() < 4294967296.0)
        win.xid = uint32_t(v.GetDouble());
      else
        continue;
      stacked.push_back({-1, std::move(win)});
    }
  }
  for (const auto& w : list->value.GetArray()) {
    if (!w.IsArray() || stacked.size() >= kMaxWindows)
      continue;
    desktop::Window win;
    win.number = desktop::waylandWindowNumber(textOf(w, kId));
    if (auto x = number(w, kWindowId); x && *x > 0 && *x < 4294967296.0)
      win.xid = uint32_t(*x);
    if (auto p = number(w, kPid); p && *p > 0 && *p < (1 << 30))
      win.pid = pid_t(*p);
    win.fullscreen = flag(w, kFullScreen);
    win.onScreen = flag(w, kOnCurrentDesktop) && !flag(w, kMinimized);
    if (auto l = number(w, kLayer))
      win.layer = win.fullscreen ? 0 : levelOfLayer(int(*l));
    auto x = number(w, kX), y = number(w, kY), wd = number(w, kWidth), h = number(w, kHeight);
    if (x && y && wd && h && *wd > 0 && *h > 0)
      win.bounds = Rect{*x, *y, *wd, *h};
    win.appId = textOf(w, kDesktopFileName);
    if (win.appId.empty())
      win.appId = textOf(w, kResourceClass);
    stacked.push_back({number(w, kStackingOrder).value_or(-1), std::move(win)});
  }
  // KWin counts from the bottom.
  std::stable_sort(stacked.begin(), stacked.end(),
                   [](const Stacked& a, const Stacked& b) { return a.order > b.order; });
  std::vector<Rect> out;
  for (const auto& a : areas->value.GetArray()) {
    if (!a.IsObject())
      continue;
    auto x = number(a, "x"), y = number(a, "y"), w = number(a, "width"), h = number(a, "height");
    if (x && y && w && h && *w > 0 && *h > 0)
      out.push_back({*x, *y, *w, *h});
  }
  windows->clear();
  for (auto& s : stacked)
    windows->push_back(std::move(s.window));
  *screens = std::move(out);
  return true;
}

bool read(std::chrono::steady_clock::time_point deadline,
          const WindowQuery& query,
          std::vector<desktop::Window>* windows,
          std::vector<Rect>* screens,
          std::string* error) {
  const gio::Api* g = gio::api();
  dbus::Error e;
  dbus::Connection* bus = g ? dbus::Connection::session(deadline, &e) : nullptr;
  if (!bus) {
    *error = "no session bus for KWin";
    return false;
  }
  auto callDeadline = [&] { return std::min(deadline, dbus::after(kCallTimeout)); };
  auto scripting = [](const char* member) {
    return dbus::Method{"org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", member};
  };
  std::string token = randomToken();
  if (token.empty()) {
    *error = "no random token";
    return false;
  }
  Slot slot;
  if (!slot.take(error))
    return false;
  std::string plugin = pluginName(slot.index());
  // A run that ended removed its script's file: one that is there is a
  // killed run's, whose script may still be loaded (never run, or run
  // without a listener). Its own time, however late: it must go.
  if (slot.leftOver()) {
    dbus::Variant loaded =
        bus->call(scripting("isScriptLoaded"), g->g_variant_new("(s)", plugin.c_str()),
                  dbus::after(kCallTimeout), &e, G_DBUS_CALL_FLAGS_NO_AUTO_START);
    gboolean is = false;
    if (loaded.is("(b)"))
      g->g_variant_get_child(loaded.get(), 0, "b", &is);
    if (is)
      (void)bus->call(scripting("unloadScript"), g->g_variant_new("(s)", plugin.c_str()),
                      dbus::after(kCallTimeout), &e, G_DBUS_CALL_FLAGS_NO_AUTO_START);
  }

  auto box = std::make_shared<Mailbox>();
  dbus::Connection::Id exported = bus->exportObject(
      kReportPath, kReportXml,
      [box, token](const dbus::MethodCall& c, dbus::Responder r) {
        const char *got = nullptr, *report = nullptr;
        gio::api()->g_variant_get_child(c.params, 0, "&s", &got);
        gio::api()->g_variant_get_child(c.params, 1, "&s", &report);
        {
          // Only KWin itself, with this run's token.
          MutexLock hold(box->m);
          if (box->kwin.empty() || box->kwin != c.sender || token != got) {
            r.fail("org.freedesktop.DBus.Error.AccessDenied", "not the report asked for");
            return;
          }
          box->arrived = true;
          box->report = report;
        }
        box->cv.notify_all();
        r.reply();
      },
      &e);
  if (!exported) {
    *error = "cannot take KWin's report: " + e.message;
    return false;
  }
  bool ok = false;
  std::string report;
  if (!slot.write(scriptText(bus->uniqueName(), token, plugin,
                            query.fields == WindowFields::kNumbers))) {
    *error = "cannot write the KWin script";
  } else {
    dbus::Calls first;
    size_t owner = first.add(*bus,
                             {"org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "GetNameOwner"},
                             g->g_variant_new("(s)", "org.kde.KWin"), callDeadline());
    size_t load = first.add(*bus, scripting("loadScript"),
                            g->g_variant_new("(ss)", slot.path().c_str(), plugin.c_str()),
                            callDeadline(), G_DBUS_CALL_FLAGS_NO_AUTO_START);
    first.wait();
    dbus::Variant ownerReply = first.take(owner), id = first.take(load);
    int32_t n = -1;
    if (id.is("(i)"))
      g->g_variant_get_child(id.get(), 0, "i", &n);
    if (ownerReply.is("(s)") && n >= 0) {
      const char* name = nullptr;
      g->g_variant_get_child(ownerReply.get(), 0, "&s", &name);
      {
        MutexLock hold(box->m);
        box->kwin = name;
      }
      // The report is the answer: no wait for run's own.
      if (bus->send({"org.kde.KWin", "/" + std::to_string(n), "org.kde.kwin.Script", "run"},
                    nullptr, &e, G_DBUS_CALL_FLAGS_NO_AUTO_START)) {
        MutexLock hold(box->m);
        ok = hold.waitFor(box->cv, deadline - std::chrono::steady_clock::now(),
                          [&]() VESKO_REQUIRES(box->m) { return box->arrived; });
        if (ok)
          report = std::move(box->report);
      }
    }
    // Whatever loadScript answered, or whether it answered at all; KWin
    // takes its time over an unload, which nothing here waits for. A script
    // that reported has unloaded itself already; else the unload must have
    // left this process before the file that tells of it goes.
    if (bus->send(scripting("unloadScript"), g->g_variant_new("(s)", plugin.c_str()), &e,
                  G_DBUS_CALL_FLAGS_NO_AUTO_START) &&
        (ok || bus->flush(dbus::after(kCallTimeout), &e)))
      slot.removeScript();
    if (!ok)
      *error = n < 0 ? "KWin does not load the script" : "KWin's script did not report in time";
  }
  bus->unexport(exported);
  if (ok && !parseReport(report, windows, screens)) {
    *error = "KWin's report is not understood";
    ok = false;
  }
  return ok;
}

}  // namespace vesko::platform::kwin
