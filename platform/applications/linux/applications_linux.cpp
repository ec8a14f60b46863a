// Running applications from /proc: a process belongs to the application its
// Flatpak sandbox or its desktop-launch unit names; the process of the group
// whose parent is outside it is the application's main process.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/applications/applications.h"
#include "platform/applications/linux/desktop_ids.h"
#include "platform/common/utf8.h"

namespace vesko::platform {
namespace {

// Regular files only, opened without waiting: a path under another process's
// root may be a pipe that nobody ever writes.
std::optional<std::string> readSmallFile(const std::string& path, size_t limit = 65536) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0)
      break;
    out.append(buf, size_t(n));
    if (out.size() >= limit)
      break;
  }
  ::close(fd);
  return out;
}

std::string procPath(pid_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

struct ProcFacts {
  pid_t pid = 0;
  pid_t ppid = 0;
  bool zombie = false;
  std::string comm;
};

std::optional<ProcFacts> readStat(pid_t pid) {
  auto stat = readSmallFile(procPath(pid, "stat"));
  if (!stat)
    return std::nullopt;
  size_t open = stat->find('('), close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > stat->size())
    return std::nullopt;
  ProcFacts f;
  f.pid = pid;
  f.comm = stat->substr(open + 1, close - open - 1);
  f.zombie = (*stat)[close + 2] == 'Z' || (*stat)[close + 2] == 'X';
  f.ppid = pid_t(std::strtol(stat->c_str() + close + 4, nullptr, 10));
  return f;
}

// Flatpak's record inside the sandbox, seen through the process's root.
std::optional<std::string> flatpakInfo(pid_t pid) {
  return readSmallFile(procPath(pid, "root/.flatpak-info"));
}

std::string identifierOf(pid_t pid, std::optional<std::string>* flatpak = nullptr) {
  auto info = flatpakInfo(pid);
  if (info) {
    auto name = desktop::iniValue(*info, "Application", "name");
    if (name && !name->empty()) {
      if (flatpak)
        *flatpak = info;
      return *name;
    }
  }
  auto cgroup = readSmallFile(procPath(pid, "cgroup"));
  return cgroup ? desktop::appIdFromCgroup(*cgroup) : "";
}

std::vector<std::string> applicationFolders() {
  std::vector<std::string> dirs;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    std::string home = pw->pw_dir;
    dirs.push_back(home + "/.local/share/applications");
    dirs.push_back(home + "/.local/share/flatpak/exports/share/applications");
  }
  for (const char* d :
       {"/var/lib/flatpak/exports/share/applications", "/usr/local/share/applications",
        "/usr/share/applications", "/var/lib/snapd/desktop/applications"})
    dirs.push_back(d);
  return dirs;
}

struct EntryFacts {
  std::optional<bool> shown;  // nullopt: no application entry
  std::string name;
};

EntryFacts desktopEntry(const std::string& id) {
  static std::mutex m;
  static std::map<std::string, EntryFacts> cache;  // entries do not change mid-run
  std::lock_guard<std::mutex> hold(m);
  if (auto it = cache.find(id); it != cache.end())
    return it->second;
  EntryFacts facts;
  if (id.find('/') == std::string::npos) {
    for (auto& dir : applicationFolders()) {
      auto text = readSmallFile(dir + "/" + id + ".desktop");
      if (!text)
        continue;
      facts.shown = desktop::entryShown(*text);
      facts.name = desktop::iniValue(*text, "Desktop Entry", "Name").value_or("");
      break;  // the first folder wins, as launchers read them
    }
  }
  cache[id] = facts;
  return facts;
}

std::optional<std::string> exePath(pid_t pid) {
  char buf[4096];
  ssize_t n = ::readlink(procPath(pid, "exe").c_str(), buf, sizeof buf);
  if (n <= 0 || size_t(n) >= sizeof buf)
    return std::nullopt;
  std::string path(buf, size_t(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted))
    path.resize(path.size() - kDeleted.size());
  return path;
}

class LinuxApplications final : public Applications {
 public:
  std::optional<RunningApplication> byPid(pid_t pid) override {
    if (pid <= 0)
      return std::nullopt;
    auto facts = readStat(pid);
    if (!facts)
      return std::nullopt;
    std::optional<std::string> flatpak;
    std::string id = identifierOf(pid, &flatpak);
    if (id.empty())
      return std::nullopt;
    bool main = facts->ppid <= 0 || identifierOf(facts->ppid) != id;
    return make(*facts, id, main, flatpak);
  }

  std::vector<RunningApplication> byIdentifier(const std::string& identifier) override {
    std::vector<RunningApplication> out;
    if (identifier.empty())
      return out;
    for (auto& app : all())
      if (app.identifier == identifier)
        out.push_back(std::move(app));
    return out;
  }

  std::vector<RunningApplication> all() override {
    struct Entry {
      ProcFacts facts;
      std::string id;
      std::optional<std::string> flatpak;
    };
    std::map<pid_t, Entry> procs;  // by pid: the system's order, oldest first
    DIR* d = ::opendir("/proc");
    if (!d)
      return {};
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end || pid <= 0)
        continue;
      auto facts = readStat(pid_t(pid));
      if (!facts)
        continue;
      Entry entry{*facts, "", std::nullopt};
      entry.id = identifierOf(pid_t(pid), &entry.flatpak);
      if (!entry.id.empty())
        procs[pid_t(pid)] = std::move(entry);
    }
    ::closedir(d);
    std::vector<RunningApplication> out;
    for (auto& [pid, e] : procs) {
      auto parent = procs.find(e.facts.ppid);
      bool main = parent == procs.end() || parent->second.id != e.id;
      out.push_back(make(e.facts, e.id, main, e.flatpak));
    }
    return out;
  }

  std::string identifierOfProcess(pid_t pid) override {
    return pid > 0 ? utf8::makeValid(identifierOf(pid)) : "";
  }

  std::optional<std::string> executablePath(pid_t pid) override {
    if (pid <= 0)
      return std::nullopt;
    auto p = exePath(pid);
    if (!p)
      return std::nullopt;
    return utf8::makeValid(*p);
  }

  std::optional<pid_t> parentPid(pid_t pid) override {
    if (pid <= 0)
      return std::nullopt;
    auto facts = readStat(pid);
    if (!facts)
      return std::nullopt;
    return facts->ppid;
  }

 private:
  // Helper processes of an application are listed too, as background ones.
  RunningApplication make(const ProcFacts& f,
                          const std::string& id,
                          bool main,
                          const std::optional<std::string>& flatpak) {
    RunningApplication app;
    app.identifier = utf8::makeValid(id);
    app.pid = f.pid;
    app.terminated = f.zombie;
    EntryFacts entry = desktopEntry(id);
    app.localizedName = utf8::makeValid(entry.name.empty() ? f.comm : entry.name);
    if (!main || !entry.shown)
      app.activationPolicy = ActivationPolicy::kProhibited;
    else
      app.activationPolicy =
          *entry.shown ? ActivationPolicy::kRegular : ActivationPolicy::kAccessory;
    if (flatpak) {
      if (auto path = desktop::iniValue(*flatpak, "Instance", "app-path"); path && !path->empty())
        app.bundlePath = utf8::makeValid(*path);
    } else if (auto exe = exePath(f.pid)) {
      if (auto folder = desktop::bundleFolderOf(*exe))
        app.bundlePath = utf8::makeValid(*folder);
    }
    return app;
  }
};

}  // namespace

Applications& applications() {
  static LinuxApplications* a = new LinuxApplications();
  return *a;
}

}  // namespace vesko::platform
