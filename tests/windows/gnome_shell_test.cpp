// Decoding the GNOME Shell extension's window list.
#include <gtest/gtest.h>

#include "platform/window_server/linux/gnome_shell.h"

namespace vesko::platform {
namespace {

// A window entry with its frame. RapidJSON finds the first of two members
// with one name: extra overrides.
std::string entry(const std::string& extra) {
  // The comma goes in only after a non-empty extra, since JSON allows none at the start of an
  // object.
  return "{" + extra + (extra.empty() ? "" : ", ") +
         R"("id": 4107111439, "x": 10, "y": 20, "width": 400, "height": 300,
            "onActiveWorkspace": true, "type": "normal"})";
}

// Both lists are written even when empty, because a reply without monitors is refused as a whole.
std::string reply(const std::string& windows, const std::string& monitors = "") {
  return R"({"windows": [)" + windows + R"(], "monitors": [)" + monitors + "]}";
}

struct Decoded {
  bool ok = false;
  std::vector<desktop::Window> windows;
  std::vector<desktop::Output> outputs;
};

Decoded decode(const std::string& text) {
  Decoded d;
  d.ok = gnome::parseWindows(text, &d.windows, &d.outputs);
  return d;
}

// A window is off screen when it is minimised, hidden, on another workspace or without an area.
// Fullscreen outranks the type, so the fullscreen utility window is on layer 0. In the last row
// the byte 0xFF, which UTF-8 never contains, becomes the three bytes of the replacement character
// U+FFFD.
TEST(GnomeShellWindows, OneEntry) {
  // The id lies above 2^31, so it does not fit a signed 32-bit integer and has to be read as
  // unsigned. Its low 31 bits, 1959627791, go into the number beside the tag.
  constexpr uint32_t kNative = desktop::kWaylandWindowTag | (4107111439u & 0x7FFFFFFFu);
  struct Case {
    const char* name;
    std::string extra;
    uint32_t number;
    bool onScreen;
    int32_t layer;
    std::optional<pid_t> pid;
    std::string appId;
  } cases[] = {
      {"native", R"("pid": 42, "appId": "org.gnome.Settings", "wmClass": "x")", kNative, true, 0,
       42, "org.gnome.Settings"},
      {"class when no app id", R"("wmClass": "firefox")", kNative, true, 0, std::nullopt,
       "firefox"},
      {"XWayland: named by its X id", R"("xid": 4194307)", 4194307, true, 0, std::nullopt, ""},
      {"an X id past 29 bits is none", R"("xid": 2684354561)", kNative, true, 0, std::nullopt,
       ""},
      {"minimised", R"("minimized": true, "hidden": true)", kNative, false, 0, std::nullopt, ""},
      {"hidden", R"("hidden": true)", kNative, false, 0, std::nullopt, ""},
      {"on another workspace", R"("onActiveWorkspace": false)", kNative, false, 0, std::nullopt,
       ""},
      {"no frame yet", R"("width": 0, "height": 0)", kNative, false, 0, std::nullopt, ""},
      {"no pid", R"("pid": 0)", kNative, true, 0, std::nullopt, ""},
      {"a pid that is no number", R"("pid": "42")", kNative, true, 0, std::nullopt, ""},
      {"dock", R"("type": "dock")", kNative, true, 20, std::nullopt, ""},
      {"desktop", R"("type": "desktop")", kNative, true, -2147483623, std::nullopt, ""},
      {"notification", R"("type": "notification")", kNative, true, 25, std::nullopt, ""},
      {"tooltip", R"("type": "tooltip")", kNative, true, 101, std::nullopt, ""},
      {"always on top", R"("above": true)", kNative, true, 3, std::nullopt, ""},
      {"fullscreen utility", R"("type": "utility", "fullscreen": true)", kNative, true, 0,
       std::nullopt, ""},
      {"an unknown type is ordinary", R"("type": "future")", kNative, true, 0, std::nullopt, ""},
      {"a class in bad UTF-8 made valid", "\"wmClass\": \"a\xff\"", kNative, true, 0,
       std::nullopt, "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto d = decode(reply(entry(c.extra)));
    ASSERT_TRUE(d.ok) << c.name;
    ASSERT_EQ(d.windows.size(), 1u) << c.name;
    const auto& w = d.windows[0];
    EXPECT_EQ(w.number, c.number) << c.name;
    EXPECT_EQ(w.onScreen, c.onScreen) << c.name;
    EXPECT_EQ(w.layer, c.layer) << c.name;
    EXPECT_EQ(w.pid, c.pid) << c.name;
    EXPECT_EQ(w.appId, c.appId) << c.name;
    // The XWayland row is the one that expects 4194307. The id past 29 bits must leave xid unset
    // and not just the number alone.
    EXPECT_EQ(w.xid.has_value(), c.number == 4194307) << c.name;
    // The expectation is read off the row's text: a row that mentions width is taken to be the one
    // without an area. A new row with a usable width would need another rule here.
    EXPECT_EQ(w.bounds.has_value(), c.extra.find("width") == std::string::npos) << c.name;
  }
  auto d = decode(reply(entry("")));
  ASSERT_EQ(d.windows.size(), 1u);
  EXPECT_EQ(d.windows[0].bounds->x, 10);
  EXPECT_EQ(d.windows[0].bounds->height, 300);
}

// A missing list or text that is no object fails the whole reply, while a bad entry costs just
// itself. Of the five windows in the long case the first three have no id, a negative one and one
// given as text, so two are left.
TEST(GnomeShellWindows, ListsAndMonitors) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    size_t windows;
    std::vector<std::string> outputs;
  } cases[] = {
      {"empty", reply(""), true, 0, {}},
      {"no JSON", "windows", false, 0, {}},
      {"no object", "[]", false, 0, {}},
      {"no monitors", R"({"windows": []})", false, 0, {}},
      {"front to back, entries without an id passed over",
       reply(R"({"x": 1}, {"id": -5}, {"id": "7"}, )" + entry("") + ", " +
             entry(R"("id": 8)")),
       true, 2, {}},
      {"monitors by index; one without a size passed over",
       reply("", R"({"x": 0, "y": 0, "width": 1280, "height": 720}, {"x": 1280},
                   {"x": 1280, "y": 0, "width": 800, "height": 600, "scale": 2.0})"),
       true, 0, {"XWAYLAND0", "XWAYLAND2"}},
  };
  for (const auto& c : cases) {
    auto d = decode(c.text);
    EXPECT_EQ(d.ok, c.ok) << c.name;
    EXPECT_EQ(d.windows.size(), c.windows) << c.name;
    // The name carries the monitor's place in the reply, counting those passed over. The second
    // monitor has no size, yet the third stays XWAYLAND2 and does not move up to XWAYLAND1.
    std::vector<std::string> names;
    for (const auto& o : d.outputs)
      names.push_back(o.name);
    EXPECT_EQ(names, c.outputs) << c.name;
  }
  // The table checks counts alone; this checks that the windows keep the order of the reply.
  auto d = decode(reply(entry("") + ", " + entry(R"("id": 8)")));
  ASSERT_EQ(d.windows.size(), 2u);
  EXPECT_EQ(d.windows[1].number, desktop::kWaylandWindowTag | 8u);
}

}  // namespace
}  // namespace vesko::platform
