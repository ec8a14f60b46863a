// The Wayland side of the window server: session choice, window numbers, the
// merge with XWayland's windows, and sway's replies.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/window_server/linux/desktop_windows.h"
#include "platform/window_server/linux/kwin_script.h"
#include "platform/window_server/linux/sway_ipc.h"

namespace vesko::platform {
namespace {

using desktop::Compositor;

// Rows give waylandDisplay, currentDesktop and a sway socket path. A desktop name counts only
// beside a Wayland display and must equal a whole entry of the colon-separated list:
// GNOME-Flashback:GNOME matches by its second entry, KDEX does not match KDE. A sway socket is
// enough by itself, as the last row shows.
TEST(DesktopWindows, CompositorOfTheSession) {
  struct Case {
    desktop::Session session;
    Compositor expected;
  } cases[] = {
      {{"", "", ""}, Compositor::kNone},
      {{"", "KDE", ""}, Compositor::kNone},  // an X11 session of Plasma
      {{"wayland-0", "KDE", ""}, Compositor::kKWin},
      {{"wayland-0", "ubuntu:GNOME", ""}, Compositor::kGnomeShell},
      {{"wayland-0", "GNOME-Flashback:GNOME", ""}, Compositor::kGnomeShell},
      {{"wayland-0", "XFCE", ""}, Compositor::kNone},
      {{"wayland-0", "KDEX", ""}, Compositor::kNone},
      {{"wayland-1", "sway", "/run/user/1000/sway-ipc.sock"}, Compositor::kSway},
      {{"", "", "/run/user/1000/sway-ipc.sock"}, Compositor::kSway},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desktop::compositorOf(c.session), c.expected)
        << c.session.waylandDisplay << " " << c.session.currentDesktop;
}

// An entry is a file name and the uid that owns the file. A socket qualifies when its owner is the
// given uid, 1000, and the pid at the end of its name is running; the uid written in the name does
// not count. Malformed names are passed over. The answer is empty when no socket qualifies and
// also when two do, since either could be the session's.
TEST(DesktopWindows, SwaySocketOfTheSession) {
  // Only 666 is dead. The row with 666 and 77 therefore has one live socket left and gets an
  // answer, while 76 and 77 both live and give none.
  auto running = [](pid_t pid) { return pid != 666; };
  struct Case {
    std::vector<desktop::FolderEntry> entries;
    const char* expected;
  } cases[] = {
      {{{"bus", 1000}, {"wayland-1", 1000}, {"sway-ipc.1000.4242.sock", 1000}},
       "sway-ipc.1000.4242.sock"},
      {{{"sway-ipc.0.4242.sock", 1000}}, "sway-ipc.0.4242.sock"},  // sway's own namespace
      {{{"sway-ipc.1000.4242.sock", 1001}}, ""},                   // another user's
      {{{"sway-ipc.1000.666.sock", 1000}, {"sway-ipc.1000.77.sock", 1000}},
       "sway-ipc.1000.77.sock"},
      {{{"sway-ipc.1000.76.sock", 1000}, {"sway-ipc.1000.77.sock", 1000}}, ""},  // two
      {{{"sway-ipc.1000..sock", 1000}, {"sway-ipc.1000.x1.sock", 1000},
        {"sway-ipc.1000.12", 1000}, {"sway-ipc.77.sock", 1000}},
       ""},
      {{}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desktop::swaySocketAmong(c.entries, 1000, running), c.expected) << c.expected;
}

TEST(DesktopWindows, WaylandNumbersNeverLookLikeXIds) {
  // The number keeps the low 31 bits of the id and sets bit 31. X ids stay below 2^29, so both
  // kinds can share one number space.
  EXPECT_EQ(desktop::waylandWindowNumber(uint64_t(5)), 0x80000005u);
  // The higher bits of the id are lost, so this one gets the same number as 5. Equal numbers are
  // possible, and desktop::merge has to tell such windows apart.
  EXPECT_EQ(desktop::waylandWindowNumber(uint64_t(0x180000005)), 0x80000005u);
  EXPECT_EQ(desktop::waylandWindowNumber("{6b5c1a77-d1d2-4a2e-9a0e-3c8f1f0e2b11}"),
            desktop::waylandWindowNumber("{6b5c1a77-d1d2-4a2e-9a0e-3c8f1f0e2b11}"));
  EXPECT_NE(desktop::waylandWindowNumber("{6b5c1a77-d1d2-4a2e-9a0e-3c8f1f0e2b11}"),
            desktop::waylandWindowNumber("{6b5c1a77-d1d2-4a2e-9a0e-3c8f1f0e2b12}"));
  for (const char* id : {"", "a", "{00000000-0000-0000-0000-000000000000}"})
    EXPECT_GE(desktop::waylandWindowNumber(id), 1u << 29) << id;
}

TEST(DesktopWindows, OutputsNumberedAsTheXServerNumbersThem) {
  // The monitors are not in the order of the outputs: output 0 matches the second entry and output
  // 1 the first. A lookup by index instead of by bounds would swap 77 and 78.
  std::vector<DisplayInfo> x11{{77, {1280, 0, 800, 600}}, {78, {0, 0, 1280, 720}}};
  EXPECT_EQ(desktop::displayIdOfOutput({0, 0, 1280, 720}, 0, x11), 78u);
  EXPECT_EQ(desktop::displayIdOfOutput({1280, 0, 800, 600}, 1, x11), 77u);
  // No X server, or no monitor there: as XWayland names the one at that index.
  EXPECT_EQ(desktop::displayIdOfOutput({0, 0, 1280, 720}, 1, {}),
            desktop::displayIdOf("XWAYLAND1"));
  // The bounds must match exactly. A height of 721 against 720 finds no monitor, so the id comes
  // from the name at index 0.
  EXPECT_EQ(desktop::displayIdOfOutput({0, 0, 1280, 721}, 0, x11),
            desktop::displayIdOf("XWAYLAND0"));
}

// Case is ignored and a trailing .desktop is taken off either side; what remains must be equal in
// full, so firefox is not firefox-esr and a space is not a hyphen. An empty name matches nothing,
// not even another empty one.
TEST(DesktopWindows, ApplicationNamesOfPowerDevil) {
  struct Case {
    const char* given;
    const char* candidate;
    bool same;
  } cases[] = {
      {"firefox", "firefox", true},
      {"Firefox", "firefox", true},
      {"org.kde.haruna.desktop", "org.kde.haruna", true},
      {"org.kde.haruna", "org.kde.haruna.desktop", true},
      {"firefox", "firefox-esr", false},
      {"", "", false},
      {".desktop", "", false},
      {"Google Chrome", "google-chrome", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desktop::namesApplication(c.given, c.candidate), c.same)
        << c.given << " / " << c.candidate;
}

desktop::Window wl(uint32_t number, std::optional<pid_t> pid = 10) {
  desktop::Window w;
  w.number = number;
  w.pid = pid;
  w.onScreen = true;
  w.layer = 0;
  w.bounds = Rect{0, 0, 100, 100};
  return w;
}

// An XWayland window as the compositor reports it. For xid 0x400001 its own number is 0x804003E9,
// so a merged window numbered 0x400001 must have got that from the xid. The x of 5 differs from
// the 0 of wl and the 1 of the X record below.
desktop::Window xw(uint32_t xid, std::optional<pid_t> pid = 20) {
  auto w = wl(desktop::waylandWindowNumber(uint64_t(xid) + 1000), pid);
  w.xid = xid;
  w.bounds = Rect{5, 5, 50, 50};
  return w;
}

// The compositor decides which windows there are, their order and their bounds; pid and layer come
// from the X record with the same xid, unless they are unset there. Mind the columns: a WindowInfo
// row has the layer before the pid, so 3, 33 in the second case comes out as pid 33 and layer 3.
TEST(DesktopWindows, MergeWithXWayland) {
  struct Case {
    const char* name;
    std::vector<desktop::Window> compositor;
    std::vector<WindowInfo> x11;
    // number, pid, layer of each merged window
    std::vector<std::tuple<uint32_t, std::optional<pid_t>, std::optional<int32_t>>> expected;
  } cases[] = {
      {"no X server", {wl(0x80000001), xw(0x400001)}, {},
       {{0x80000001, 10, 0}, {0x400001, 20, 0}}},
      {"the X server's pid and type win, the compositor's order and bounds stay",
       {xw(0x400001, 999), wl(0x80000002)},
       {{0x400001, 3, 33, Rect{1, 1, 1, 1}}},
       {{0x400001, 33, 3}, {0x80000002, 10, 0}}},
      {"an X record without a pid keeps the compositor's",
       {xw(0x400001, 44)}, {{0x400001, std::nullopt, std::nullopt, std::nullopt}},
       {{0x400001, 44, 0}}},
      {"X windows the compositor does not list are left out",
       {wl(0x80000001)}, {{0x400007, 0, 5, Rect{0, 0, 9, 9}}}, {{0x80000001, 10, 0}}},
      {"a second window with one X id is dropped",
       {xw(0x400001, 1), xw(0x400001, 2)}, {}, {{0x400001, 1, 0}}},
      {"colliding Wayland numbers take the next free one",
       {wl(0x80000005, 1), wl(0x80000005, 2), wl(0x80000006, 3)}, {},
       {{0x80000005, 1, 0}, {0x80000006, 2, 0}, {0x80000007, 3, 0}}},
      {"and wrap within the tagged numbers",
       {wl(0xFFFFFFFF, 1), wl(0xFFFFFFFF, 2)}, {}, {{0xFFFFFFFF, 1, 0}, {0x80000000, 2, 0}}},
      {"an untagged number is tagged", {wl(7)}, {}, {{0x80000007, 10, 0}}},
  };
  for (auto& c : cases) {
    // Numbers are settled front to back. In the colliding case the first window keeps 0x80000005,
    // the second moves to 0x80000006, and the third, whose own number that was, goes to
    // 0x80000007. After 0xFFFFFFFF the search goes on at 0x80000000 and not at 0, where the X ids
    // are.
    auto merged = desktop::merge(c.compositor, c.x11);
    ASSERT_EQ(merged.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < merged.size(); ++i) {
      auto [number, pid, layer] = c.expected[i];
      EXPECT_EQ(merged[i].number, number) << c.name << " #" << i;
      EXPECT_EQ(merged[i].pid, pid) << c.name << " #" << i;
      EXPECT_EQ(merged[i].layer, layer) << c.name << " #" << i;
      // Comparing by index works because the one dropped window stands last in its row. An x of 1
      // here would mean that the X record's bounds had been taken.
      EXPECT_EQ(merged[i].bounds->x, c.compositor[i].bounds->x) << c.name << " #" << i;
    }
  }
}

// The front-most window decides, counting those that are on screen, on layer 0 and on the asked
// display. In the second check full is first in the list but lies on a, so plain decides for b. An
// id that names no output gives nullopt, which differs from the 0 of an ordinary space.
TEST(DesktopWindows, SpaceTypeFromTheFrontWindow) {
  const uint32_t a = 7, b = 8;
  std::vector<DisplayInfo> outputs{{a, {0, 0, 100, 100}}, {b, {100, 0, 100, 100}}};
  auto full = wl(1), plain = wl(2), hidden = wl(3), panel = wl(4);
  full.fullscreen = true;
  hidden.fullscreen = true;
  hidden.onScreen = false;
  panel.layer = 20;
  panel.fullscreen = true;
  plain.bounds = Rect{100, 0, 50, 50};
  EXPECT_EQ(desktop::spaceTypeOf({full, plain}, outputs, a), kFullscreenSpaceType);
  EXPECT_EQ(desktop::spaceTypeOf({full, plain}, outputs, b), 0);
  EXPECT_EQ(desktop::spaceTypeOf({hidden, panel}, outputs, a), 0);  // nothing ordinary in front
  EXPECT_EQ(desktop::spaceTypeOf({plain, full}, outputs, 9), std::nullopt);
}

// A sway tree: the scratchpad's hidden view, then on HEADLESS-1's workspace
// a tiled view with its title bar, a tab behind another, two floating ones
// (the last raised in front), an XWayland view and a fullscreen one.
constexpr const char* kTree = R"({
 "id": 1, "type": "root", "nodes": [
  {"id": 2147483647, "type": "output", "name": "__i3", "nodes": [
    {"id": 2147483646, "type": "workspace", "name": "__i3_scratch", "nodes": [],
     "floating_nodes": [
      {"id": 9, "type": "floating_con", "pid": 109, "app_id": "scratch", "visible": false,
       "fullscreen_mode": 0, "rect": {"x": 0, "y": 0, "width": 10, "height": 10}}]}]},
  {"id": 3, "type": "output", "name": "HEADLESS-1", "nodes": [
    {"id": 4, "type": "workspace", "name": "1", "nodes": [
      {"id": 5, "type": "con", "pid": 105, "app_id": "org.example.Tiled", "visible": true,
       "fullscreen_mode": 0, "inhibit_idle": true, "shell": "xdg_shell",
       "rect": {"x": 0, "y": 25, "width": 640, "height": 695},
       "deco_rect": {"x": 0, "y": 0, "width": 640, "height": 25}},
      {"id": 20, "type": "con", "layout": "tabbed", "nodes": [
        {"id": 21, "type": "con", "pid": 121, "visible": false, "fullscreen_mode": 0,
         "rect": {"x": 640, "y": 0, "width": 640, "height": 720}},
        {"id": 22, "type": "con", "pid": 122, "visible": true, "fullscreen_mode": 0,
         "shell": "xwayland", "window": 4194305, "app_id": null,
         "window_properties": {"class": "XwinFixture"},
         "rect": {"x": 640, "y": 0, "width": 640, "height": 720}}]},
      {"id": 8, "type": "con", "pid": 108, "visible": true, "fullscreen_mode": 1,
       "rect": {"x": 0, "y": 0, "width": 1280, "height": 720}}],
     "floating_nodes": [
      {"id": 6, "type": "floating_con", "pid": 106, "visible": true, "fullscreen_mode": 0,
       "rect": {"x": 10, "y": 10, "width": 100, "height": 100}},
      {"id": 7, "type": "floating_con", "pid": 107, "visible": true, "fullscreen_mode": 0,
       "rect": {"x": 20, "y": 20, "width": 0, "height": 100}}]}]}]})";

// The tree is flattened: fullscreen views first, then floating ones from last to first, then tiled
// ones in tree order, and views that are not visible at the end. A container such as the tabbed
// one with id 20 gives no window of its own.
TEST(SwayIpc, TreeFrontToBack) {
  std::vector<desktop::Window> w;
  ASSERT_TRUE(sway::parseTree(kTree, &w));
  std::vector<pid_t> order;
  for (const auto& v : w)
    order.push_back(v.pid.value_or(-1));
  // 107 follows 106 in floating_nodes and so lies above it. 109 ends up near the back although the
  // scratchpad comes first in the tree, because it is not visible.
  EXPECT_EQ(order, (std::vector<pid_t>{108, 107, 106, 105, 122, 109, 121}));
  EXPECT_TRUE(w[0].fullscreen);
  EXPECT_EQ(w[0].number, 0x80000008u);
  EXPECT_FALSE(w[1].bounds);  // no area
  const auto& tiled = w[3];
  EXPECT_TRUE(tiled.inhibitsIdle && tiled.onScreen && !tiled.fullscreen && !tiled.xid);
  EXPECT_EQ(tiled.appId, "org.example.Tiled");
  // The rect starts at y 25 and is 695 high. With the 25 of deco_rect above it, the window starts
  // at 0 and is 720 high.
  EXPECT_EQ(tiled.bounds->y, 0);  // the title bar counts
  EXPECT_EQ(tiled.bounds->height, 720);
  const auto& x = w[4];
  EXPECT_EQ(x.xid, 4194305u);
  EXPECT_EQ(x.appId, "XwinFixture");
  EXPECT_FALSE(w[5].onScreen);
  EXPECT_FALSE(w[6].onScreen);

  // The parser may refuse such text or read it as an empty tree. Refusing must leave the window
  // already in the vector, and success must have removed it, so that an old window cannot pass for
  // a fresh answer.
  for (const char* bad : {"", "[]", "{", "null", "{\"nodes\": 5}"}) {
    std::vector<desktop::Window> none{wl(1)};
    bool ok = sway::parseTree(bad, &none);
    EXPECT_TRUE(ok ? none.empty() : none.size() == 1) << bad;
  }
}

TEST(SwayIpc, ActiveOutputs) {
  std::vector<desktop::Output> o;
  ASSERT_TRUE(sway::parseOutputs(
      R"([{"name": "HEADLESS-1", "active": true, "rect": {"x": 0, "y": 0, "width": 1280,
           "height": 720}},
          {"name": "HDMI-A-1", "active": false, "rect": {"x": 0, "y": 0, "width": 0, "height": 0}},
          {"name": "DP-2", "active": true, "rect": {"x": 1280, "y": 0, "width": 960,
           "height": 540}}])",
      &o));
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[1].name, "DP-2");
  EXPECT_EQ(o[1].bounds.x, 1280);
  EXPECT_FALSE(sway::parseOutputs("{}", &o));
}

// A compositor on a socket that answers each request as told.
class FakeSway {
 public:
  // The socket is listening before the thread starts, so a client may connect as soon as the
  // constructor returns. One connection is served, and closing it afterwards shows the client the
  // end of the stream.
  explicit FakeSway(std::function<void(int fd)> serve) {
    path_ = ::testing::TempDir() + "/sway-ipc." + std::to_string(::getpid()) + ".sock";
    ::unlink(path_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    thread_ = std::thread([this, serve] {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0)
        return;
      serve(fd);
      ::close(fd);
    });
  }
  // The order matters. The shutdown wakes a thread that still waits in accept, join waits until it
  // no longer uses listener_, and only then is the descriptor closed, as its number could be given
  // to another file at once.
  ~FakeSway() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int listener_ = -1;
  std::thread thread_;
};

// The header has 14 bytes: 6 of i3-ipc, then the payload's length and the type with 4 bytes each
// in the host's byte order. The length therefore sits at offset 6, where the "too long" case
// overwrites it.
std::string message(uint32_t type, const std::string& payload) {
  std::string m = "i3-ipc";
  uint32_t n = uint32_t(payload.size());
  m.append(reinterpret_cast<const char*>(&n), 4);
  m.append(reinterpret_cast<const char*>(&type), 4);
  return m + payload;
}

// The tree reply, type 4, has to come before the outputs, type 3, and a gap or a wrong order fails
// the whole read. "cut short" ends after 100 bytes, 86 of them payload; "too long" claims a
// payload of 0x7FFFFFFF bytes.
TEST(SwayIpc, ReadsBothOrNothing) {
  const std::string outputs =
      R"([{"name": "HEADLESS-1", "active": true, "rect": {"x": 0, "y": 0, "width": 1280,
          "height": 720}}])";
  struct Case {
    const char* name;
    std::string replies;  // what the compositor sends once it has both requests
    bool ok;
    bool numbersOnly = false;  // a read for numbers alone asks for the tree alone
  } cases[] = {
      {"both", message(4, kTree) + message(3, outputs), true},
      {"silent", "", false},
      {"only the tree", message(4, kTree), false},
      {"out of order", message(3, outputs) + message(4, kTree), false},
      {"not the protocol", "i3-ipX" + message(4, kTree).substr(6), false},
      {"cut short", message(4, kTree).substr(0, 100), false},
      {"too long", message(4, std::string()).replace(6, 4, "\xff\xff\xff\x7f", 4), false},
      {"numbers from the tree alone", message(4, kTree), true, true},
  };
  for (const auto& c : cases) {
    // The lambda refers to c. As sway belongs to the loop body, its destructor joins the thread
    // before the next case begins.
    FakeSway sway([&](int fd) {
      char buf[28];
      // A request without a payload is a bare header of 14 bytes, so two of them make 28.
      size_t got = 0, want = c.numbersOnly ? 14 : 28;
      while (got < want) {
        ssize_t k = ::recv(fd, buf + got, want - got, 0);
        if (k <= 0)
          return;
        got += size_t(k);
      }
      EXPECT_EQ(std::string(buf, 6), "i3-ipc") << c.name;
      (void)::send(fd, c.replies.data(), c.replies.size(), MSG_NOSIGNAL);
      // Returning at once would close the connection and test the end of the stream instead.
      // Waiting for a byte keeps it open, so the client has to run into its time limit.
      if (std::string_view(c.name) == "silent") {
        char b;
        (void)::recv(fd, &b, 1, 0);  // until the client gives up
      }
    });
    // The window put in beforehand tells the outcomes apart: 1 is untouched, 7 is replaced, and 8
    // would be appended.
    std::vector<desktop::Window> w{wl(1)};
    std::vector<desktop::Output> o;
    std::string error;
    WindowQuery query;
    if (c.numbersOnly)
      query.fields = WindowFields::kNumbers;
    EXPECT_EQ(sway::read(sway.path(), 200, 600, query, &w, &o, &error), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(w.size(), 7u);
      EXPECT_EQ(o.size(), c.numbersOnly ? 0u : 1u);
      EXPECT_TRUE(error.empty());
    } else {
      EXPECT_EQ(w.size(), 1u) << c.name;  // untouched
      EXPECT_FALSE(error.empty()) << c.name;
    }
  }
  std::vector<desktop::Window> w;
  std::vector<desktop::Output> o;
  std::string error;
  EXPECT_FALSE(sway::read(::testing::TempDir() + "/no-such.sock", 200, 600, {}, &w, &o, &error));
}

// Rows are sorted by stacking order, highest first: 9, 7, 3, 2, 1 gives the pids 13, 12, 11, 15,
// 14. The layer does not matter for that, as {a} on layer 6 comes behind {c} on layer 3. A row may
// end early, as {c} does without its two names, and entries that are not arrays are passed over.
TEST(KWinScript, ReportFrontToBack) {
  // KWin stacks from the bottom; its ids are UUIDs; X windows have a window
  // id; a minimised window or one on another desktop is not shown.
  // A row: id, pid, window id, x, y, width, height, fullscreen, minimised,
  // layer, stacking order, on the current desktop, resource class, desktop
  // file name.
  constexpr const char* kReport = R"({"windows": [
    ["{a}", 11, 0, 0, 0, 1280, 720, true, false, 6, 3, true, "haruna", "org.kde.haruna"],
    ["{b}", 12, 4194305, 10, 10, 100, 100, false, false, 2, 7, true, "XwinFixture", ""],
    ["{c}", 13, null, 0, 680, 1280, 40, null, false, 3, 9, true],
    ["{d}", 14, 0, 0, 0, 10, 10, false, true, 2, 1, true],
    ["{e}", 15, 0, 0, 0, 0, 10, false, false, 2, 2, false],
    "junk", {"id": "{f}"}],
   "screens": [{"x": 0, "y": 0, "width": 1280, "height": 720}, {"x": 1, "width": 5}]})";
  std::vector<desktop::Window> w;
  std::vector<Rect> screens;
  ASSERT_TRUE(kwin::parseReport(kReport, &w, &screens));
  std::vector<pid_t> order;
  for (const auto& v : w)
    order.push_back(*v.pid);
  EXPECT_EQ(order, (std::vector<pid_t>{13, 12, 11, 15, 14}));
  EXPECT_EQ(w[0].layer, 20);
  EXPECT_EQ(w[1].xid, 4194305u);
  // The desktop file name is the first choice, as {a} shows; {b} has an empty one and falls back
  // to its resource class.
  EXPECT_EQ(w[1].appId, "XwinFixture");
  EXPECT_TRUE(w[2].fullscreen && w[2].onScreen && !w[2].xid);
  EXPECT_EQ(w[2].layer, 0);
  EXPECT_EQ(w[2].appId, "org.kde.haruna");
  EXPECT_EQ(w[2].number, desktop::waylandWindowNumber("{a}"));
  EXPECT_FALSE(w[3].onScreen || w[3].bounds);
  EXPECT_FALSE(w[4].onScreen);
  // The second screen lacks y and height and is left out.
  ASSERT_EQ(screens.size(), 1u);
  for (const char* bad : {"", "[]", "{}", R"({"windows": {}, "screens": []})"})
    EXPECT_FALSE(kwin::parseReport(bad, &w, &screens)) << bad;
  EXPECT_EQ(w.size(), 5u);  // untouched
}

TEST(KWinScript, ShownListOfNumbersAlone) {
  // window-onscreen's report: the windows on screen, X ones by their X ids.
  std::vector<desktop::Window> w;
  std::vector<Rect> screens;
  // Text is a Wayland id and a number an X id. 0, -3, the object and 4294967296, which is 2^32 and
  // needs a 33rd bit, are passed over without failing the report.
  ASSERT_TRUE(kwin::parseReport(
      R"({"windows": [], "screens": [], "shown": ["{a}", 4194305, 0, -3, 4294967296, {}]})", &w,
      &screens));
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].number, desktop::waylandWindowNumber("{a}"));
  EXPECT_FALSE(w[0].xid || w[0].pid || w[0].bounds);
  EXPECT_EQ(w[1].xid, 4194305u);
  EXPECT_TRUE(w[0].onScreen && w[1].onScreen);
  EXPECT_TRUE(screens.empty());
  // The list may be absent, as in the report of the test above, but if present it must be an
  // array.
  EXPECT_FALSE(kwin::parseReport(R"({"windows": [], "screens": [], "shown": {}})", &w, &screens));
  EXPECT_EQ(w.size(), 2u);  // untouched
}

// A layer outside the known ones, here -1 or 11, counts as an ordinary window. So does 6, the
// layer of the fullscreen row in ReportFrontToBack, which lets such a window decide the space
// type. The levels 20, 25 and 101 are those the GNOME list gives docks, notifications and
// tooltips.
TEST(KWinScript, LayersAsWindowLevels) {
  struct Case {
    int layer;
    int32_t level;
  } cases[] = {{-1, 0},  {0, -2147483623}, {1, 0},    {2, 0},  {3, 20},  {4, 3},   {5, 25},
               {6, 0},   {7, 101},         {8, 25},   {9, 25}, {10, 101}, {11, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(kwin::levelOfLayer(c.layer), c.level) << c.layer;
}

TEST(KWinScript, ScriptNamesItsListenerAndItself) {
  for (bool shownOnly : {false, true}) {
    // The arguments have to reach the script as string literals, so the parts searched for below
    // include the quotation marks.
    std::string s = kwin::scriptText(":1.42", "00ff", kwin::pluginName(3), shownOnly);
    EXPECT_EQ(s.find('@'), std::string::npos);
    for (const char* part : {"\":1.42\"", "\"00ff\"", "\"com.kestrovane.vesko.windows-3\"",
                             kwin::kReportPath, kwin::kReportInterface, "unloadScript",
                             shownOnly ? "SHOWN = true" : "SHOWN = false"})
      EXPECT_NE(s.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace vesko::platform
