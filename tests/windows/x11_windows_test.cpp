// The window server's pure decisions: what a list read for one query
// answers of another, and how the X server's answers make the snapshot.
#include <gtest/gtest.h>

#include "platform/window_server/linux/desktop_windows.h"
#include "platform/window_server/linux/x11_windows.h"
#include "platform/window_server/window_server.h"

namespace vesko::platform {
namespace {

using V = std::vector<uint32_t>;

// The order of the arguments matters: covers asks whether the list read for taken can answer
// asked. A query without numbers means all windows, while an empty list means none, so the two
// must not be mixed up. Numbers compare as sets: 3, 1, 2 covers 2, 2, 3, but 1, 2 does not cover
// 2, 4.
TEST(WindowQueries, WhatAReadCovers) {
  constexpr auto kNumbers = WindowFields::kNumbers;
  struct Case {
    const char* name;
    WindowQuery taken, asked;
    bool covered;
  } cases[] = {
      {"everything answers anything", {}, {.fields = kNumbers, .numbers = V{5}}, true},
      {"numbers alone do not give the fields", {.fields = kNumbers}, {}, false},
      {"numbers answer numbers", {.fields = kNumbers}, {.fields = kNumbers}, true},
      {"a subset, in any order and repeated", {.numbers = V{3, 1, 2}},
       {.numbers = V{2, 2, 3}}, true},
      {"one window more", {.numbers = V{1, 2}}, {.numbers = V{2, 4}}, false},
      {"some windows do not answer all", {.numbers = V{1, 2}}, {}, false},
      {"no window answers none", {.numbers = V{}}, {.numbers = V{}}, true},
      {"desktop elements are the backend's to leave out",
       {.excludeDesktopElements = true}, {.excludeDesktopElements = false}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(covers(c.taken, c.asked), c.covered) << c.name;
}

// When several hints are set, the desktop type outranks fullscreen, fullscreen outranks dock, and
// dock outranks above. The order of the atoms does not matter, as 306 before 301 still gives the
// desktop. An atom of 0 must not match the hint that the server never interned, which also has 0.
TEST(X11Windows, HintsAndLayers) {
  // This server's atoms for a few hints; one it never interned is 0.
  const std::vector<std::pair<uint32_t, x11::Hint>> known = {
      {301, x11::kTypeDesktop},      {302, x11::kTypeDock},      {303, x11::kTypeUtility},
      {304, x11::kTypeNotification}, {305, x11::kTypeTooltip},   {306, x11::kStateFullscreen},
      {307, x11::kStateAbove},       {0, x11::kTypeDropdownMenu}};
  struct Case {
    const char* name;
    V atoms;
    int32_t layer;
  } cases[] = {
      {"no type: an ordinary window", {}, 0},
      {"an unknown type", {999}, 0},
      {"the desktop", {301}, x11::kDesktopLevel},
      {"the desktop even when fullscreen", {306, 301}, x11::kDesktopLevel},
      {"a dock", {302}, x11::kDockLevel},
      {"a fullscreen dock is an ordinary window", {302, 306}, 0},
      {"a notification", {304}, x11::kStatusLevel},
      {"a tooltip over a notification", {305}, x11::kPopUpMenuLevel},
      {"a utility window", {303}, x11::kFloatingLevel},
      {"kept above", {307}, x11::kFloatingLevel},
      {"a dock kept above stays a dock", {307, 302}, x11::kDockLevel},
      {"None matches no atom the server lacks", {0}, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(x11::layerOf(x11::hintsOf(c.atoms, known)), c.layer) << c.name;
}

// Extents come as left, right, top, bottom. The frame grows the client: 2, 3, 20, 4 turns 100, 50,
// 400x300 into 98, 30, 405x324. The GTK extents shrink the result: with both, 99, 49, 402x302
// becomes 109, 59, 382x282. A list without exactly four values counts as absent, and shadows of
// 200 and 200 use up the whole width of 400, so there are no bounds.
TEST(X11Windows, Bounds) {
  const Rect client{100, 50, 400, 300};
  using E = std::optional<std::vector<uint32_t>>;
  struct Case {
    const char* name;
    E frame, gtkFrame;
    std::optional<Rect> bounds;
  } cases[] = {
      {"the client window alone", std::nullopt, std::nullopt, client},
      {"the window manager's frame around it", V{2, 3, 20, 4}, std::nullopt,
       Rect{98, 30, 405, 324}},
      {"less a client-side decoration's shadows", std::nullopt, V{10, 10, 5, 15},
       Rect{110, 55, 380, 280}},
      {"both", V{1, 1, 1, 1}, V{10, 10, 10, 10}, Rect{109, 59, 382, 282}},
      {"extents of another length are none", V{2, 3, 20}, V{}, client},
      {"shadows that leave nothing", std::nullopt, V{200, 200, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto b = x11::boundsOf(client, c.frame, c.gtkFrame);
    ASSERT_EQ(b.has_value(), c.bounds.has_value()) << c.name;
    if (b) {
      EXPECT_TRUE(b->x == c.bounds->x && b->y == c.bounds->y && b->width == c.bounds->width &&
                  b->height == c.bounds->height)
          << c.name << ": " << b->x << "," << b->y << " " << b->width << "x" << b->height;
    }
  }
}

// The server lists windows from the bottom up, so the result is reversed. max is applied before
// the numbers asked for: with 1, 2, 3, 4 and a max of 2 just 4 and 3 are considered, and asking
// for 1 and 4 gives 4. Repeated numbers give one window, and unknown ones such as 7 give none.
TEST(X11Windows, WindowsToRead) {
  struct Case {
    const char* name;
    x11::Root root;
    std::optional<V> numbers;
    size_t max;
    V order;
  } cases[] = {
      {"the stacking list, front to back", {V{1, 2, 3}, {9, 8}, {}}, std::nullopt, 10,
       {3, 2, 1}},
      {"without one, the root's children", {std::nullopt, {9, 8}, {}}, std::nullopt, 10, {8, 9}},
      {"an empty stacking list is still the window manager's", {V{}, {9}, {}}, std::nullopt, 10,
       {}},
      {"only those asked for, in the server's order", {V{1, 2, 3, 4}, {}, {}}, V{1, 3, 3, 7}, 10,
       {3, 1}},
      {"the front-most max of them", {V{1, 2, 3, 4}, {}, {}}, std::nullopt, 2, {4, 3}},
      {"one asked for beyond max is not read", {V{1, 2, 3, 4}, {}, {}}, V{1, 4}, 2, {4}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(x11::windowsToRead(c.root, c.numbers, c.max), c.order) << c.name;
}

TEST(X11Windows, Merge) {
  auto viewable = [](uint32_t id) {
    x11::WindowFacts f;
    f.id = id;
    f.viewable = true;
    return f;
  };
  struct Case {
    const char* name;
    bool ewmh;
    std::optional<uint32_t> currentDesktop;
    x11::WindowFacts facts;
    std::optional<bool> onScreen;  // nullopt: not a client window
    std::optional<pid_t> pid;
  };
  // The cases are built step by step because f is changed between them. Each push_back stores f as
  // it is at that moment, so moving one of these lines changes what the cases after it test.
  std::vector<Case> cases;
  cases.push_back({"a mapped window", true, std::nullopt, viewable(1), true, std::nullopt});
  auto f = viewable(2);
  f.viewable = false;
  cases.push_back({"an unmapped one", true, std::nullopt, f, false, std::nullopt});
  f = viewable(3);
  f.hints = x11::kStateHidden;
  cases.push_back({"a hidden (minimised) one", true, std::nullopt, f, false, std::nullopt});
  f = viewable(4);
  f.desktop = 1;
  cases.push_back({"on another desktop", true, 0u, f, false, std::nullopt});
  cases.push_back({"on this desktop", true, 1u, f, true, std::nullopt});
  f.desktop = x11::kAllDesktops;
  cases.push_back({"on every desktop", true, 0u, f, true, std::nullopt});
  f.desktop = 1;
  cases.push_back({"no current desktop: on screen", true, std::nullopt, f, true, std::nullopt});
  // The same facts give two answers. Among the root's children such a window is no client and is
  // dropped, but the window manager's list is believed and keeps it.
  f = viewable(5);
  f.overrideRedirect = true;
  cases.push_back({"a menu among the root's children", false, std::nullopt, f, std::nullopt,
                   std::nullopt});
  cases.push_back({"a window the window manager lists", true, std::nullopt, f, true,
                   std::nullopt});
  f = viewable(6);
  f.inputOnly = true;
  cases.push_back({"an input-only child of the root", false, std::nullopt, f, std::nullopt,
                   std::nullopt});
  f = viewable(7);
  f.serverPid = 40;
  f.pidHint = 1;
  cases.push_back({"the server's pid over a forged hint", true, std::nullopt, f, true, 40});
  f.serverPid.reset();
  cases.push_back({"else the hint", true, std::nullopt, f, true, 1});
  // f still has no serverPid here, so nothing can take the place of the bad hint. 0 is no process,
  // and 2^30 is far above the 2^22 that Linux allows for a pid.
  for (uint32_t bad : {0u, 1u << 30}) {
    f.pidHint = bad;
    cases.push_back({"a hint that is no pid", true, std::nullopt, f, true, std::nullopt});
  }
  for (const auto& c : cases) {
    // A stacking list that is left unset says that there is no window manager's list, and the
    // facts then count as children of the root.
    x11::Root root;
    if (c.ewmh)
      root.stacking = V{c.facts.id};
    root.currentDesktop = c.currentDesktop;
    auto windows = x11::merge(root, {c.facts});
    // A case without an onScreen value expects no window at all, which is not the same as a window
    // that is off screen.
    ASSERT_EQ(windows.size(), c.onScreen ? 1u : 0u) << c.name;
    if (c.onScreen) {
      EXPECT_EQ(windows[0].id, c.facts.id) << c.name;
      EXPECT_EQ(windows[0].onScreen, *c.onScreen) << c.name;
      EXPECT_EQ(windows[0].pid, c.pid) << c.name;
    }
  }
  // Facts read without the geometry leave the bounds unset; with it, the frame.
  auto a = viewable(8), b = viewable(9);
  b.client = Rect{10, 10, 100, 100};
  // One pixel on each side turns the client's width of 100 into the 102 checked below.
  b.frame = V{1, 1, 1, 1};
  b.hints = x11::kStateFullscreen;
  // The stacking list has 8 on top of 9, and the facts are given front to back in the same order.
  auto windows = x11::merge({V{9, 8}, {}, {}}, {a, b});
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_FALSE(windows[0].bounds);
  ASSERT_TRUE(windows[1].bounds);
  EXPECT_EQ(windows[1].bounds->width, 102);
  EXPECT_TRUE(windows[1].fullscreen);
}

// The ids are made from the monitor names, so they do not depend on the order of the list. Being
// primary does not save a monitor without a name, and one with a width of 0 is left out too.
TEST(X11Windows, DisplaysAndSpaces) {
  const Rect screen{0, 0, 1280, 1024}, left{0, 0, 640, 1024}, right{640, 0, 640, 1024};
  struct Case {
    const char* name;
    std::vector<x11::Monitor> monitors;
    std::vector<DisplayInfo> displays;
  } cases[] = {
      {"no monitors: the screen", {}, {{desktop::displayIdOf("screen"), screen}}},
      {"the primary first",
       {{"LEFT", false, left}, {"RIGHT", true, right}},
       {{desktop::displayIdOf("RIGHT"), right}, {desktop::displayIdOf("LEFT"), left}}},
      {"one without a name or an area is left out",
       {{"", true, left}, {"RIGHT", false, right}, {"NONE", false, Rect{0, 0, 0, 1024}}},
       {{desktop::displayIdOf("RIGHT"), right}}},
  };
  // Checking x is enough to tell the halves apart, as left starts at 0 and right at 640.
  for (const auto& c : cases) {
    auto d = x11::displaysOf(c.monitors, screen);
    ASSERT_EQ(d.size(), c.displays.size()) << c.name;
    for (size_t i = 0; i < d.size(); ++i) {
      EXPECT_EQ(d[i].id, c.displays[i].id) << c.name;
      EXPECT_EQ(d[i].bounds.x, c.displays[i].bounds.x) << c.name;
    }
  }

  // The parameters have the layer before fullscreen, but x11::Window has fullscreen before the
  // layer, so the lambda swaps them.
  auto window = [](bool onScreen, int32_t layer, bool fullscreen, Rect r) {
    return x11::Window{1, onScreen, fullscreen, layer, std::nullopt, r};
  };
  // Each list is front to back and judged for the right half. The window at x 700 lies in that
  // half and is not fullscreen, so it hides the fullscreen one behind it and the type is 0. The
  // dock, the hidden window and the one on the left half do not count, and the search goes on
  // behind them.
  struct Space {
    const char* name;
    std::vector<x11::Window> windows;
    int32_t type;
  } spaces[] = {
      {"no windows: a desktop", {}, 0},
      {"a fullscreen window in front", {window(true, 0, true, right)}, kFullscreenSpaceType},
      {"an ordinary window in front of a fullscreen one",
       {window(true, 0, false, Rect{700, 10, 100, 100}), window(true, 0, true, right)}, 0},
      {"a dock or a hidden window in front is passed over",
       {window(true, x11::kDockLevel, false, right), window(false, 0, false, right),
        window(true, 0, true, right)},
       kFullscreenSpaceType},
      {"a window on the other display is passed over",
       {window(true, 0, false, left), window(true, 0, true, right)}, kFullscreenSpaceType},
  };
  for (const auto& s : spaces)
    EXPECT_EQ(x11::spaceTypeOf(s.windows, right), s.type) << s.name;
}

}  // namespace
}  // namespace vesko::platform
