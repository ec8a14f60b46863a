// The window server: windows, displays and what keeps a display awake.
//
// Coordinates are global display points with the origin at the top-left of
// the main display and y growing downwards. A backend may answer all calls
// of a process from one snapshot of the server taken on first use, taken
// again only for a call that needs windows or fields the first left out:
// each sub-command's calls are covered by its first, so it answers from one
// snapshot.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesko::platform {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  double midX() const { return x + width / 2; }
};

// Whether two rectangles share an area; rectangles that only touch do not.
inline bool intersects(const Rect& a, const Rect& b) {
  return a.width > 0 && a.height > 0 && b.width > 0 && b.height > 0 && a.minX() < b.maxX() &&
         b.minX() < a.maxX() && a.minY() < b.maxY() && b.minY() < a.maxY();
}

struct WindowInfo {
  uint32_t number = 0;
  std::optional<int32_t> layer;   // nullopt: the server gave no layer number
  std::optional<pid_t> ownerPid;  // nullopt: unknown owner
  std::optional<Rect> bounds;     // nullopt: no usable bounds
};

struct DisplayInfo {
  uint32_t id = 0;
  Rect bounds;
};

// What a window list is read for: numbers alone leaves the other fields of
// WindowInfo unset, and costs the server less.
enum class WindowFields { kNumbers, kAll };

// Which windows a list is read for, and what of them.
struct WindowQuery {
  // The desktop's own background windows are left out.
  bool excludeDesktopElements = false;
  WindowFields fields = WindowFields::kAll;
  // Set: only the windows with these numbers are examined, and the list
  // holds those of them that are on screen, front to back. Unset: every
  // window.
  std::optional<std::vector<uint32_t>> numbers;
};

// Whether what a backend read for taken answers asked, whose desktop
// elements the backend leaves out itself: the fields, and every window
// asked for.
inline bool covers(const WindowQuery& taken, const WindowQuery& asked) {
  if (taken.fields == WindowFields::kNumbers && asked.fields == WindowFields::kAll)
    return false;
  if (!taken.numbers)
    return true;
  if (!asked.numbers)
    return false;
  std::vector<uint32_t> have = *taken.numbers, want = *asked.numbers;
  std::sort(have.begin(), have.end());
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  return std::includes(have.begin(), have.end(), want.begin(), want.end());
}

// One process's power assertions, by their type names
// ("PreventUserIdleDisplaySleep", "NoDisplaySleepAssertion",
// "PreventUserIdleSystemSleep", ...).
struct ProcessAssertions {
  pid_t pid = 0;
  std::vector<std::string> types;
};

struct Screen {
  uint32_t number = 0;  // the id of the display it shows
  Rect frame;
  double safeAreaTop = 0;
  std::optional<Rect> auxiliaryTopLeft;
  std::optional<Rect> auxiliaryTopRight;
};

// The space type of a fullscreen space.
inline constexpr int32_t kFullscreenSpaceType = 4;

// Owned by the platform; lives, with its connections to the window server,
// until the process exits. Main thread only.
// Every call that reads the server returns false with *error filled when it
// cannot be read, leaving the outputs untouched.
class WindowServer {
 public:
  virtual ~WindowServer() = default;

  // The windows on screen that query asks for, front to back.
  virtual bool onScreenWindows(const WindowQuery& query,
                               std::vector<WindowInfo>* windows,
                               std::string* error) = 0;

  // The active displays, in the server's order.
  virtual bool activeDisplays(std::vector<DisplayInfo>* displays, std::string* error) = 0;

  // The type of the space a display shows now; nullopt when the platform has
  // no notion of it or cannot tell.
  virtual std::optional<int32_t> currentSpaceType(uint32_t displayID) = 0;

  // Power assertions held, by process.
  virtual bool assertionsByProcess(std::vector<ProcessAssertions>* out, std::string* error) = 0;
  // A hint that assertionsByProcess() is likely to follow: a server may
  // start reading them now, beside its other reads. Answers do not change.
  virtual void expectAssertions() {}

  // The screens, in the platform's order.
  virtual bool screens(std::vector<Screen>* out, std::string* error) = 0;

  // The process responsible for pid (an application's main process for its
  // helper processes); nullopt when there is none other than pid itself.
  virtual std::optional<pid_t> responsiblePid(pid_t pid) = 0;

  // The name the windows of process pid give their application; false when
  // pid has no window or none names one.
  virtual bool windowOwnerName(pid_t pid, std::string* name, std::string* error) = 0;

  // The icon of process pid's application rendered to a size x size PNG
  // (8-bit RGBA): its windows' own icon, else the icon named by the desktop
  // entry applicationIdentifier ("" for none). False when there is none or
  // it cannot be decoded.
  virtual bool applicationIconPNG(pid_t pid,
                                  const std::string& applicationIdentifier,
                                  int size,
                                  std::string* png,
                                  std::string* error) = 0;
};

WindowServer& windowServer();

}  // namespace vesko::platform
