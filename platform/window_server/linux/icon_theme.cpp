// The freedesktop icon theme lookup: the user's theme, the themes it
// inherits, then hicolor, each directory matched by size; then the pixmaps.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <map>
#include <set>

#include "platform/common/ini.h"
#include "platform/window_server/linux/icons.h"

namespace vesko::platform::icons {
namespace {

std::string readFile(const std::string& path, size_t limit = 1 << 20) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0 || out.size() + size_t(n) > limit)
      break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

bool isFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string home() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

std::vector<std::string> iconBases() {
  std::vector<std::string> dirs;
  if (std::string h = home(); !h.empty()) {
    dirs.push_back(h + "/.icons");
    dirs.push_back(h + "/.local/share/icons");
    dirs.push_back(h + "/.local/share/flatpak/exports/share/icons");
  }
  for (const char* d : {"/var/lib/flatpak/exports/share/icons", "/usr/local/share/icons",
                        "/usr/share/icons", "/var/lib/snapd/desktop/icons"})
    dirs.push_back(d);
  return dirs;
}

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t comma = s.find(',', pos);
    if (comma == std::string::npos)
      comma = s.size();
    if (comma > pos)
      out.push_back(s.substr(pos, comma - pos));
    pos = comma + 1;
  }
  return out;
}

int toInt(const ini::Group& g, const char* key, int fallback) {
  auto it = g.find(key);
  if (it == g.end())
    return fallback;
  char* end = nullptr;
  long v = std::strtol(it->second.c_str(), &end, 10);
  return end != it->second.c_str() && v > 0 && v < 100000 ? int(v) : fallback;
}

struct Subdir {
  std::string path;
  int size, scale, minSize, maxSize, threshold;
  std::string type;
  bool matches(int s) const {
    if (scale != 1)
      return false;
    if (type == "Fixed")
      return size == s;
    if (type == "Scalable")
      return minSize <= s && s <= maxSize;
    return size - threshold <= s && s <= size + threshold;
  }
  int distance(int s) const {
    if (type == "Fixed")
      return std::abs(size * scale - s);
    if (type == "Scalable")
      return s < minSize * scale   ? minSize * scale - s
             : s > maxSize * scale ? s - maxSize * scale
                                   : 0;
    if (s < (size - threshold) * scale)
      return minSize * scale - s;
    if (s > (size + threshold) * scale)
      return s - maxSize * scale;
    return 0;
  }
};

struct Theme {
  std::vector<Subdir> subdirs;
  std::vector<std::string> inherits;
};

bool loadTheme(const std::string& name, const std::vector<std::string>& bases, Theme* out) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return false;
  for (const auto& base : bases) {
    std::string text = readFile(base + "/" + name + "/index.theme");
    if (text.empty())
      continue;
    ini::Groups ini = ini::groups(text);
    auto& head = ini["Icon Theme"];
    out->inherits = splitList(head["Inherits"]);
    for (const auto& dir : splitList(head["Directories"])) {
      auto it = ini.find(dir);
      if (it == ini.end())
        continue;
      auto& g = it->second;
      Subdir d;
      d.path = dir;
      d.size = toInt(g, "Size", 0);
      if (d.size <= 0)
        continue;
      d.scale = toInt(g, "Scale", 1);
      d.minSize = toInt(g, "MinSize", d.size);
      d.maxSize = toInt(g, "MaxSize", d.size);
      d.threshold = toInt(g, "Threshold", 2);
      d.type = g.count("Type") ? g["Type"] : "Threshold";
      out->subdirs.push_back(d);
    }
    return true;
  }
  return false;
}

constexpr const char* kExtensions[] = {".png", ".svg", ".xpm"};

std::string lookupInTheme(const Theme& theme,
                          const std::string& icon,
                          int size,
                          const std::vector<std::string>& bases,
                          const std::string& themeName) {
  for (const auto& d : theme.subdirs) {
    if (!d.matches(size))
      continue;
    for (const auto& base : bases)
      for (const char* ext : kExtensions)
        if (std::string f = base + "/" + themeName + "/" + d.path + "/" + icon + ext; isFile(f))
          return f;
  }
  std::string closest;
  int best = INT_MAX;
  for (const auto& d : theme.subdirs) {
    int dist = d.distance(size);
    if (dist >= best)
      continue;
    for (const auto& base : bases)
      for (const char* ext : kExtensions)
        if (std::string f = base + "/" + themeName + "/" + d.path + "/" + icon + ext; isFile(f)) {
          closest = f;
          best = dist;
          goto nextDir;
        }
  nextDir:;
  }
  return closest;
}

// The theme GTK applications use, when the user set one.
std::string userTheme() {
  std::string h = home();
  if (h.empty())
    return "";
  return ini::value(readFile(h + "/.config/gtk-3.0/settings.ini", 65536), "Settings",
                    "gtk-icon-theme-name")
      .value_or("");
}

}  // namespace

std::string iconFile(const std::string& icon, int size) {
  return iconFileIn(icon, size, iconBases(), userTheme());
}

std::string iconFileIn(const std::string& icon,
                       int size,
                       const std::vector<std::string>& bases,
                       const std::string& theme) {
  if (icon.empty())
    return "";
  if (icon[0] == '/')
    return isFile(icon) ? icon : "";
  if (icon.find('/') != std::string::npos || icon == "." || icon == "..")
    return "";
  std::string name = icon;
  for (const char* ext : kExtensions)  // a file name given where a name belongs
    if (name.size() > 4 && name.ends_with(ext))
      name.resize(name.size() - 4);

  std::vector<std::string> pending{theme.empty() ? "Adwaita" : theme};
  std::set<std::string> seen;
  bool hicolorDone = false;
  while (!pending.empty() || !hicolorDone) {
    std::string themeName;
    if (!pending.empty()) {
      themeName = pending.front();
      pending.erase(pending.begin());
    } else {
      themeName = "hicolor";
    }
    if (themeName == "hicolor")
      hicolorDone = true;
    if (!seen.insert(themeName).second || seen.size() > 32)
      continue;
    Theme theme;
    if (!loadTheme(themeName, bases, &theme))
      continue;
    if (std::string f = lookupInTheme(theme, name, size, bases, themeName); !f.empty())
      return f;
    pending.insert(pending.begin(), theme.inherits.begin(), theme.inherits.end());
  }
  for (const char* dir : {"/usr/share/pixmaps"})
    for (const char* ext : kExtensions)
      if (std::string f = std::string(dir) + "/" + name + ext; isFile(f))
        return f;
  return "";
}

std::string desktopEntryIcon(const std::string& id) {
  if (id.empty() || id.find('/') != std::string::npos)
    return "";
  std::vector<std::string> dirs;
  if (std::string h = home(); !h.empty()) {
    dirs.push_back(h + "/.local/share/applications");
    dirs.push_back(h + "/.local/share/flatpak/exports/share/applications");
  }
  for (const char* d :
       {"/var/lib/flatpak/exports/share/applications", "/usr/local/share/applications",
        "/usr/share/applications", "/var/lib/snapd/desktop/applications"})
    dirs.push_back(d);
  for (const auto& dir : dirs) {
    std::string text = readFile(dir + "/" + id + ".desktop", 1 << 20);
    if (text.empty())
      continue;
    return ini::value(text, "Desktop Entry", "Icon").value_or("");
  }
  return "";
}

}  // namespace vesko::platform::icons
