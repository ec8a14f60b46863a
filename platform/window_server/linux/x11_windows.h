// The X server's windows as the seam describes them: pure functions from
// what the server answered (the root's lists, each window's attributes and
// EWMH properties, the RandR monitors) to the snapshot. The code that asks
// the server lives in window_server_linux.cpp.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/window_server/window_server.h"

namespace vesko::platform::x11 {

// Window levels of the other platform, which the callers compare with.
inline constexpr int32_t kDesktopLevel = -2147483623;
inline constexpr int32_t kFloatingLevel = 3;
inline constexpr int32_t kDockLevel = 20;
inline constexpr int32_t kStatusLevel = 25;
inline constexpr int32_t kPopUpMenuLevel = 101;

// _NET_WM_DESKTOP of a window on every desktop.
inline constexpr uint32_t kAllDesktops = 0xFFFFFFFF;

// The EWMH window types and states the answers depend on, as flags.
enum Hint : uint32_t {
  kTypeDesktop = 1u << 0,
  kTypeDock = 1u << 1,
  kTypeToolbar = 1u << 2,
  kTypeMenu = 1u << 3,
  kTypeUtility = 1u << 4,
  kTypeNotification = 1u << 5,
  kTypeDropdownMenu = 1u << 6,
  kTypePopupMenu = 1u << 7,
  kTypeTooltip = 1u << 8,
  kTypeCombo = 1u << 9,
  kTypeDnd = 1u << 10,
  kStateFullscreen = 1u << 11,
  kStateHidden = 1u << 12,
  kStateAbove = 1u << 13,
};
using Hints = uint32_t;

// The hints among a property's atoms, by known: each hint's atom on this
// server (0 where the server has no such atom, which matches nothing).
Hints hintsOf(const std::vector<uint32_t>& atoms,
              const std::vector<std::pair<uint32_t, Hint>>& known);

// The seam's layer of a window with these types and states: the desktop's
// level, 0 for ordinary and fullscreen windows, else the level of its type.
int32_t layerOf(Hints hints);

// The frame of a client window at client (root coordinates), with the
// window manager's _NET_FRAME_EXTENTS around it and less the shadows a
// client-side decorated window draws inside (_GTK_FRAME_EXTENTS), each
// left, right, top, bottom; an extents list of another length is no
// extents. nullopt when nothing of it is left.
std::optional<Rect> boundsOf(const Rect& client,
                             const std::optional<std::vector<uint32_t>>& frame,
                             const std::optional<std::vector<uint32_t>>& gtkFrame);

// The root's lists: a window manager's stacking list and the root's
// children, both bottom to top, and the desktop it shows.
struct Root {
  std::optional<std::vector<uint32_t>> stacking;  // nullopt: no EWMH window manager
  std::vector<uint32_t> children;
  std::optional<uint32_t> currentDesktop;
};

// The windows whose facts are read, front to back: the stacking list, else
// the root's children; at most max of them, and of those only the ones in
// numbers when it is set.
std::vector<uint32_t> windowsToRead(const Root& root,
                                    const std::optional<std::vector<uint32_t>>& numbers,
                                    size_t max);

// What the server answered of one listed window that still exists.
struct WindowFacts {
  uint32_t id = 0;
  bool viewable = false;
  bool overrideRedirect = false;
  bool inputOnly = false;
  Hints hints = 0;                 // its types and states
  std::optional<uint32_t> desktop;  // _NET_WM_DESKTOP
  std::optional<Rect> client;       // the client window in root coordinates, when read
  std::optional<std::vector<uint32_t>> frame, gtkFrame;
  std::optional<pid_t> serverPid;   // the X server's record of the client (X-Resource)
  std::optional<uint32_t> pidHint;  // _NET_WM_PID
};

struct Window {
  uint32_t id = 0;
  bool onScreen = false;  // viewable, on the current desktop, not hidden
  bool fullscreen = false;
  int32_t layer = 0;
  std::optional<pid_t> pid;
  std::optional<Rect> bounds;
};

// The snapshot's windows from the facts of the windows read (front to back):
// without a window manager, override-redirect and input-only windows (menus,
// tooltips) are no client windows. The server's record of the client
// decides the pid, which the hint cannot forge.
std::vector<Window> merge(const Root& root, const std::vector<WindowFacts>& facts);

struct Monitor {
  std::string name;  // "" when its name could not be read
  bool primary = false;
  Rect bounds;
};

// The displays: the RandR monitors with a name and an area, the primary
// first; the whole screen when there is none.
std::vector<DisplayInfo> displaysOf(const std::vector<Monitor>& monitors, const Rect& screen);

// The seam's space type of display: fullscreen when its front ordinary
// window on screen is in the fullscreen state, else a desktop.
int32_t spaceTypeOf(const std::vector<Window>& windows, const Rect& display);

}  // namespace vesko::platform::x11
