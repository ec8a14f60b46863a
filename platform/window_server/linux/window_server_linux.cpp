// The window server on X11: the window manager's EWMH hints for the client
// windows, RandR monitors for the displays, X-Resource for the pids.
//
// One snapshot serves the process: three waits on the server (atoms, the
// root's lists, then the windows' facts in overlapping batches), whatever
// the number of windows. Each query has a deadline: a server that has
// stopped answering counts as one that has gone away. What the server
// answered becomes the snapshot in the pure functions of x11_windows.h.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include "platform/applications/applications.h"
#include "platform/common/thread_safety.h"
#include "platform/common/utf8.h"
#include "platform/window_server/linux/icons.h"
#include "platform/window_server/linux/inhibitors.h"
#include "platform/window_server/linux/x11_window_server.h"
#include "platform/window_server/linux/x11_windows.h"
#include "platform/window_server/linux/xcb_api.h"
#include "platform/window_server/window_server.h"

namespace vesko::platform {
namespace {

struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

// How long one query (connecting included) waits on the server.
constexpr std::chrono::milliseconds kQueryBudget{1000};

constexpr size_t kMaxWindows = 8192;
// Requests for this many windows go out at a time, and at most two such
// batches wait for replies: what the socket holds stays far below its buffer
// (some 40 KB against 200 KB), so no write of xcb's, which waits without a
// deadline, waits on a server that has stopped reading.
constexpr size_t kBatchWindows = 128;
// The largest _NET_WM_ICON read, in 32-bit items (16 MiB).
constexpr uint32_t kMaxIconItems = 4u << 20;

enum Atom {
  kClientListStacking,
  kClientList,
  kCurrentDesktop,
  kWmDesktop,
  kWmState,
  kStateFullscreen,
  kStateHidden,
  kStateAbove,
  kWmWindowType,
  kTypeDesktop,
  kTypeDock,
  kTypeToolbar,
  kTypeMenu,
  kTypeUtility,
  kTypeNotification,
  kTypeDropdownMenu,
  kTypePopupMenu,
  kTypeTooltip,
  kTypeCombo,
  kTypeDnd,
  kFrameExtents,
  kGtkFrameExtents,
  kWmPid,
  kWmIcon,
  kAtomCount
};
constexpr const char* kAtomNames[kAtomCount] = {
    "_NET_CLIENT_LIST_STACKING",
    "_NET_CLIENT_LIST",
    "_NET_CURRENT_DESKTOP",
    "_NET_WM_DESKTOP",
    "_NET_WM_STATE",
    "_NET_WM_STATE_FULLSCREEN",
    "_NET_WM_STATE_HIDDEN",
    "_NET_WM_STATE_ABOVE",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
    "_NET_FRAME_EXTENTS",
    "_GTK_FRAME_EXTENTS",
    "_NET_WM_PID",
    "_NET_WM_ICON",
};

constexpr std::pair<Atom, x11::Hint> kStateHints[] = {
    {kStateFullscreen, x11::kStateFullscreen},
    {kStateHidden, x11::kStateHidden},
    {kStateAbove, x11::kStateAbove},
};
constexpr std::pair<Atom, x11::Hint> kTypeHints[] = {
    {kTypeDesktop, x11::kTypeDesktop},
    {kTypeDock, x11::kTypeDock},
    {kTypeToolbar, x11::kTypeToolbar},
    {kTypeMenu, x11::kTypeMenu},
    {kTypeUtility, x11::kTypeUtility},
    {kTypeNotification, x11::kTypeNotification},
    {kTypeDropdownMenu, x11::kTypeDropdownMenu},
    {kTypePopupMenu, x11::kTypePopupMenu},
    {kTypeTooltip, x11::kTypeTooltip},
    {kTypeCombo, x11::kTypeCombo},
    {kTypeDnd, x11::kTypeDnd},
};

// xcb writes to a server that has gone raise SIGPIPE, whose default action
// would end the process in the middle of an answer. While one lives, the
// thread's X writes run with SIGPIPE blocked; one they raised is taken before
// it is unblocked, so the process sees a broken connection instead.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    (void)sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    (void)pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlocked() {
    const timespec now{0, 0};
    if (!wasPending_)
      while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
      }
    (void)pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
};

class XConnection {
 public:
  using Clock = std::chrono::steady_clock;

  const xcb::Api* x = nullptr;
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  uint16_t rootWidth = 0, rootHeight = 0;
  uint32_t resourceMask = 0;
  xcb_atom_t atoms[kAtomCount] = {};

  // Starts a query: its waits, the connection's included, end by then.
  void startQuery() { deadline_ = Clock::now() + kQueryBudget; }

  bool open(std::string* error) {
    x = xcb::api();
    if (!x) {
      *error = "the X client library (libxcb.so.1) is missing";
      return false;
    }
    int screenNumber = 0;
    if (!connect(&screenNumber)) {
      *error = "the X server does not answer";
      return false;
    }
    if (!c || x->xcb_connection_has_error(c)) {
      *error = "no X display";
      return false;
    }
    const xcb_setup_t* setup = x->xcb_get_setup(c);
    resourceMask = setup->resource_id_mask;
    auto it = x->xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber && it.rem; ++i)
      x->xcb_screen_next(&it);
    if (!it.rem) {
      *error = "no X screen";
      return false;
    }
    root = it.data->root;
    rootWidth = it.data->width_in_pixels;
    rootHeight = it.data->height_in_pixels;
    return true;
  }

  // Gone away, or missed a deadline: nothing more is asked or waited for.
  bool broken() const { return stalled_ || x->xcb_connection_has_error(c) != 0; }

  // The reply to a request, or nullptr (an X error in *e, a server gone or
  // stopped). Requests not yet written go out first.
  template <class T>
  Reply<T> reply(unsigned int sequence, xcb_generic_error_t** e = nullptr) {
    if (broken())
      return nullptr;
    if (x->xcb_flush(c) <= 0)
      return nullptr;
    for (;;) {
      void* r = nullptr;
      if (x->xcb_poll_for_reply(c, sequence, &r, e))
        return Reply<T>(static_cast<T*>(r));
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) {
        stalled_ = true;
        return nullptr;
      }
      pollfd p{x->xcb_get_file_descriptor(c), POLLIN, 0};
      (void)::poll(&p, 1, int(left.count()));
    }
  }

  xcb_get_property_cookie_t property(xcb_window_t w, Atom a, uint32_t items) {
    return x->xcb_get_property(c, 0, w, atoms[a], XCB_GET_PROPERTY_TYPE_ANY, 0, items);
  }
  xcb_get_property_cookie_t property(xcb_window_t w, xcb_atom_t a, uint32_t items) {
    return x->xcb_get_property(c, 0, w, a, XCB_GET_PROPERTY_TYPE_ANY, 0, items);
  }
  // The 32-bit items of a property; nullopt when absent or unreadable.
  std::optional<std::vector<uint32_t>> cardinals(xcb_get_property_cookie_t cookie) {
    xcb_generic_error_t* e = nullptr;
    auto r = reply<xcb_get_property_reply_t>(cookie.sequence, &e);
    std::free(e);
    if (!r || r->format != 32 || r->type == XCB_ATOM_NONE)
      return std::nullopt;
    auto* v = static_cast<const uint32_t*>(x->xcb_get_property_value(r.get()));
    int n = x->xcb_get_property_value_length(r.get()) / 4;
    return std::vector<uint32_t>(v, v + (n > 0 ? n : 0));
  }
  std::optional<std::string> bytes(xcb_get_property_cookie_t cookie) {
    xcb_generic_error_t* e = nullptr;
    auto r = reply<xcb_get_property_reply_t>(cookie.sequence, &e);
    std::free(e);
    if (!r || r->format != 8 || r->type == XCB_ATOM_NONE)
      return std::nullopt;
    auto* v = static_cast<const char*>(x->xcb_get_property_value(r.get()));
    int n = x->xcb_get_property_value_length(r.get());
    return std::string(v, size_t(n > 0 ? n : 0));
  }

 private:
  // xcb_connect waits for the server's greeting without a deadline, so it
  // runs on a thread of its own. One that misses the deadline is left to
  // finish alone and close what it opened.
  bool connect(int* screenNumber) {
    struct Attempt {
      Mutex mutex;
      std::condition_variable done;
      bool finished VESKO_GUARDED_BY(mutex) = false;
      bool abandoned VESKO_GUARDED_BY(mutex) = false;
      xcb_connection_t* connection VESKO_GUARDED_BY(mutex) = nullptr;
      int screen VESKO_GUARDED_BY(mutex) = 0;
    };
    auto attempt = std::make_shared<Attempt>();
    const xcb::Api* api = x;
    std::thread([attempt, api] {
      SigpipeBlocked quiet;  // the greeting's write, to a server that may be gone
      int screen = 0;
      xcb_connection_t* connection = api->xcb_connect(nullptr, &screen);
      MutexLock lock(attempt->mutex);
      if (attempt->abandoned) {
        api->xcb_disconnect(connection);
        return;
      }
      attempt->connection = connection;
      attempt->screen = screen;
      attempt->finished = true;
      attempt->done.notify_one();
    }).detach();
    MutexLock lock(attempt->mutex);
    auto left = deadline_ - Clock::now();
    if (!lock.waitFor(attempt->done, left, [&]() VESKO_REQUIRES(attempt->mutex) {
          return attempt->finished;
        })) {
      attempt->abandoned = true;
      stalled_ = true;
      return false;
    }
    c = attempt->connection;
    *screenNumber = attempt->screen;
    return true;
  }

  Clock::time_point deadline_ = Clock::now() + kQueryBudget;
  bool stalled_ = false;
};

class LinuxWindowServer final : public WindowServer {
 public:
  bool onScreenWindows(const WindowQuery& query,
                       std::vector<WindowInfo>* windows,
                       std::string* error) override {
    if (!snapshot(error, {.fields = query.fields, .numbers = query.numbers}))
      return false;
    std::optional<std::set<uint32_t>> numbers;
    if (query.numbers)
      numbers.emplace(query.numbers->begin(), query.numbers->end());
    std::vector<WindowInfo> out;
    for (const auto& w : windows_) {
      if (!w.onScreen || (query.excludeDesktopElements && w.layer == x11::kDesktopLevel) ||
          (numbers && !numbers->count(w.id)))
        continue;
      out.push_back({w.id, w.layer, w.pid, w.bounds});
    }
    *windows = std::move(out);
    return true;
  }

  bool activeDisplays(std::vector<DisplayInfo>* displays, std::string* error) override {
    if (!snapshot(error))
      return false;
    *displays = displays_;
    return true;
  }

  // A display shows a fullscreen space when its front ordinary window is in
  // the fullscreen state. Without a window manager's stacking list there is
  // no telling.
  std::optional<int32_t> currentSpaceType(uint32_t displayID) override {
    std::string error;
    if (!snapshot(&error) || !ewmh_)
      return std::nullopt;
    for (const auto& d : displays_)
      if (d.id == displayID)
        return x11::spaceTypeOf(windows_, d.bounds);
    return std::nullopt;
  }

  bool assertionsByProcess(std::vector<ProcessAssertions>* out, std::string* error) override {
    std::vector<inhibitors::Inhibitor> list;
    if (!inhibitors::read(&list, error))
      return false;
    std::map<pid_t, std::vector<std::string>> byPid;
    for (auto& i : list) {
      pid_t pid = i.pid;
      if (!pid && i.xid) {
        std::string ignored;
        if (auto p = pidOfWindow(i.xid, &ignored))
          pid = *p;
      }
      if (pid > 0)
        byPid[pid].push_back(i.type);
    }
    out->clear();
    for (auto& [pid, types] : byPid)
      out->push_back({pid, std::move(types)});
    return true;
  }

  // No X screen tells of a camera housing: no safe area, no auxiliary areas.
  bool screens(std::vector<Screen>* out, std::string* error) override {
    if (!snapshot(error))
      return false;
    out->clear();
    for (const auto& d : displays_)
      out->push_back({d.id, d.bounds, 0, std::nullopt, std::nullopt});
    return true;
  }

  // The application's main process: the furthest ancestor with the same
  // desktop application id.
  std::optional<pid_t> responsiblePid(pid_t pid) override {
    auto& apps = applications();
    std::string id = apps.identifierOfProcess(pid);
    if (id.empty())
      return std::nullopt;
    pid_t top = pid;
    for (int depth = 0; depth < 64; ++depth) {
      auto parent = apps.parentPid(top);
      if (!parent || *parent <= 1 || *parent == top || apps.identifierOfProcess(*parent) != id)
        break;
      top = *parent;
    }
    if (top == pid)
      return std::nullopt;
    return top;
  }

  bool windowOwnerName(pid_t pid, std::string* name, std::string* error) override {
    if (!snapshot(error))
      return false;
    SigpipeBlocked quiet;
    x_.startQuery();
    std::vector<xcb_window_t> mine;
    for (const auto& w : windows_)
      if (w.pid == pid)
        mine.push_back(w.id);
    for (size_t first = 0; first < mine.size() && !x_.broken(); first += kBatchWindows) {
      std::vector<xcb_get_property_cookie_t> cookies;
      for (size_t i = first; i < std::min(mine.size(), first + kBatchWindows); ++i)
        cookies.push_back(x_.property(mine[i], xcb_atom_t(XCB_ATOM_WM_CLASS), 256));
      for (auto& cookie : cookies) {
        auto v = x_.bytes(cookie);
        if (!v)
          continue;
        // WM_CLASS: the instance name, then the class name, each ending in NUL.
        size_t nul = v->find('\0');
        if (nul == std::string::npos)
          continue;
        std::string cls = v->substr(nul + 1);
        cls = cls.substr(0, cls.find('\0'));
        if (!cls.empty()) {
          *name = utf8::makeValid(cls);
          return true;
        }
      }
    }
    *error = "no window of the process names its application";
    return false;
  }

  bool applicationIconPNG(pid_t pid,
                          const std::string& applicationIdentifier,
                          int size,
                          std::string* png,
                          std::string* error) override {
    std::string ignored;
    if (snapshot(&ignored) && x_.atoms[kWmIcon]) {
      SigpipeBlocked quiet;
      x_.startQuery();
      // One window at a time: each answer may be megabytes.
      for (const auto& w : windows_) {
        if (w.pid != pid)
          continue;
        auto items = x_.cardinals(x_.property(w.id, kWmIcon, kMaxIconItems));
        if (!items)
          continue;
        auto images = icons::parseNetWmIcon(items->data(), items->size());
        if (auto* best = icons::bestFor(images, uint32_t(size));
            best && icons::pngFromArgb(*best, size, png, &ignored))
          return true;
      }
    }
    if (!applicationIdentifier.empty()) {
      std::string icon = icons::desktopEntryIcon(applicationIdentifier);
      std::string file = icon.empty() ? "" : icons::iconFile(icon, size);
      if (!file.empty())
        return icons::pngFromFile(file, size, png, error);
    }
    *error = "no icon";
    return false;
  }

 private:
  // Every fact of every window and the displays unless need asks for less:
  // what tells whether a window is on screen, of the windows it names. A
  // snapshot that covers the call serves it.
  bool snapshot(std::string* error, const WindowQuery& need = {}) {
    if (state_ == State::kNone || (state_ == State::kTaken && !covers(taken_, need))) {
      SigpipeBlocked quiet;
      x_.startQuery();
      taken_ = need;
      state_ = take(need.fields == WindowFields::kAll, need.numbers, &snapshotError_)
                   ? State::kTaken
                   : State::kFailed;
    }
    if (state_ == State::kFailed) {
      *error = snapshotError_;
      return false;
    }
    return true;
  }

  // Three waits on the server whatever the number of windows (four without
  // a window manager): the atoms, the root's lists, the windows' facts
  // (their batches overlapping).
  bool take(bool full, const std::optional<std::vector<uint32_t>>& numbers, std::string* error) {
    if (!x_.c && !x_.open(error))
      return false;
    const xcb::RandrApi* randr = full ? xcb::randr() : nullptr;
    const xcb::ResApi* res = full ? xcb::res() : nullptr;
    Extensions ext = readAtoms(randr, res);
    x11::Root root;
    std::vector<x11::Monitor> monitors;
    std::vector<xcb_get_atom_name_cookie_t> names;
    if (!x_.broken())
      readRoot(ext, &root, &monitors, &names);
    std::vector<x11::WindowFacts> facts;
    if (!x_.broken())
      facts = readWindows(x11::windowsToRead(root, numbers, kMaxWindows), full);
    for (size_t i = 0; i < monitors.size(); ++i)
      if (auto r = x_.reply<xcb_get_atom_name_reply_t>(names[i].sequence))
        monitors[i].name.assign(x_.x->xcb_get_atom_name_name(r.get()),
                                size_t(x_.x->xcb_get_atom_name_name_length(r.get())));
    if (x_.broken()) {
      *error = "the X server went away";
      return false;
    }
    ewmh_ = root.stacking.has_value();
    windows_ = x11::merge(root, facts);
    displays_ = x11::displaysOf(monitors, Rect{0, 0, double(x_.rootWidth), double(x_.rootHeight)});
    return true;
  }

  // The extensions a full snapshot reads, where the server has them.
  struct Extensions {
    const xcb::RandrApi* randr = nullptr;
    const xcb::ResApi* res = nullptr;
  };

  // Wait 1: the atoms, and whether the server has the extensions.
  Extensions readAtoms(const xcb::RandrApi* randr, const xcb::ResApi* res) {
    auto* x = x_.x;
    xcb_connection_t* c = x_.c;
    if (randr && randr->id)
      x->xcb_prefetch_extension_data(c, randr->id);
    if (res && res->id)
      x->xcb_prefetch_extension_data(c, res->id);
    xcb_intern_atom_cookie_t cookies[kAtomCount];
    for (int i = 0; i < kAtomCount; ++i)
      cookies[i] = x->xcb_intern_atom(c, 1, uint16_t(std::strlen(kAtomNames[i])), kAtomNames[i]);
    for (int i = 0; i < kAtomCount; ++i) {
      auto r = x_.reply<xcb_intern_atom_reply_t>(cookies[i].sequence);
      x_.atoms[i] = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    }
    if (x_.broken())
      return {};
    stateHints_.clear();
    typeHints_.clear();
    for (const auto& [atom, hint] : kStateHints)
      stateHints_.emplace_back(x_.atoms[atom], hint);
    for (const auto& [atom, hint] : kTypeHints)
      typeHints_.emplace_back(x_.atoms[atom], hint);
    // Answered before the atoms, so these no longer wait.
    auto present = [&](xcb_extension_t* id) {
      const xcb_query_extension_reply_t* e = id ? x->xcb_get_extension_data(c, id) : nullptr;
      return e && e->present;
    };
    return {randr && present(randr->id) ? randr : nullptr,
            res && present(res->id) ? res : nullptr};
  }

  // Wait 2: the root's window lists, the monitors, every client's pid. The
  // monitors' names are asked for here and read with the windows' facts.
  void readRoot(const Extensions& ext,
                x11::Root* root,
                std::vector<x11::Monitor>* monitors,
                std::vector<xcb_get_atom_name_cookie_t>* names) {
    auto* x = x_.x;
    xcb_connection_t* c = x_.c;
    auto stackingCookie = x_.property(x_.root, kClientListStacking, kMaxWindows);
    auto desktopCookie = x_.property(x_.root, kCurrentDesktop, 1);
    xcb_randr_get_monitors_cookie_t monitorsCookie{};
    if (ext.randr) {
      (void)ext.randr->xcb_randr_query_version(c, 1, 5);
      monitorsCookie = ext.randr->xcb_randr_get_monitors(c, x_.root, 1);
    }
    xcb_res_query_client_ids_cookie_t idsCookie{};
    if (ext.res) {
      (void)ext.res->xcb_res_query_version(c, 1, 2);
      xcb_res_client_id_spec_t all{0, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
      idsCookie = ext.res->xcb_res_query_client_ids(c, 1, &all);
    }

    if (x_.atoms[kClientListStacking])
      root->stacking = x_.cardinals(stackingCookie);
    // The root's children only without a window manager's list: a wait more
    // there, and no second list of every window where there is one.
    if (!root->stacking)
      if (auto tree = x_.reply<xcb_query_tree_reply_t>(x->xcb_query_tree(c, x_.root).sequence)) {
        auto* children = x->xcb_query_tree_children(tree.get());
        root->children.assign(children, children + x->xcb_query_tree_children_length(tree.get()));
      }
    if (x_.atoms[kCurrentDesktop])
      if (auto d = x_.cardinals(desktopCookie); d && !d->empty())
        root->currentDesktop = (*d)[0];
    if (ext.randr)
      if (auto r = x_.reply<xcb_randr_get_monitors_reply_t>(monitorsCookie.sequence))
        for (auto it = ext.randr->xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem;
             ext.randr->xcb_randr_monitor_info_next(&it)) {
          monitors->push_back({"", it.data->primary != 0,
                               Rect{double(it.data->x), double(it.data->y),
                                    double(it.data->width), double(it.data->height)}});
          names->push_back(x->xcb_get_atom_name(c, it.data->name));
        }
    if (ext.res)
      if (auto r = x_.reply<xcb_res_query_client_ids_reply_t>(idsCookie.sequence))
        for (auto it = ext.res->xcb_res_query_client_ids_ids_iterator(r.get()); it.rem;
             ext.res->xcb_res_client_id_value_next(&it)) {
          if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) ||
              ext.res->xcb_res_client_id_value_value_length(it.data) < 1)
            continue;
          uint32_t pid = *ext.res->xcb_res_client_id_value_value(it.data);
          if (pid > 0 && pid < (1u << 30))
            clientPids_[it.data->spec.client & ~x_.resourceMask] = pid_t(pid);
        }
  }

  struct WindowCookies {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t origin;
    xcb_get_property_cookie_t state, type, desktop, frame, gtkFrame, pid;
  };

  // Wait 3: the facts of the windows in order (front to back): with full,
  // all of them; else what tells whether the window is on screen. A window
  // destroyed since it was listed is left out.
  std::vector<x11::WindowFacts> readWindows(const std::vector<xcb_window_t>& order, bool full) {
    std::vector<WindowCookies> cookies(order.size());
    std::vector<x11::WindowFacts> facts;
    size_t sent = 0;
    for (size_t read = 0; read < order.size() && !x_.broken(); ++read) {
      if (read % kBatchWindows == 0)
        for (; sent < std::min(order.size(), read + 2 * kBatchWindows); ++sent)
          cookies[sent] = askWindow(order[sent], full);
      if (auto f = windowFacts(order[read], cookies[read], full))
        facts.push_back(std::move(*f));
    }
    return facts;
  }

  WindowCookies askWindow(xcb_window_t w, bool full) {
    auto* x = x_.x;
    xcb_connection_t* c = x_.c;
    auto prop = [&](Atom a, uint32_t n) {
      return x_.atoms[a] ? x_.property(w, a, n) : xcb_get_property_cookie_t{0};
    };
    WindowCookies k{};
    k.attributes = x->xcb_get_window_attributes(c, w);
    k.state = prop(kWmState, 64);
    k.desktop = prop(kWmDesktop, 1);
    if (!full)
      return k;
    k.geometry = x->xcb_get_geometry(c, w);
    k.origin = x->xcb_translate_coordinates(c, w, x_.root, 0, 0);
    k.type = prop(kWmWindowType, 16);
    k.frame = prop(kFrameExtents, 4);
    k.gtkFrame = prop(kGtkFrameExtents, 4);
    if (!clientPids_.count(w & ~x_.resourceMask))  // the hint only where the server has none
      k.pid = prop(kWmPid, 1);
    return k;
  }

  std::optional<x11::WindowFacts> windowFacts(xcb_window_t w, const WindowCookies& k, bool full) {
    xcb_generic_error_t* e = nullptr;
    auto attrs = x_.reply<xcb_get_window_attributes_reply_t>(k.attributes.sequence, &e);
    std::free(std::exchange(e, nullptr));
    Reply<xcb_get_geometry_reply_t> geometry;
    Reply<xcb_translate_coordinates_reply_t> origin;
    if (full) {
      geometry = x_.reply<xcb_get_geometry_reply_t>(k.geometry.sequence, &e);
      std::free(std::exchange(e, nullptr));
      origin = x_.reply<xcb_translate_coordinates_reply_t>(k.origin.sequence, &e);
      std::free(std::exchange(e, nullptr));
    }
    auto read = [&](xcb_get_property_cookie_t cookie) {
      return cookie.sequence ? x_.cardinals(cookie) : std::nullopt;
    };
    auto state = read(k.state), type = read(k.type), desktop = read(k.desktop),
         frame = read(k.frame), gtkFrame = read(k.gtkFrame), pidHint = read(k.pid);
    if (!attrs || (full && (!geometry || !origin)))
      return std::nullopt;  // destroyed since it was listed

    x11::WindowFacts f;
    f.id = w;
    f.viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    f.overrideRedirect = attrs->override_redirect != 0;
    f.inputOnly = attrs->_class == XCB_WINDOW_CLASS_INPUT_ONLY;
    f.hints = (state ? x11::hintsOf(*state, stateHints_) : 0) |
              (type ? x11::hintsOf(*type, typeHints_) : 0);
    if (desktop && !desktop->empty())
      f.desktop = (*desktop)[0];
    if (full)
      f.client = Rect{double(origin->dst_x), double(origin->dst_y), double(geometry->width),
                      double(geometry->height)};
    f.frame = std::move(frame);
    f.gtkFrame = std::move(gtkFrame);
    if (auto it = clientPids_.find(w & ~x_.resourceMask); it != clientPids_.end())
      f.serverPid = it->second;
    if (pidHint && !pidHint->empty())
      f.pidHint = (*pidHint)[0];
    return f;
  }

  // The process behind any window, top-level or not.
  std::optional<pid_t> pidOfWindow(xcb_window_t w, std::string* error) {
    if (!snapshot(error))
      return std::nullopt;
    if (auto it = clientPids_.find(w & ~x_.resourceMask); it != clientPids_.end())
      return it->second;
    if (!x_.atoms[kWmPid])
      return std::nullopt;
    SigpipeBlocked quiet;
    x_.startQuery();
    auto v = x_.cardinals(x_.property(w, kWmPid, 1));
    if (!v || v->empty() || (*v)[0] == 0 || (*v)[0] >= (1u << 30))
      return std::nullopt;
    return pid_t((*v)[0]);
  }

  enum class State { kNone, kTaken, kFailed };
  State state_ = State::kNone;
  WindowQuery taken_;  // what the snapshot covers
  std::string snapshotError_;
  XConnection x_;
  bool ewmh_ = false;
  std::vector<x11::Window> windows_;  // front to back
  std::vector<DisplayInfo> displays_;
  std::map<uint32_t, pid_t> clientPids_;  // by resource id base
  // This server's atoms of the hints in _NET_WM_STATE and _NET_WM_WINDOW_TYPE.
  std::vector<std::pair<uint32_t, x11::Hint>> stateHints_, typeHints_;
};

}  // namespace

WindowServer& x11WindowServer() {
  static LinuxWindowServer* s = new LinuxWindowServer();
  return *s;
}

}  // namespace vesko::platform
