/*
 * Maps processes to launch units by reading the mounted cgroup trees. unitHierarchies pairs each
 * unit-carrying line of a cgroup text with a mount point found in mountinfo. launchUnitsInTree
 * takes such a mount point and walks its folders from the top down, reading each folder's process
 * list under the unit in force there. Folder names go through launchUnitFromUnit, as path
 * components do in launchUnitFromCgroup, so both routes recognise the same units.
 */
#include "platform/applications/linux/cgroup_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/common/strings.h"

namespace vesko::platform::desktop {
namespace {

using strings::split;

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescapeOctal(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    auto octal = [&](size_t k) { return s[k] >= '0' && s[k] <= '7'; };
    // Three octal digits must follow the backslash, or it is kept as it stands. "\040" gives 0 *
    // 64 + 4 * 8 + 0 = 32, a space.
    if (s[i] == '\\' && i + 3 < s.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Mount {
  std::string root, point;
};

// The first mount of the unified hierarchy (unified) or of systemd's named one.
std::optional<Mount> mountOf(std::string_view mountinfo, bool unified) {
  for (auto line : split(mountinfo, '\n')) {
    auto fields = split(line, ' ');
    size_t dash = 0;
    while (dash < fields.size() && fields[dash] != "-")
      dash++;
    // The number of optional fields before "-" varies, so the later fields are counted from the
    // dash. This check keeps fields 3 and 4 and the options at dash + 3 in range, and also drops a
    // line without a dash, where dash equals fields.size().
    if (dash < 5 || dash + 3 >= fields.size())
      continue;
    auto type = fields[dash + 1];
    bool match = false;
    if (unified) {
      match = type == "cgroup2";
    } else if (type == "cgroup") {
      for (auto option : split(fields[dash + 3], ','))
        match = match || option == "name=systemd";
    }
    if (match)
      return Mount{unescapeOctal(fields[3]), unescapeOctal(fields[4])};
  }
  return std::nullopt;
}

void readProcs(int dir, const LaunchUnit& unit, std::map<pid_t, LaunchUnit>& out) {
  int fd = ::openat(dir, "cgroup.procs", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    text.append(buf, size_t(n));
  ::close(fd);
  for (auto line : split(text, '\n')) {
    long pid = std::strtol(std::string(line).c_str(), nullptr, 10);
    // Text that is not a number parses as 0 and is dropped here. emplace keeps an entry that is
    // already there, so the folder read first wins for a process met twice.
    if (pid > 0)
      out.emplace(pid_t(pid), unit);
  }
}

void walk(int dir, const LaunchUnit& unit, int depth, std::map<pid_t, LaunchUnit>& out) {
  // The unit stays empty until a launch unit's folder is entered, so processes outside of one
  // never reach the map.
  if (!unit.id.empty())
    readProcs(dir, unit, out);
  if (depth >= 64)
    return;
  DIR* d = ::fdopendir(dir);
  // fdopendir takes over dir only when it succeeds; closedir then releases it, while on failure it
  // has to be closed by hand.
  if (!d) {
    ::close(dir);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (e->d_type != DT_DIR || name == "." || name == "..")
      continue;
    int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (sub < 0)
      continue;
    // The folder's own unit, else the one it lies in.
    LaunchUnit own = launchUnitFromUnit(name);
    walk(sub, own.id.empty() ? unit : own, depth + 1, out);
  }
  ::closedir(d);
}

}  // namespace

std::optional<std::vector<UnitHierarchy>> unitHierarchies(std::string_view selfCgroup,
                                                          std::string_view mountinfo) {
  std::vector<UnitHierarchy> out;
  for (auto raw : split(selfCgroup, '\n')) {
    auto line = unitLine(raw);
    if (!line)
      continue;
    auto mount = mountOf(mountinfo, line->unified);
    // One unusable mount discards the pairs already gathered too. A text without unit lines gives
    // an empty vector instead of nullopt.
    if (!mount || mount->root != "/")
      return std::nullopt;
    out.push_back({mount->point, std::string(line->path)});
  }
  return out;
}

std::map<pid_t, LaunchUnit> launchUnitsInTree(const std::string& mount) {
  std::map<pid_t, LaunchUnit> out;
  int root = ::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root >= 0)
    walk(root, {}, 0, out);
  return out;
}

}  // namespace vesko::platform::desktop
