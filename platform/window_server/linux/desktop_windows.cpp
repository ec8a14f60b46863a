#include "platform/window_server/linux/desktop_windows.h"

#include <algorithm>
#include <set>
#include <unordered_map>

namespace vesko::platform::desktop {
namespace {

bool hasName(std::string_view list, std::string_view name) {
  while (true) {
    size_t colon = list.find(':');
    if (list.substr(0, colon) == name)
      return true;
    if (colon == std::string_view::npos)
      return false;
    list.remove_prefix(colon + 1);
  }
}

uint32_t fnv1a(std::string_view text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text)
    h = (h ^ c) * 16777619u;
  return h;
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

std::string_view withoutDesktopEnding(std::string_view s) {
  constexpr std::string_view kEnding = ".desktop";
  if (s.size() > kEnding.size() && s.substr(s.size() - kEnding.size()) == kEnding)
    s.remove_suffix(kEnding.size());
  return s;
}

}  // namespace

uint32_t displayIdOfOutput(const Rect& b, size_t index, const std::vector<DisplayInfo>& x11) {
  for (const auto& d : x11)
    if (d.bounds.x == b.x && d.bounds.y == b.y && d.bounds.width == b.width &&
        d.bounds.height == b.height)
      return d.id;
  return displayIdOf("XWAYLAND" + std::to_string(index));
}

Compositor compositorOf(const Session& s) {
  // sway hands its socket to every client it starts, also one started
  // before WAYLAND_DISPLAY was known.
  if (!s.swaySocket.empty())
    return Compositor::kSway;
  if (s.waylandDisplay.empty())
    return Compositor::kNone;
  if (hasName(s.currentDesktop, "KDE"))
    return Compositor::kKWin;
  if (hasName(s.currentDesktop, "GNOME"))
    return Compositor::kGnomeShell;
  return Compositor::kNone;
}

std::string swaySocketAmong(const std::vector<FolderEntry>& entries,
                            uid_t uid,
                            const std::function<bool(pid_t)>& running) {
  constexpr std::string_view kPrefix = "sway-ipc.", kEnding = ".sock";
  auto digits = [](std::string_view s) {
    return !s.empty() && s.size() <= 9 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string found;
  for (const auto& e : entries) {
    std::string_view n = e.name;
    if (e.owner != uid || n.size() <= kPrefix.size() + kEnding.size() ||
        n.substr(0, kPrefix.size()) != kPrefix || n.substr(n.size() - kEnding.size()) != kEnding)
      continue;
    n = n.substr(kPrefix.size(), n.size() - kPrefix.size() - kEnding.size());  // <uid>.<pid>
    size_t dot = n.find('.');
    if (dot == std::string_view::npos || !digits(n.substr(0, dot)) || !digits(n.substr(dot + 1)))
      continue;
    if (!running(pid_t(std::stol(std::string(n.substr(dot + 1))))))
      continue;  // a crashed sway's
    if (!found.empty())
      return "";  // two sways: no telling which is ours
    found = e.name;
  }
  return found;
}

uint32_t waylandWindowNumber(uint64_t compositorId) {
  return kWaylandWindowTag | uint32_t(compositorId & 0x7FFFFFFFu);
}

uint32_t waylandWindowNumber(std::string_view compositorId) {
  return kWaylandWindowTag | (fnv1a(compositorId) & 0x7FFFFFFFu);
}

uint32_t displayIdOf(std::string_view name) {
  uint32_t h = fnv1a(name);
  return h ? h : 1;
}

std::vector<Window> merge(std::vector<Window> compositor, const std::vector<WindowInfo>& x11) {
  std::unordered_map<uint32_t, const WindowInfo*> byId;
  for (const auto& w : x11)
    byId.emplace(w.number, &w);
  std::vector<Window> out;
  out.reserve(compositor.size());
  std::set<uint32_t> taken;
  for (auto& w : compositor) {
    if (w.xid) {
      w.number = *w.xid;
      if (!taken.insert(w.number).second)
        continue;
      if (auto it = byId.find(*w.xid); it != byId.end()) {
        if (it->second->ownerPid)
          w.pid = it->second->ownerPid;
        if (it->second->layer)
          w.layer = it->second->layer;
      }
    } else {
      w.number |= kWaylandWindowTag;
      while (!taken.insert(w.number).second)
        w.number = kWaylandWindowTag | ((w.number + 1) & 0x7FFFFFFFu);
    }
    out.push_back(std::move(w));
  }
  return out;
}

std::optional<int32_t> spaceTypeOf(const std::vector<Window>& windows,
                                   const std::vector<DisplayInfo>& displays,
                                   uint32_t displayID) {
  for (const auto& d : displays) {
    if (d.id != displayID)
      continue;
    for (const auto& w : windows)
      if (w.onScreen && w.layer.value_or(0) == 0 && w.bounds && intersects(*w.bounds, d.bounds))
        return w.fullscreen ? kFullscreenSpaceType : 0;
    return 0;
  }
  return std::nullopt;
}

bool namesApplication(std::string_view given, std::string_view candidate) {
  given = withoutDesktopEnding(given);
  candidate = withoutDesktopEnding(candidate);
  return !given.empty() && given.size() == candidate.size() &&
         std::equal(given.begin(), given.end(), candidate.begin(),
                    [](char a, char b) { return lower(a) == lower(b); });
}

}  // namespace vesko::platform::desktop
