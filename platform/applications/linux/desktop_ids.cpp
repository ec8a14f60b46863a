#include "platform/applications/linux/desktop_ids.h"

#include <vector>

namespace vesko::platform::desktop {
namespace {

bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && hexDigit(s[i + 2]) >= 0 &&
        hexDigit(s[i + 3]) >= 0) {
      out += char(hexDigit(s[i + 2]) * 16 + hexDigit(s[i + 3]));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); i++) {
    if (i == s.size() || s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::string join(const std::vector<std::string_view>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; i++) {
    if (i > from)
      out += '-';
    out += parts[i];
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::string appIdFromUnit(std::string_view unit) {
  if (!startsWith(unit, "app-"))
    return "";
  std::string id;
  if (endsWith(unit, ".scope")) {
    auto body = unit.substr(4, unit.size() - 4 - 6);
    auto parts = split(body, '-');
    // The last part is the launcher's random suffix.
    if (parts.size() == 2)
      id = std::string(parts[0]);
    else if (parts.size() >= 3)
      id = join(parts, 1, parts.size() - 1);
  } else if (endsWith(unit, ".service")) {
    auto body = unit.substr(4, unit.size() - 4 - 8);
    body = body.substr(0, body.find('@'));
    auto parts = split(body, '-');
    if (parts.size() == 1)
      id = std::string(parts[0]);
    else
      id = join(parts, 1, parts.size());
  }
  for (char c : id)
    if (c == '\\') {
      id = unescape(id);
      break;
    }
  if (endsWith(id, ".desktop"))
    id.resize(id.size() - 8);
  for (auto& p : split(id, '-'))
    if (p.empty())
      return "";
  return id;
}

std::string appIdFromCgroup(std::string_view text) {
  // "<id>:<controllers>:<path>": the unified hierarchy (no controllers) and,
  // on hybrid systems, systemd's own named hierarchy carry the unit path.
  for (auto line : split(text, '\n')) {
    size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    auto controllers = line.substr(first + 1, second - first - 1);
    if (!controllers.empty() && controllers != "name=systemd") continue;
    auto units = split(line.substr(second + 1), '/');
    for (size_t i = units.size(); i-- > 0;) {
      std::string id = appIdFromUnit(units[i]);
      if (!id.empty()) return id;
    }
  }
  return "";
}

std::optional<std::string> iniValue(std::string_view text,
                                    std::string_view group,
                                    std::string_view key) {
  bool inGroup = false;
  for (auto raw : split(text, '\n')) {
    auto line = trim(raw);
    if (line.empty() || line[0] == '#')
      continue;
    if (line[0] == '[') {
      // Compared in place: "[" + std::string(group) trips a false -Wrestrict
      // of g++ 12 at -O3.
      inGroup = line.size() == group.size() + 2 && line.back() == ']' &&
                line.substr(1, group.size()) == group;
      continue;
    }
    if (!inGroup)
      continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      continue;
    if (trim(line.substr(0, eq)) == key)
      return std::string(trim(line.substr(eq + 1)));
  }
  return std::nullopt;
}

std::optional<bool> entryShown(std::string_view entry) {
  auto type = iniValue(entry, "Desktop Entry", "Type");
  if (!type || *type != "Application")
    return std::nullopt;
  for (auto key : {"NoDisplay", "Hidden"})
    if (iniValue(entry, "Desktop Entry", key).value_or("false") == "true")
      return false;
  return true;
}

std::optional<std::string> bundleFolderOf(std::string_view exe) {
  if (exe.empty() || exe[0] != '/')
    return std::nullopt;
  auto parts = split(exe.substr(1), '/');
  if (parts.size() < 2)
    return std::nullopt;
  auto prefix = [&](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) {
      out += '/';
      out += parts[i];
    }
    return out;
  };
  size_t dirDepth = parts.size() - 1;  // components of the executable's folder
  // A self-contained tree under /opt: the executable's own folder, without a
  // trailing bin.
  if (parts[0] == "opt" && dirDepth >= 2) {
    size_t n = dirDepth;
    if (n > 2 && parts[n - 1] == "bin")
      n--;
    return prefix(n);
  }
  // An AppImage runs from its own mount.
  if (parts[0] == "tmp" && dirDepth >= 2 && startsWith(parts[1], ".mount_"))
    return prefix(2);
  // A private folder of one package, such as /usr/lib/firefox.
  for (auto base : {std::vector<std::string_view>{"usr", "lib"},
                    {"usr", "lib64"},
                    {"usr", "share"},
                    {"usr", "local", "lib"},
                    {"usr", "local", "share"}}) {
    size_t b = base.size();
    if (dirDepth <= b)
      continue;
    bool match = true;
    for (size_t i = 0; i < b; i++)
      match = match && parts[i] == base[i];
    if (!match)
      continue;
    auto name = parts[b];
    if (name.find("-linux-") != std::string_view::npos)
      return std::nullopt;  // multiarch
    return prefix(b + 1);
  }
  return std::nullopt;
}

}  // namespace vesko::platform::desktop
