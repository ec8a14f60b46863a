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
#include <set>

#include "platform/applications/applications.h"
#include "platform/applications/linux/cgroup_tree.h"
#include "platform/applications/linux/desktop_ids.h"
#include "platform/common/ini.h"
#include "platform/common/thread_safety.h"
#include "platform/common/utf8.h"

namespace vesko::platform {
namespace {

enum class Source { kFile, kKernel };

// Regular files only, opened without waiting: a path under another process's
// root may be a pipe that nobody ever writes. The kernel makes the
// per-process files it generates whole on the first read, so a short read of
// one is its end: one read fewer per file, which matters across every process
// of the system.
std::optional<std::string> readSmallFile(const std::string& path,
                                         Source source = Source::kFile,
                                         size_t limit = 65536) {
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
    if (out.size() >= limit || (source == Source::kKernel && size_t(n) < sizeof buf))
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
  auto stat = readSmallFile(procPath(pid, "stat"), Source::kKernel);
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

// The user's home folder from the user database (the helper reads no
// environment), once.
const std::optional<std::string>& homeFolder() {
  static const std::optional<std::string> home = []() -> std::optional<std::string> {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found ||
        !found->pw_dir)
      return std::nullopt;
    return std::string(found->pw_dir);
  }();
  return home;
}

// A Flatpak sandbox runs only from an installation: without one no process
// is asked for Flatpak's file.
bool flatpakInstalled() {
  static const bool installed = [] {
    std::vector<std::string> places = {"/var/lib/flatpak", "/etc/flatpak/installations.d"};
    if (auto& home = homeFolder())
      places.push_back(*home + "/.local/share/flatpak");
    for (auto& place : places)
      if (::access(place.c_str(), F_OK) == 0)
        return true;
    return false;
  }();
  return installed;
}

// Flatpak's record inside the sandbox, seen through the process's root.
std::optional<std::string> flatpakInfo(pid_t pid) {
  if (!flatpakInstalled())
    return std::nullopt;
  return readSmallFile(procPath(pid, "root/.flatpak-info"));
}

constexpr const char* kSnapEntryFolder = "/var/lib/snapd/desktop/applications";

// A snap application is known by its desktop entry's id, which the entries
// that snapd installed tell (they do not change mid-run).
std::string snapDesktopId(const desktop::SnapApp& snap) {
  static Mutex m;
  static std::optional<std::vector<std::string>> files;
  static std::map<std::string, std::string> cache;
  MutexLock hold(m);
  std::string key = snap.instance;
  key += '.';
  key += snap.app;
  if (auto it = cache.find(key); it != cache.end())
    return it->second;
  if (!files) {
    files.emplace();
    if (DIR* d = ::opendir(kSnapEntryFolder)) {
      while (dirent* e = ::readdir(d))
        files->push_back(e->d_name);
      ::closedir(d);
    }
  }
  std::string id = desktop::snapDesktopId(snap, *files, [](const std::string& file) {
    std::string path = kSnapEntryFolder;
    path += '/';
    path += file;
    return readSmallFile(path);
  });
  cache[key] = id;
  return id;
}

using LaunchUnits = std::map<pid_t, desktop::LaunchUnit>;

// The launch unit of every process from the cgroup trees; nullopt when the
// trees cannot stand in for each process's own cgroup file.
std::optional<LaunchUnits> launchUnitsOfAll() {
  auto self = readSmallFile("/proc/self/cgroup", Source::kKernel);
  auto mounts = readSmallFile("/proc/self/mountinfo", Source::kFile, size_t(1) << 20);
  if (!self || !mounts)
    return std::nullopt;
  auto hierarchies = desktop::unitHierarchies(*self, *mounts);
  if (!hierarchies)
    return std::nullopt;
  LaunchUnits all;
  for (auto& h : *hierarchies) {
    // Outside our cgroup namespace's view the paths would differ.
    if (h.selfPath.find("/..") != std::string::npos ||
        ::access((h.mount + h.selfPath).c_str(), F_OK) != 0)
      return std::nullopt;
    // The earlier line of a process's cgroup file decides.
    for (auto& [pid, unit] : desktop::launchUnitsInTree(h.mount))
      all.emplace(pid, std::move(unit));
  }
  return all;
}

// units: every process's launch unit when already read, else the process's
// own cgroup file is read.
std::string identifierOf(pid_t pid,
                         std::optional<std::string>* flatpak = nullptr,
                         const LaunchUnits* units = nullptr) {
  auto info = flatpakInfo(pid);
  if (info) {
    auto name = ini::value(*info, "Application", "name");
    if (name && !name->empty()) {
      if (flatpak)
        *flatpak = info;
      return *name;
    }
  }
  desktop::LaunchUnit unit;
  if (units) {
    auto it = units->find(pid);
    if (it == units->end())
      return "";
    unit = it->second;
  } else {
    auto cgroup = readSmallFile(procPath(pid, "cgroup"), Source::kKernel);
    if (!cgroup)
      return "";
    unit = desktop::launchUnitFromCgroup(*cgroup);
  }
  return unit.snap ? snapDesktopId(*unit.snap) : unit.id;
}

std::vector<std::string> applicationFolders() {
  std::vector<std::string> dirs;
  if (auto home = homeFolder()) {
    dirs.push_back(*home + "/.local/share/applications");
    dirs.push_back(*home + "/.local/share/flatpak/exports/share/applications");
  }
  for (const char* d :
       {"/var/lib/flatpak/exports/share/applications", "/usr/local/share/applications",
        "/usr/share/applications", kSnapEntryFolder})
    dirs.push_back(d);
  return dirs;
}

struct EntryFacts {
  std::optional<bool> shown;  // nullopt: no application entry
  std::string name;
};

EntryFacts desktopEntry(const std::string& id) {
  static Mutex m;
  static std::map<std::string, EntryFacts> cache;  // entries do not change mid-run
  MutexLock hold(m);
  if (auto it = cache.find(id); it != cache.end())
    return it->second;
  // Each folder is listed once: most ids asked about have no entry.
  static std::vector<std::pair<std::string, std::set<std::string>>> folders;
  if (folders.empty()) {
    for (auto& dir : applicationFolders()) {
      std::set<std::string> names;
      if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
          names.insert(e->d_name);
        ::closedir(d);
      }
      folders.emplace_back(dir, std::move(names));
    }
  }
  EntryFacts facts;
  if (id.find('/') == std::string::npos) {
    for (auto& [dir, names] : folders) {
      if (!names.count(id + ".desktop"))
        continue;
      auto text = readSmallFile(dir + "/" + id + ".desktop");
      if (!text)
        continue;
      facts.shown = desktop::entryShown(*text);
      facts.name = ini::value(*text, "Desktop Entry", "Name").value_or("");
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
    auto units = launchUnitsOfAll();
    std::vector<pid_t> pids;
    if (units && !flatpakInstalled()) {
      // Then only the processes of launch units have an identifier.
      for (auto& [pid, unit] : *units)
        pids.push_back(pid);
    } else {
      DIR* d = ::opendir("/proc");
      if (!d)
        return {};
      while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (end != e->d_name && !*end && pid > 0)
          pids.push_back(pid_t(pid));
      }
      ::closedir(d);
    }
    for (pid_t pid : pids) {
      // Most processes belong to no application: their status is not read.
      Entry entry;
      entry.id = identifierOf(pid, &entry.flatpak, units ? &*units : nullptr);
      if (entry.id.empty())
        continue;
      auto facts = readStat(pid);
      if (!facts)
        continue;
      entry.facts = *facts;
      procs[pid] = std::move(entry);
    }
    std::vector<RunningApplication> out;
    for (auto& [pid, e] : procs) {
      auto parent = procs.find(e.facts.ppid);
      bool main = parent == procs.end() || parent->second.id != e.id;
      out.push_back(make(e.facts, e.id, main, e.flatpak));
    }
    return out;
  }

  bool launchersShow(const std::string& identifier) override {
    return desktopEntry(identifier).shown.value_or(false);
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
      if (auto path = ini::value(*flatpak, "Instance", "app-path"); path && !path->empty())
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
