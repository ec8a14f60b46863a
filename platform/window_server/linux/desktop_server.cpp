// The window server of the session: on a Wayland desktop whose compositor
// tells of its windows, the compositor's list merged with the X server's
// (XWayland's) windows; else the X server alone.
//
// The compositor is asked once a process, on first use, within a deadline;
// one that does not answer leaves the X server's answers. A list with every
// field is read beside the X server's, which it is merged with; the session
// services' inhibitors, when a caller says it will ask for them, beside both.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "platform/applications/applications.h"
#include "platform/common/thread_safety.h"
#include "platform/dbus/connection.h"
#include "platform/window_server/linux/desktop_windows.h"
#include "platform/window_server/linux/gnome_shell.h"
#include "platform/window_server/linux/inhibitors.h"
#include "platform/window_server/linux/kwin_script.h"
#include "platform/window_server/linux/sway_ipc.h"
#include "platform/window_server/linux/x11_window_server.h"
#include "platform/window_server/window_server.h"

namespace vesko::platform {
namespace {

// The same bounds as the session services' inhibitor reads.
constexpr int kCallTimeoutMs = 500;
constexpr int kBudgetMs = 1500;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class DesktopWindowServer final : public WindowServer {
 public:
  bool onScreenWindows(const WindowQuery& query,
                       std::vector<WindowInfo>* windows,
                       std::string* error) override {
    if (!compositor(query))
      return x_.onScreenWindows(query, windows, error);
    // The compositor lists XWayland's windows with their X ids and whether
    // they show: the X server adds only their pids and types, of the X
    // windows asked for.
    WindowQuery x11Query = x11QueryOf(query);
    if (query.fields == WindowFields::kAll && !(mergedWithX_ && covers(*mergedWithX_, x11Query))) {
      std::vector<WindowInfo> x11;
      std::string ignored;
      bool none = x11Query.numbers && x11Query.numbers->empty();
      if (none || (!env("DISPLAY").empty() && x_.onScreenWindows(x11Query, &x11, &ignored)))
        windows_ = desktop::merge(compositorWindows_, x11);
      mergedWithX_ = x11Query;
    }
    std::optional<std::set<uint32_t>> numbers;
    if (query.numbers)
      numbers.emplace(query.numbers->begin(), query.numbers->end());
    std::vector<WindowInfo> out;
    for (const auto& w : windows_) {
      if (!w.onScreen || (query.excludeDesktopElements && w.layer == kDesktopElementLayer) ||
          (numbers && !numbers->count(w.number)))
        continue;
      if (query.fields == WindowFields::kNumbers)
        out.push_back({w.number, std::nullopt, std::nullopt, std::nullopt});
      else
        out.push_back({w.number, w.layer, w.pid, w.bounds});
    }
    *windows = std::move(out);
    return true;
  }

  bool activeDisplays(std::vector<DisplayInfo>* displays, std::string* error) override {
    if (!compositor() || this->displays().empty())
      return x_.activeDisplays(displays, error);
    *displays = this->displays();
    return true;
  }

  std::optional<int32_t> currentSpaceType(uint32_t displayID) override {
    if (!compositor() || displays().empty())
      return x_.currentSpaceType(displayID);
    return desktop::spaceTypeOf(windows_, displays(), displayID);
  }

  // The session services' inhibitors and, when one names an application
  // alone, the running applications, read on a thread of their own. Only
  // where a compositor's list is read too: on X11 alone the read waits.
  void expectAssertions() override {
    if (soon_ || kind() == desktop::Compositor::kNone)
      return;
    soon_ = std::make_shared<Soon>();
    std::thread([soon = soon_] {
      std::vector<inhibitors::Inhibitor> list;
      std::string ignored;
      bool named = false;
      if (inhibitors::read(&list, &ignored))
        for (const auto& i : list)
          named = named || (!i.pid && !i.xid && !i.application.empty());
      std::optional<std::vector<RunningApplication>> apps;
      if (named)
        apps = applications().all();
      MutexLock hold(soon->m);
      soon->applications = std::move(apps);
      soon->done = true;
      soon->cv.notify_all();
    }).detach();
  }

  // The session's inhibitors; the windows that hold one of the compositor's
  // own (the Wayland idle-inhibit protocol, which no session service sees);
  // and PowerDevil's, which name an application only: every process with a
  // window or an application of that name.
  bool assertionsByProcess(std::vector<ProcessAssertions>* out, std::string* error) override {
    std::vector<ProcessAssertions> found;
    std::string sessionError;
    if (!x_.assertionsByProcess(&found, &sessionError)) {
      if (!compositor()) {
        *error = sessionError;
        return false;
      }
      found.clear();  // the compositor answered: enough to go on
    }
    std::map<pid_t, size_t> index;
    for (size_t i = 0; i < found.size(); ++i)
      index[found[i].pid] = i;
    auto add = [&](pid_t pid, const std::string& type) {
      auto [it, fresh] = index.emplace(pid, found.size());
      if (fresh)
        found.push_back({pid, {}});
      found[it->second].types.push_back(type);
    };
    if (compositor())
      for (const auto& w : windows_)
        if (w.inhibitsIdle && w.pid)
          add(*w.pid, kDisplayAwake);
    std::vector<inhibitors::Inhibitor> list;
    std::string ignored;
    if (inhibitors::read(&list, &ignored))
      for (const auto& i : list)
        if (!i.pid && !i.xid && !i.application.empty())
          for (pid_t pid : pidsNamed(i.application))
            add(pid, i.type);
    *out = std::move(found);
    return true;
  }

  bool screens(std::vector<Screen>* out, std::string* error) override {
    if (!compositor() || displays().empty())
      return x_.screens(out, error);
    out->clear();
    for (const auto& d : displays())
      out->push_back({d.id, d.bounds, 0, std::nullopt, std::nullopt});
    return true;
  }

  std::optional<pid_t> responsiblePid(pid_t pid) override { return x_.responsiblePid(pid); }

  bool windowOwnerName(pid_t pid, std::string* name, std::string* error) override {
    if (x_.windowOwnerName(pid, name, error))
      return true;
    if (auto id = appIdOf(pid); !id.empty()) {
      *name = id;
      return true;
    }
    return false;
  }

  // A Wayland window has no icon of its own: its app id names the desktop
  // entry whose icon stands for it.
  bool applicationIconPNG(pid_t pid,
                          const std::string& applicationIdentifier,
                          int size,
                          std::string* png,
                          std::string* error) override {
    std::string id = applicationIdentifier;
    if (id.empty())
      id = appIdOf(pid);
    return x_.applicationIconPNG(pid, id, size, png, error);
  }

 private:
  static constexpr int32_t kDesktopElementLayer = -2147483623;
  static constexpr const char* kDisplayAwake = "PreventUserIdleDisplaySleep";

  // Whether the compositor's list is at hand for a list read for need,
  // reading it on first use, and again when a read for less left out what
  // need asks for.
  bool compositor(const WindowQuery& need = {}) {
    if (state_ == State::kRead && covers(read_, need))
      return true;
    if (state_ == State::kNone || kind() == desktop::Compositor::kNone) {
      state_ = State::kNone;
      return false;
    }
    state_ = State::kNone;
    compositorWindows_.clear();
    screens_.clear();
    displays_.clear();
    mergedWithX_.reset();
    // The X server's share of a merged list is asked for meanwhile, and kept
    // by its backend for the calls that follow.
    bool read = false;
    if (need.fields == WindowFields::kAll && !env("DISPLAY").empty()) {
      std::thread reading([&] { read = readCompositor(need, &compositorWindows_, &screens_); });
      std::vector<WindowInfo> x11;
      std::vector<DisplayInfo> x11Displays;
      std::string ignored;
      if (x_.onScreenWindows(x11QueryOf(need), &x11, &ignored))
        (void)x_.activeDisplays(&x11Displays, &ignored);
      reading.join();
    } else {
      read = readCompositor(need, &compositorWindows_, &screens_);
    }
    if (!read) {
      compositorWindows_.clear();
      screens_.clear();
      return false;
    }
    state_ = State::kRead;
    read_ = need;
    windows_ = desktop::merge(compositorWindows_, {});
    return true;
  }

  // The compositor of the session, told by its environment.
  desktop::Compositor kind() {
    if (!kindKnown_) {
      desktop::Session session{env("WAYLAND_DISPLAY"), env("XDG_CURRENT_DESKTOP"),
                               env("SWAYSOCK")};
      if (session.swaySocket.empty() && !session.waylandDisplay.empty() &&
          session.currentDesktop == "sway")
        session.swaySocket = swaySocketOfSession();
      kind_ = desktop::compositorOf(session);
      swaySocket_ = session.swaySocket;
      kindKnown_ = true;
    }
    return kind_;
  }

  // The compositor's list and outputs for need; touches nothing else of
  // this, so that it runs beside the X server's read.
  bool readCompositor(const WindowQuery& need,
                      std::vector<desktop::Window>* windows,
                      std::vector<Rect>* screens) const {
    std::string error;
    std::vector<desktop::Output> outputs;
    switch (kind_) {
      case desktop::Compositor::kSway:
        if (!sway::read(swaySocket_, kCallTimeoutMs, kBudgetMs, need, windows, &outputs, &error))
          return false;
        break;
      case desktop::Compositor::kKWin:
        return kwin::read(dbus::after(std::chrono::milliseconds(kBudgetMs)), need, windows,
                          screens, &error);
      case desktop::Compositor::kGnomeShell:
        if (!gnome::read(kCallTimeoutMs, kBudgetMs, need, windows, &outputs, &error))
          return false;
        break;
      case desktop::Compositor::kNone:
        return false;
    }
    for (const auto& o : outputs)
      screens->push_back(o.bounds);
    return true;
  }

  // What the X server is asked for a list read for query: the X windows
  // among its numbers.
  static WindowQuery x11QueryOf(const WindowQuery& query) {
    WindowQuery x11;
    if (query.numbers) {
      x11.numbers.emplace();
      for (uint32_t n : *query.numbers)
        if (!(n & desktop::kWaylandWindowTag))
          x11.numbers->push_back(n);
    }
    return x11;
  }

  // The running applications, once a process: the ones read beside the
  // inhibitors when they were.
  const std::vector<RunningApplication>& runningApplications() {
    if (!applications_) {
      if (soon_) {
        MutexLock hold(soon_->m);
        hold.wait(soon_->cv, [&]() VESKO_REQUIRES(soon_->m) { return soon_->done; });
        applications_ = soon_->applications;
      }
      if (!applications_)
        applications_ = applications().all();
    }
    return *applications_;
  }

  // The compositor's outputs as displays, numbered as the X server numbers
  // them, so that a display keeps its id with and without the compositor's
  // list: XWayland's monitor in the same place, else the name XWayland gives
  // the monitor at that index. The X server is asked only here: the window
  // list needs none.
  const std::vector<DisplayInfo>& displays() {
    if (!screens_.empty() && displays_.empty()) {
      std::vector<DisplayInfo> x11;
      std::string ignored;
      if (env("DISPLAY").empty() || !x_.activeDisplays(&x11, &ignored))
        x11.clear();
      for (size_t i = 0; i < screens_.size(); ++i)
        displays_.push_back({desktop::displayIdOfOutput(screens_[i], i, x11), screens_[i]});
    }
    return displays_;
  }

  // The processes whose windows or applications go by name.
  std::set<pid_t> pidsNamed(const std::string& name) {
    std::set<pid_t> pids;
    if (compositor()) {
      for (const auto& w : windows_)
        if (w.pid && desktop::namesApplication(name, w.appId))
          pids.insert(*w.pid);
    } else {
      std::vector<WindowInfo> x11;
      std::string ignored, cls;
      std::set<pid_t> asked;
      if (x_.onScreenWindows({}, &x11, &ignored))
        for (const auto& w : x11)
          if (w.ownerPid && asked.insert(*w.ownerPid).second &&
              x_.windowOwnerName(*w.ownerPid, &cls, &ignored) &&
              desktop::namesApplication(name, cls))
            pids.insert(*w.ownerPid);
    }
    for (const auto& app : runningApplications())
      if (desktop::namesApplication(name, app.identifier) ||
          desktop::namesApplication(name, app.localizedName))
        pids.insert(app.pid);
    return pids;
  }

  static std::string swaySocketOfSession() {
    std::string dir = env("XDG_RUNTIME_DIR");
    DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str());
    if (!d)
      return "";
    std::vector<desktop::FolderEntry> entries;
    while (dirent* e = ::readdir(d)) {
      struct stat st;
      if (entries.size() < 4096 && std::string_view(e->d_name).substr(0, 9) == "sway-ipc." &&
          ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode))
        entries.push_back({e->d_name, st.st_uid});
    }
    ::closedir(d);
    std::string name = desktop::swaySocketAmong(
        entries, ::getuid(), [](pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; });
    return name.empty() ? "" : dir + "/" + name;
  }

  std::string appIdOf(pid_t pid) {
    if (compositor())
      for (const auto& w : windows_)
        if (w.pid == pid && !w.appId.empty())
          return w.appId;
    return "";
  }

  // What expectAssertions() read beside the rest, once done.
  struct Soon {
    Mutex m;
    std::condition_variable cv;
    bool done VESKO_GUARDED_BY(m) = false;
    // Read when an inhibitor names an application alone.
    std::optional<std::vector<RunningApplication>> applications VESKO_GUARDED_BY(m);
  };

  enum class State { kUnread, kNone, kRead };
  State state_ = State::kUnread;
  bool kindKnown_ = false;
  desktop::Compositor kind_ = desktop::Compositor::kNone;
  std::string swaySocket_;
  WindowQuery read_;  // what the compositor's list was read for
  WindowServer& x_ = x11WindowServer();
  std::vector<desktop::Window> compositorWindows_;  // as read, before the merge
  std::vector<desktop::Window> windows_;            // merged, front to back
  std::optional<WindowQuery> mergedWithX_;          // the X server's list merged in
  std::vector<Rect> screens_;          // the compositor's outputs, in its order
  std::vector<DisplayInfo> displays_;  // the same, numbered by displays()
  std::shared_ptr<Soon> soon_;         // shared with its thread, which may outlive a read
  std::optional<std::vector<RunningApplication>> applications_;
};

}  // namespace

WindowServer& windowServer() {
  static DesktopWindowServer* s = new DesktopWindowServer();
  return *s;
}

}  // namespace vesko::platform
