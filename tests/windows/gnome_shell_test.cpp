// Decoding the GNOME Shell extension's window list.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/window_server/linux/gnome_shell.h"

namespace vesko::platform {
namespace {

// A window entry in GVariant text with its frame. A dictionary's look-up
// finds the first of two entries with one key: extra overrides.
std::string entry(const std::string& extra) {
  return "{" + extra + (extra.empty() ? "" : ", ") +
         "'id': <uint64 4107111439>, 'x': <10>, 'y': <20>, 'width': <400>, "
         "'height': <300>, 'onActiveWorkspace': <true>, 'type': <'normal'>}";
}

struct Decoded {
  bool ok = false;
  std::vector<desktop::Window> windows;
  std::vector<desktop::Output> outputs;
};

Decoded decode(const std::string& text) {
  Decoded d;
  GVariant* v = g_variant_new_parsed(text.c_str());
  g_variant_ref_sink(v);
  d.ok = gnome::parseWindows(v, &d.windows, &d.outputs);
  g_variant_unref(v);
  return d;
}

TEST(GnomeShellWindows, OneEntry) {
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
      {"native", "'pid': <42>, 'appId': <'org.gnome.Settings'>, 'wmClass': <'x'>", kNative,
       true, 0, 42, "org.gnome.Settings"},
      {"class when no app id", "'wmClass': <'firefox'>", kNative, true, 0, std::nullopt,
       "firefox"},
      {"XWayland: named by its X id", "'xid': <uint32 4194307>", 4194307, true, 0,
       std::nullopt, ""},
      {"an X id past 29 bits is none", "'xid': <uint32 2684354561>", kNative, true, 0,
       std::nullopt, ""},
      {"minimised", "'minimized': <true>, 'hidden': <true>", kNative, false, 0, std::nullopt,
       ""},
      {"hidden", "'hidden': <true>", kNative, false, 0, std::nullopt, ""},
      {"no pid", "'pid': <0>", kNative, true, 0, std::nullopt, ""},
      {"a pid of the wrong type", "'pid': <uint32 42>", kNative, true, 0, std::nullopt, ""},
      {"dock", "'type': <'dock'>", kNative, true, 20, std::nullopt, ""},
      {"desktop", "'type': <'desktop'>", kNative, true, -2147483623, std::nullopt, ""},
      {"notification", "'type': <'notification'>", kNative, true, 25, std::nullopt, ""},
      {"tooltip", "'type': <'tooltip'>", kNative, true, 101, std::nullopt, ""},
      {"always on top", "'above': <true>", kNative, true, 3, std::nullopt, ""},
      {"fullscreen utility", "'type': <'utility'>, 'fullscreen': <true>", kNative, true, 0,
       std::nullopt, ""},
      {"an unknown type is ordinary", "'type': <'future'>", kNative, true, 0, std::nullopt,
       ""},
  };
  for (const auto& c : cases) {
    auto d = decode("([" + entry(c.extra) + "], @aa{sv} [])");
    ASSERT_TRUE(d.ok) << c.name;
    ASSERT_EQ(d.windows.size(), 1u) << c.name;
    const auto& w = d.windows[0];
    EXPECT_EQ(w.number, c.number) << c.name;
    EXPECT_EQ(w.onScreen, c.onScreen) << c.name;
    EXPECT_EQ(w.layer, c.layer) << c.name;
    EXPECT_EQ(w.pid, c.pid) << c.name;
    EXPECT_EQ(w.appId, c.appId) << c.name;
    EXPECT_EQ(w.xid.has_value(), c.number == 4194307) << c.name;
    ASSERT_TRUE(w.bounds) << c.name;
    EXPECT_EQ(w.bounds->x, 10);
    EXPECT_EQ(w.bounds->height, 300);
  }
}

TEST(GnomeShellWindows, ListsAndMonitors) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    size_t windows;
    std::vector<std::string> outputs;
  } cases[] = {
      {"empty", "(@aa{sv} [], @aa{sv} [])", true, 0, {}},
      {"another type", "([1, 2], [3])", false, 0, {}},
      {"one tuple member", "(@aa{sv} [],)", false, 0, {}},
      {"an entry without an id is passed over",
       "([{'x': <1>}, " + entry("") + "], @aa{sv} [])", true, 1, {}},
      {"an entry with an id of another type is passed over",
       "([{'id': <5>}], @aa{sv} [])", true, 0, {}},
      {"monitors by index; one without a size is passed over",
       "(@aa{sv} [], [{'x': <0>, 'y': <0>, 'width': <1280>, 'height': <720>}, {'x': <1280>}, "
       "{'x': <1280>, 'y': <0>, 'width': <800>, 'height': <600>, 'scale': <2.0>}])",
       true, 0, {"XWAYLAND0", "XWAYLAND2"}},
  };
  for (const auto& c : cases) {
    auto d = decode(c.text);
    EXPECT_EQ(d.ok, c.ok) << c.name;
    EXPECT_EQ(d.windows.size(), c.windows) << c.name;
    std::vector<std::string> names;
    for (const auto& o : d.outputs)
      names.push_back(o.name);
    EXPECT_EQ(names, c.outputs) << c.name;
  }
}

TEST(GnomeShellWindows, WindowWithoutAFrameIsNotOnScreen) {
  auto d = decode(
      "([{'id': <uint64 7>, 'x': <0>, 'y': <0>, 'width': <0>, 'height': <0>, "
      "'onActiveWorkspace': <true>}], @aa{sv} [])");
  ASSERT_EQ(d.windows.size(), 1u);
  EXPECT_FALSE(d.windows[0].bounds);
  EXPECT_FALSE(d.windows[0].onScreen);
  // On another workspace.
  d = decode("([" + entry("'onActiveWorkspace': <false>") + "], @aa{sv} [])");
  ASSERT_EQ(d.windows.size(), 1u);
  EXPECT_FALSE(d.windows[0].onScreen);
}

}  // namespace
}  // namespace vesko::platform
