#include "helper/accessibility/window_rules.h"

#include <cmath>

#include "helper/core/settings.h"
#include "platform/applications/applications.h"

namespace vesko {

std::map<pid_t, bool> dockAppByPid;

namespace {

using platform::Rect;
using platform::WindowInfo;

// A rectangle that fills display r edge to edge, its top allowed to start up
// to tolerance below the display's top (a menu bar's inset).
bool coversDisplay(const Rect& w, const Rect& r, double tolerance) {
  return std::fabs(w.minX() - r.minX()) <= 1 && std::fabs(w.width - r.width) <= 1 &&
         std::fabs(w.maxY() - r.maxY()) <= 1 && w.minY() >= r.minY() - 1 &&
         w.minY() - r.minY() <= tolerance;
}

}  // namespace

pid_t responsiblePidOf(pid_t pid) {
  auto r = platform::windowServer().responsiblePid(pid);
  return r && *r > 0 ? *r : pid;
}

bool isDockApplication(pid_t pid) {
  if (auto it = dockAppByPid.find(pid); it != dockAppByPid.end())
    return it->second;
  auto& apps = platform::applications();
  bool found = false, regular = false;
  for (pid_t p : {pid, responsiblePidOf(pid)}) {
    if (auto app = apps.byPid(p)) {
      found = true;
      regular = regular || app->activationPolicy == platform::ActivationPolicy::kRegular;
    }
  }
  bool dock = !found || regular;
  dockAppByPid[pid] = dock;
  return dock;
}

std::set<pid_t> displayAwakePids() {
  std::vector<platform::ProcessAssertions> all;
  std::string error;
  if (!platform::windowServer().assertionsByProcess(&all, &error))
    return {};
  std::set<pid_t> pids;
  for (const auto& a : all) {
    for (const auto& type : a.types) {
      if (type == "PreventUserIdleDisplaySleep" || type == "NoDisplaySleepAssertion") {
        pids.insert(a.pid);
        pids.insert(responsiblePidOf(a.pid));
        break;
      }
    }
  }
  return pids;
}

std::vector<Rect> fullscreenVideoDisplays() {
  auto& server = platform::windowServer();
  server.expectAssertions();  // the awake check, for a display found covered
  std::string error;
  std::vector<platform::DisplayInfo> displays;
  if (!server.activeDisplays(&displays, &error))
    displays.clear();
  std::vector<WindowInfo> windows;
  if (!server.onScreenWindows({.excludeDesktopElements = true}, &windows, &error))
    windows.clear();

  std::vector<WindowInfo> candidates;
  for (const auto& w : windows) {
    if (!w.layer || *w.layer != 0)
      continue;
    if (!w.ownerPid || isDockApplication(*w.ownerPid))
      candidates.push_back(w);
  }

  std::optional<std::set<pid_t>> awake;
  std::vector<Rect> reported;
  for (const auto& d : displays) {
    const Rect& r = d.bounds;
    double tolerance = 1;
    if (auto space = server.currentSpaceType(d.id)) {
      if (*space != fullscreenSpaceType)
        continue;
      tolerance = fullscreenTopInsetTolerance;
    }
    const WindowInfo* front = nullptr;
    for (const auto& w : candidates) {
      if (w.bounds && platform::intersects(*w.bounds, r)) {
        front = &w;
        break;
      }
    }
    if (!front || !front->ownerPid)
      continue;
    pid_t owner = *front->ownerPid;
    bool covered = false;
    for (const auto& w : candidates) {
      if (w.ownerPid == owner && w.bounds && coversDisplay(*w.bounds, r, tolerance)) {
        covered = true;
        break;
      }
    }
    if (!covered)
      continue;
    if (!awake)
      awake = displayAwakePids();
    if (awake->count(owner) || awake->count(responsiblePidOf(owner)))
      reported.push_back(r);
  }
  return reported;
}

std::optional<Notch> notchOf(const platform::Screen& screen) {
  if (!(screen.safeAreaTop > 0) || !screen.auxiliaryTopLeft || !screen.auxiliaryTopRight)
    return std::nullopt;
  const Rect& left = *screen.auxiliaryTopLeft;
  const Rect& right = *screen.auxiliaryTopRight;
  if (!(right.minX() > left.maxX()))
    return std::nullopt;
  return Notch{right.minX() - left.maxX(), screen.safeAreaTop,
               (left.maxX() + right.minX()) / 2 - screen.frame.midX()};
}

bool isSettingsApplication(std::string_view identifier) {
  // The macOS application first, then the desktops' own settings
  // applications by their desktop ids.
  static constexpr std::string_view kSettings[] = {
      "com.apple.systempreferences",
      "org.gnome.Settings",      // GNOME 40 and later
      "gnome-control-center",    // GNOME before 40
      "org.kde.systemsettings",  // Plasma 6
      "systemsettings",          // Plasma 5
      "kdesystemsettings",       //
      "xfce-settings-manager",   // Xfce
      "cinnamon-settings",       // Cinnamon
      "mate-control-center",     // MATE
      "budgie-control-center",   // Budgie
      "org.buddiesofbudgie.ControlCenter",
      "com.system76.CosmicSettings",  // COSMIC
      "lxqt-config",                  // LXQt
      "unity-control-center",         // Unity
      "io.elementary.settings",       // Pantheon
      "deepin-control-center",        // Deepin
  };
  for (auto id : kSettings)
    if (identifier == id)
      return true;
  return false;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                 uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = bytes.size() - i) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2)
      v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace vesko
