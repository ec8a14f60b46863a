// window-onscreen, fullscreen-video, dock-app, app-icon, display-notch and
// settings-window.
#include <set>

#include "helper/accessibility/window_rules.h"
#include "helper/core/args.h"
#include "helper/core/emit.h"
#include "helper/core/entries.h"
#include "helper/core/fail.h"
#include "helper/core/settings.h"
#include "platform/applications/applications.h"

namespace vesko {
namespace {

constexpr int kIconSize = 48;

json::Object rectObject(const platform::Rect& r) {
  return {{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
}

}  // namespace

void runWindowOnScreen(const Arguments& arguments) {
  std::vector<uint32_t> ids;
  for (const auto& a : arguments) {
    auto id = parseDisplayID(a);  // the same unsigned 32-bit rule
    if (!id)
      fail(2, "usage: vesko-helper window-onscreen <CGWindowID>...");
    ids.push_back(*id);
  }
  if (ids.empty())
    fail(2, "usage: vesko-helper window-onscreen <CGWindowID>...");

  std::vector<platform::WindowInfo> windows;
  std::string error;
  platform::WindowQuery query{.fields = platform::WindowFields::kNumbers, .numbers = ids};
  if (!platform::windowServer().onScreenWindows(query, &windows, &error))
    windows.clear();
  std::set<uint32_t> onScreen;
  for (const auto& w : windows)
    onScreen.insert(w.number);

  json::Object answer;
  std::set<uint32_t> seen;
  for (uint32_t id : ids)
    if (seen.insert(id).second)
      answer.emplace_back(std::to_string(id), onScreen.count(id) > 0);
  emitJSON({{"v", helperProtocolVersion}, {"kind", "window-onscreen"}, {"onscreen", answer}});
  exitProcess(0);
}

void runFullscreenVideo() {
  json::Array displays;
  for (const auto& r : fullscreenVideoDisplays())
    displays.emplace_back(rectObject(r));
  emitJSON({{"v", helperProtocolVersion}, {"kind", "fullscreen-video"}, {"displays", displays}});
  exitProcess(0);
}

void runDockApp(int32_t pid) {
  emitJSON({{"v", helperProtocolVersion},
            {"kind", "dock-app"},
            {"pid", pid},
            {"dockApp", isDockApplication(pid)}});
}

void runAppIcon(int32_t pid) {
  auto app = platform::applications().byPid(pid);
  std::string name, error;
  if (app && !app->localizedName.empty())
    name = app->localizedName;
  else if (!platform::windowServer().windowOwnerName(pid, &name, &error) || name.empty()) {
    emitJSON({{"name", nullptr}});
    return;
  }
  json::Object answer{{"name", name}};
  std::string png;
  if (platform::windowServer().applicationIconPNG(pid, app ? app->identifier : "", kIconSize, &png,
                                                  &error))
    answer.emplace_back("iconPNG", base64(png));
  emitJSON(answer);
}

void runDisplayNotch(uint32_t displayID) {
  std::vector<platform::Screen> screens;
  std::string error;
  if (!platform::windowServer().screens(&screens, &error))
    screens.clear();
  json::Value notch;
  for (const auto& s : screens) {
    if (s.number != displayID)
      continue;
    if (auto n = notchOf(s))
      notch = json::Object{{"width", n->width}, {"height", n->height}, {"offsetX", n->offsetX}};
    break;
  }
  emitJSON({{"notch", notch}});
}

void runSettingsWindow() {
  std::vector<platform::WindowInfo> windows;
  std::string error;
  if (!platform::windowServer().onScreenWindows({.excludeDesktopElements = true}, &windows, &error))
    windows.clear();
  auto& apps = platform::applications();
  json::Array out;
  for (size_t i = 0; i < windows.size(); ++i) {
    const auto& w = windows[i];
    if (!w.layer || *w.layer != 0 || !w.ownerPid)
      continue;
    if (!w.bounds || w.bounds->width < 200 || w.bounds->height < 200)
      continue;
    auto app = apps.byPid(*w.ownerPid);
    if (!app || !isSettingsApplication(app->identifier))
      continue;
    json::Object o = rectObject(*w.bounds);
    o.insert(o.begin(), {"order", int64_t(i)});
    out.emplace_back(std::move(o));
  }
  emitJSON({{"v", helperProtocolVersion}, {"kind", "settings-window"}, {"windows", out}});
  exitProcess(0);
}

}  // namespace vesko
