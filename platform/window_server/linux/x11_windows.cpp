#include "platform/window_server/linux/x11_windows.h"

#include <algorithm>
#include <set>

#include "platform/window_server/linux/desktop_windows.h"

namespace vesko::platform::x11 {

Hints hintsOf(const std::vector<uint32_t>& atoms,
              const std::vector<std::pair<uint32_t, Hint>>& known) {
  Hints hints = 0;
  for (uint32_t a : atoms)
    for (const auto& [atom, hint] : known)
      if (atom && a == atom)
        hints |= hint;
  return hints;
}

int32_t layerOf(Hints h) {
  if (h & kTypeDesktop)
    return kDesktopLevel;
  if (h & kStateFullscreen)
    return 0;
  if (h & kTypeDock)
    return kDockLevel;
  if (h & kTypeNotification)
    return kStatusLevel;
  if (h & (kTypeDropdownMenu | kTypePopupMenu | kTypeTooltip | kTypeCombo | kTypeDnd))
    return kPopUpMenuLevel;
  if (h & (kTypeUtility | kTypeToolbar | kTypeMenu | kStateAbove))
    return kFloatingLevel;
  return 0;
}

std::optional<Rect> boundsOf(const Rect& client,
                             const std::optional<std::vector<uint32_t>>& frame,
                             const std::optional<std::vector<uint32_t>>& gtkFrame) {
  Rect r = client;
  if (frame && frame->size() == 4) {
    const auto& f = *frame;
    r.x -= f[0];
    r.y -= f[2];
    r.width += double(f[0]) + f[1];
    r.height += double(f[2]) + f[3];
  }
  if (gtkFrame && gtkFrame->size() == 4) {
    const auto& g = *gtkFrame;
    r.x += g[0];
    r.y += g[2];
    r.width -= double(g[0]) + g[1];
    r.height -= double(g[2]) + g[3];
  }
  if (!(r.width > 0 && r.height > 0))
    return std::nullopt;
  return r;
}

std::vector<uint32_t> windowsToRead(const Root& root,
                                    const std::optional<std::vector<uint32_t>>& numbers,
                                    size_t max) {
  const auto& bottomUp = root.stacking ? *root.stacking : root.children;
  std::optional<std::set<uint32_t>> wanted;
  if (numbers)
    wanted.emplace(numbers->begin(), numbers->end());
  std::vector<uint32_t> order;
  size_t listed = 0;
  for (auto it = bottomUp.rbegin(); it != bottomUp.rend() && listed < max; ++it, ++listed)
    if (!wanted || wanted->count(*it))
      order.push_back(*it);
  return order;
}

std::vector<Window> merge(const Root& root, const std::vector<WindowFacts>& facts) {
  bool ewmh = root.stacking.has_value();
  std::vector<Window> out;
  for (const auto& f : facts) {
    if (!ewmh && (f.overrideRedirect || f.inputOnly))
      continue;
    Window w;
    w.id = f.id;
    w.fullscreen = (f.hints & kStateFullscreen) != 0;
    bool onDesktop = !f.desktop || *f.desktop == kAllDesktops || !root.currentDesktop ||
                     *f.desktop == *root.currentDesktop;
    w.onScreen = f.viewable && !(f.hints & kStateHidden) && onDesktop;
    w.layer = layerOf(f.hints);
    if (f.serverPid)
      w.pid = f.serverPid;
    else if (f.pidHint && *f.pidHint > 0 && *f.pidHint < (1u << 30))
      w.pid = pid_t(*f.pidHint);
    if (f.client)
      w.bounds = boundsOf(*f.client, f.frame, f.gtkFrame);
    out.push_back(w);
  }
  return out;
}

std::vector<DisplayInfo> displaysOf(const std::vector<Monitor>& monitors, const Rect& screen) {
  std::vector<DisplayInfo> primary, others;
  for (const auto& m : monitors)
    if (!m.name.empty() && m.bounds.width > 0 && m.bounds.height > 0)
      (m.primary ? primary : others).push_back({desktop::displayIdOf(m.name), m.bounds});
  primary.insert(primary.end(), others.begin(), others.end());
  if (primary.empty())
    primary.push_back({desktop::displayIdOf("screen"), screen});
  return primary;
}

int32_t spaceTypeOf(const std::vector<Window>& windows, const Rect& display) {
  for (const auto& w : windows)
    if (w.onScreen && w.layer == 0 && w.bounds && intersects(*w.bounds, display))
      return w.fullscreen ? kFullscreenSpaceType : 0;
  return 0;
}

}  // namespace vesko::platform::x11
