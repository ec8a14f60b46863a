// The windows of a Wayland desktop as its compositor reports them, and how
// they are numbered and merged with the X server's (XWayland's) windows.
// Pure functions: the code that talks to a compositor lives beside them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_server/window_server.h"

namespace vesko::platform::desktop {

// Whose window list the session offers beside X11's.
enum class Compositor { kNone, kSway, kKWin, kGnomeShell };

// What the environment says about the session.
struct Session {
  std::string waylandDisplay;  // WAYLAND_DISPLAY
  std::string currentDesktop;  // XDG_CURRENT_DESKTOP, colon-separated names
  std::string swaySocket;      // SWAYSOCK
};
Compositor compositorOf(const Session& session);

// sway's socket for a client that was not handed SWAYSOCK (one that systemd
// or the bus started): of the files in the runtime folder, the one
// "sway-ipc.<uid>.<pid>.sock" that this uid owns and whose sway runs; ""
// when there is none, or more than one. (The uid in the name is sway's in
// its user namespace, which may not be ours.)
struct FolderEntry {
  std::string name;
  uid_t owner = 0;
};
std::string swaySocketAmong(const std::vector<FolderEntry>& entries,
                            uid_t uid,
                            const std::function<bool(pid_t)>& running);

// X resource ids have at most 29 bits, so a number with this bit set is
// never an X window: the windows of Wayland clients carry it.
inline constexpr uint32_t kWaylandWindowTag = 0x80000000u;

// A Wayland window's number from the compositor's numeric id (sway's
// container id, mutter's window id): the tag and the id's low 31 bits, the
// same for the window as long as the compositor runs.
uint32_t waylandWindowNumber(uint64_t compositorId);
// From a textual id (KWin's internal UUID): the tag and 31 bits of its
// FNV-1a hash.
uint32_t waylandWindowNumber(std::string_view compositorId);

// The display id of a RandR monitor: the FNV-1a hash of its name, so the
// same display keeps its id across runs.
uint32_t displayIdOf(std::string_view name);

// The id of the compositor's output at index with bounds: that of the X
// server's display (XWayland's monitor) in the same place, else of the name
// XWayland gives its monitor at that index ("XWAYLAND0", ...).
uint32_t displayIdOfOutput(const Rect& bounds, size_t index, const std::vector<DisplayInfo>& x11);

struct Window {
  uint32_t number = 0;         // the X id for an XWayland window
  std::optional<uint32_t> xid;  // set for XWayland windows
  bool onScreen = false;        // shown on an output now, not hidden or covered by a tab
  bool fullscreen = false;
  bool inhibitsIdle = false;  // holds an idle inhibitor the compositor honours
  std::optional<int32_t> layer;
  std::optional<pid_t> pid;
  std::optional<Rect> bounds;  // the frame, title bar included
  std::string appId;           // app id or resource class, "" when none
};

struct Output {
  std::string name;
  Rect bounds;  // in the compositor's logical coordinates
};

// The compositor's windows (front to back) with what the X server knows of
// the XWayland ones among them (x11, its on-screen windows): the compositor
// decides order, visibility and bounds; the X server's record of the client
// (which a client cannot forge) decides the pid, and its window type the
// layer. X windows the compositor does not list are left out. Numbers are
// made unique: a Wayland window whose number an earlier one has takes the
// next free tagged number; a second window with the same X id is dropped.
std::vector<Window> merge(std::vector<Window> compositor, const std::vector<WindowInfo>& x11);

// The seam's space type of a display: fullscreen when the front ordinary
// window over it is fullscreen, else a desktop; nullopt for an unknown
// display.
std::optional<int32_t> spaceTypeOf(const std::vector<Window>& windows,
                                   const std::vector<DisplayInfo>& displays,
                                   uint32_t displayID);

// Whether an application name that a service was given (PowerDevil's)
// names the application known as candidate (an app id, a resource class, a
// desktop id or a name): equal ignoring ASCII case and a ".desktop" ending.
bool namesApplication(std::string_view given, std::string_view candidate);

}  // namespace vesko::platform::desktop
