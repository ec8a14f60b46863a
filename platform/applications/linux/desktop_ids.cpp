/*
 * Derives application ids from systemd unit names, cgroup paths, desktop entries and executable
 * paths, working on text alone; entry files are read through a callback. A cgroup text is cut into
 * lines by unitLine, and its path is searched from the innermost folder outwards with
 * launchUnitFromUnit. That tries the desktop form of a unit name first and the snap form second. A
 * snap found this way can be passed to snapDesktopId, which looks for the entry file that really
 * belongs to it. Names that do not fit a rule give an empty id or nullopt.
 */
#include "platform/applications/linux/desktop_ids.h"

#include <algorithm>

#include "platform/common/ini.h"
#include "platform/common/strings.h"

namespace vesko::platform::desktop {
namespace {

using strings::hexDigit;
using strings::split;

bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // Both hex digits must be present, else the backslash is copied unchanged. "\x2d" gives 2 * 16
    // + 13 = 45, a dash.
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

// Takes the parts from index from up to but not including to, and puts back the dashes that split
// removed.
std::string join(const std::vector<std::string_view>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; i++) {
    if (i > from)
      out += '-';
    out += parts[i];
  }
  return out;
}

bool isUuid(std::string_view s) {
  if (s.size() != 36)
    return false;
  for (size_t i = 0; i < s.size(); i++) {
    // The dashes of the 8-4-4-4-12 grouping fall at these indexes; the other 32 characters must be
    // hex digits.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : hexDigit(s[i]) < 0)
      return false;
  }
  return true;
}

bool isSnapWord(std::string_view s, bool upperAllowed) {
  if (s.empty() || s.front() == '-' || s.back() == '-')
    return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              (upperAllowed && c >= 'A' && c <= 'Z');
    if (!ok)
      return false;
  }
  return true;
}

// "<name>" or "<name>_<key>" (a parallel install).
bool isSnapInstance(std::string_view s) {
  size_t key = s.find('_');
  if (key == std::string_view::npos)
    return isSnapWord(s, false);
  auto suffix = s.substr(key + 1);
  // The cut is at the first underscore, so a second one lands in the suffix, where isSnapWord
  // refuses it. "foo_1" passes; "foo_" and "foo_a_b" do not.
  return isSnapWord(s.substr(0, key), false) && !suffix.empty() && suffix.size() <= 10 &&
         suffix.find('-') == std::string_view::npos && isSnapWord(suffix, false);
}

std::string snapId(const SnapApp& snap) {
  std::string id = snap.instance;
  id += '_';
  id += snap.app;
  return id;
}

// Whether a desktop entry's Exec runs the snap application, directly or
// through "env VAR=value ...", as snapd writes it.
bool entryRunsSnapApp(std::string_view entry, const SnapApp& snap) {
  auto exec = ini::value(entry, "Desktop Entry", "Exec");
  if (!exec)
    return false;
  auto words = split(*exec, ' ');
  size_t i = 0;
  while (i < words.size() && words[i].empty())
    i++;
  if (i < words.size() && words[i] == "env")
    i++;
  // Skips every word that holds "=", whether or not "env" came before, so the first plain word is
  // taken as the command.
  while (i < words.size() && (words[i].empty() || words[i].find('=') != std::string_view::npos))
    i++;
  if (i == words.size())
    return false;
  std::string_view command = words[i];
  if (command.size() >= 2 && command.front() == '"' && command.back() == '"')
    command = command.substr(1, command.size() - 2);
  constexpr std::string_view kBin = "/snap/bin/";
  if (!startsWith(command, kBin))
    return false;
  auto name = command.substr(kBin.size());
  std::string full = snap.instance;
  full += '.';
  full += snap.app;
  // The application named after its snap runs as the snap's own command.
  auto snapName = std::string_view(snap.instance).substr(0, snap.instance.find('_'));
  return name == full || (snap.app == snapName && name == snap.instance);
}

}  // namespace

std::optional<SnapApp> snapAppFromUnit(std::string_view unit) {
  if (!startsWith(unit, "snap."))
    return std::nullopt;
  bool scope = endsWith(unit, ".scope");
  if (!scope && !endsWith(unit, ".service"))
    return std::nullopt;
  // Cuts off "snap." (5) and ".scope" (6) or ".service" (8). In "snap.scope" both share one dot,
  // so the length wraps round to npos and substr gives "scope", a single part that is refused
  // below.
  auto body = unit.substr(5, unit.size() - 5 - (scope ? 6 : 8));
  auto parts = split(body, '.');
  if (parts.size() < 2)
    return std::nullopt;
  std::string_view app = parts[1];
  if (scope) {
    constexpr size_t kSuffix = 37;  // "-" and a UUID
    bool older = parts.size() == 3 && isUuid(parts[2]);
    // The size must exceed 37 so that a name remains before the suffix. "code-<uuid>" has 41
    // characters: index 41 - 37 = 4 holds the dash, and the cut leaves "code".
    bool current = parts.size() == 2 && app.size() > kSuffix && app[app.size() - kSuffix] == '-' &&
                   isUuid(app.substr(app.size() - 36));
    if (current)
      app = app.substr(0, app.size() - kSuffix);
    else if (!older)
      return std::nullopt;  // hooks too: "snap.<instance>.hook.<hook>-<uuid>.scope"
  } else if (parts.size() != 2) {
    return std::nullopt;
  }
  if (!isSnapInstance(parts[0]) || !isSnapWord(app, true))
    return std::nullopt;
  return SnapApp{std::string(parts[0]), std::string(app)};
}

// The exact file name is looked for first, so no entry is read when it is present. Otherwise only
// files starting with "<instance>_" are read, until one runs the application.
std::string snapDesktopId(
    const SnapApp& snap,
    const std::vector<std::string>& entryFiles,
    const std::function<std::optional<std::string>(const std::string& file)>& readEntry) {
  std::string id = snapId(snap);
  std::string own = id;
  own += ".desktop";
  if (std::find(entryFiles.begin(), entryFiles.end(), own) != entryFiles.end())
    return id;
  std::string prefix = snap.instance;
  prefix += '_';
  std::vector<std::string> files = entryFiles;
  // Sorting makes the choice independent of the order of entryFiles when several entries run the
  // same application.
  std::sort(files.begin(), files.end());
  for (auto& file : files) {
    if (!startsWith(file, prefix) || !endsWith(file, ".desktop"))
      continue;
    auto text = readEntry(file);
    if (text && entryRunsSnapApp(*text, snap))
      return file.substr(0, file.size() - 8);
  }
  return id;
}

// Splits at the dashes before undoing escapes, since a dash inside the id is written "\x2d" and
// must not count as a separator. "app-gnome-org\x2dfoo-12.scope" splits into "gnome", "org\x2dfoo"
// and "12", and gives "org-foo".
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
    // Drops the instance part from "@" on; without one, find gives npos and the body stays whole.
    body = body.substr(0, body.find('@'));
    auto parts = split(body, '-');
    if (parts.size() == 1)
      id = std::string(parts[0]);
    else
      id = join(parts, 1, parts.size());
  }
  for (char c : id)
    if (c == '\\') {
      // Assigning to id invalidates the iterators of the loop running over it, so the loop has to
      // end right after. One call decodes the whole string.
      id = unescape(id);
      break;
    }
  if (endsWith(id, ".desktop"))
    id.resize(id.size() - 8);
  // An empty piece means a leading, trailing or doubled dash; such an id is refused as a whole.
  for (auto& p : split(id, '-'))
    if (p.empty())
      return "";
  return id;
}

// Only the first two colons separate fields, so the path may contain more. The returned path is a
// view into line and is valid only as long as that text.
std::optional<UnitLine> unitLine(std::string_view line) {
  size_t first = line.find(':');
  if (first == std::string_view::npos)
    return std::nullopt;
  size_t second = line.find(':', first + 1);
  if (second == std::string_view::npos)
    return std::nullopt;
  auto controllers = line.substr(first + 1, second - first - 1);
  if (!controllers.empty() && controllers != "name=systemd")
    return std::nullopt;
  return UnitLine{controllers.empty(), line.substr(second + 1)};
}

LaunchUnit launchUnitFromCgroup(std::string_view text) {
  // On hybrid systems systemd's own named hierarchy carries the unit path too.
  for (auto raw : split(text, '\n')) {
    auto line = unitLine(raw);
    if (!line)
      continue;
    auto units = split(line->path, '/');
    // Counts down because the innermost unit is the last component; testing before the decrement
    // keeps the unsigned index from wrapping. A line whose path holds no launch unit lets the next
    // line be tried.
    for (size_t i = units.size(); i-- > 0;)
      if (auto unit = launchUnitFromUnit(units[i]); !unit.id.empty())
        return unit;
  }
  return {};
}

LaunchUnit launchUnitFromUnit(std::string_view unit) {
  if (std::string id = appIdFromUnit(unit); !id.empty())
    return {id, std::nullopt};
  // Braced initialisers are evaluated left to right, so snapId reads the snap before it is moved
  // into the result.
  if (auto snap = snapAppFromUnit(unit))
    return {snapId(*snap), std::move(snap)};
  return {};
}

std::string appIdFromCgroup(std::string_view text) {
  return launchUnitFromCgroup(text).id;
}

std::optional<bool> entryShown(std::string_view entry) {
  auto type = ini::value(entry, "Desktop Entry", "Type");
  if (!type || *type != "Application")
    return std::nullopt;
  // A missing key counts as "false", and only the exact text "true" hides the entry.
  for (auto key : {"NoDisplay", "Hidden"})
    if (ini::value(entry, "Desktop Entry", key).value_or("false") == "true")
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
      out.append(parts[i]);
    }
    return out;
  };
  size_t dirDepth = parts.size() - 1;  // components of the executable's folder
  // A self-contained tree under /opt: the executable's own folder, without a
  // trailing bin.
  if (parts[0] == "opt" && dirDepth >= 2) {
    // "/opt/foo/bin/foo" has dirDepth 3 and ends in bin, so n drops to 2 and gives "/opt/foo". For
    // "/opt/bin/foo" n is already 2 and stays there, since going lower would name all of /opt.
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
    // An executable directly in the base folder shares it with others. "/usr/lib/firefox/firefox"
    // has dirDepth 3 against b = 2, so prefix(3) gives "/usr/lib/firefox".
    if (dirDepth <= b)
      continue;
    bool match = true;
    for (size_t i = 0; i < b; i++)
      match = match && parts[i] == base[i];
    if (!match)
      continue;
    auto name = parts[b];
    // A folder such as x86_64-linux-gnu holds the files of many packages, so it cannot stand for
    // one application.
    if (name.find("-linux-") != std::string_view::npos)
      return std::nullopt;  // multiarch
    return prefix(b + 1);
  }
  return std::nullopt;
}

}  // namespace vesko::platform::desktop
