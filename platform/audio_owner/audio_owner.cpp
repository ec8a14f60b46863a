/*
 * Works out the host process behind an audio stream from the properties of the stream and its
 * client. claimOf turns one object's properties into a ProcessClaim, and addClient files each
 * client's claim by index. ownerPid then weighs stream against client: a usable socket credential
 * wins, else the claimed pid goes through HostPids::resolve, which checks it against /proc.
 * Clients must be added before ownerPid is called, because it looks up both the client's claim and
 * serverPids. HostPids keeps its process scan and Flatpak namespaces once read, so a long-lived
 * instance answers from old data.
 */
#include "platform/audio_owner/audio_owner.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <vector>

namespace vesko::audio_owner {
namespace {

// The whole text must be a positive number: "42" gives 42, while "42a", "", "0" and "-3" give 0.
// The upper bound keeps the cast in range and also catches the value strtol returns on overflow.
// HostPids::nested() relies on the strictness to pick the process directories out of /proc.
pid_t pidValue(const char* v) {
  if (!v)
    return 0;
  char* end = nullptr;
  long pid = std::strtol(v, &end, 10);
  if (end == v || *end != 0 || pid <= 0 || pid >= (1L << 30))
    return 0;
  return pid_t(pid);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string link(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink adds no terminator, so the length comes from n; a failed read gives an empty string,
  // which callers take as unknown.
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

std::string proc(pid_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

// Whether the process runs binary: the name the client library gives
// (the executable's file name), else the kernel's short name, which is cut
// to 15 bytes.
bool runs(pid_t pid, const std::string& binary) {
  std::string exe = link(proc(pid, "exe"));
  constexpr std::string_view kDeleted = " (deleted)";  // replaced by an update since
  if (exe.size() > kDeleted.size() &&
      exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    exe.resize(exe.size() - kDeleted.size());
  // A readable exe link decides alone; comm is consulted only when the link cannot be read.
  if (!exe.empty()) {
    auto slash = exe.rfind('/');
    return exe.substr(slash == std::string::npos ? 0 : slash + 1) == binary;
  }
  std::string comm = readFile(proc(pid, "comm"));
  if (!comm.empty() && comm.back() == '\n')
    comm.pop_back();
  // The expected name is cut the same way before comparing: "chromium-browser" has 16 characters
  // and is matched as "chromium-browse".
  return !comm.empty() && comm == binary.substr(0, 15);
}

// Each id in the keyfile's [Application] group, "name=" line.
std::string flatpakAppOf(const std::string& info) {
  std::istringstream in(info);
  std::string line;
  bool inApplication = false;
  while (std::getline(in, line)) {
    // Any group header resets the flag, so a "name=" line in another group is passed over.
    if (!line.empty() && line[0] == '[') {
      inApplication = line == "[Application]";
      continue;
    }
    if (inApplication && line.rfind("name=", 0) == 0)
      return line.substr(5);
  }
  return "";
}

}  // namespace

ProcessClaim claimOf(const PropertyReader& get) {
  ProcessClaim c;
  const char* api = get("client.api");
  bool viaCompat = api && std::strcmp(api, "pipewire-pulse") == 0;
  // Leaving the credential at 0 for pipewire-pulse makes ownerPid fall back to the pid the
  // application claims.
  if (!viaCompat)
    c.credential = pidValue(get("pipewire.sec.pid"));
  c.claimed = pidValue(get("application.process.id"));
  if (const char* v = get("application.process.binary"))
    c.binary = v;
  const char* portal = get("pipewire.access.portal.app_id");
  const char* id = get("application.id");
  if (portal && *portal)
    c.appId = portal;
  else if (id)
    c.appId = id;
  return c;
}

void addClient(Clients& clients, uint32_t index, const PropertyReader& get) {
  ProcessClaim claim = claimOf(get);
  if (claim.credential == 0) {
    const char* api = get("client.api");
    // The pid claimOf left out is kept here, so that ownerPid can also reject it when a stream
    // carries it as its own credential.
    if (api && std::strcmp(api, "pipewire-pulse") == 0)
      if (pid_t own = pidValue(get("pipewire.sec.pid")))
        clients.serverPids.insert(own);
  }
  clients.byIndex[index] = std::move(claim);
}

const std::vector<HostPids::Nested>& HostPids::nested() {
  if (nested_)
    return *nested_;
  // Filled before /proc is opened, so a failed open is remembered as an empty list and not tried
  // again.
  nested_.emplace();
  DIR* d = ::opendir("/proc");
  if (!d)
    return *nested_;
  while (dirent* e = ::readdir(d)) {
    pid_t host = pidValue(e->d_name);
    if (!host)
      continue;
    std::istringstream status(readFile(proc(host, "status")));
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("NSpid:", 0) != 0)
        continue;
      std::istringstream ids(line.substr(6));
      std::vector<pid_t> chain;
      long v;
      while (ids >> v)
        chain.push_back(pid_t(v));
      // NSpid runs from the outermost namespace to the innermost: "NSpid: 4711 2" gives host 4711
      // and inner 2. A single entry means no nested namespace, so the process is left out.
      if (chain.size() >= 2)
        nested_->push_back({host, chain.back(), link(proc(host, "ns/pid"))});
      break;
    }
  }
  ::closedir(d);
  return *nested_;
}

pid_t HostPids::resolve(pid_t claimed, const std::string& binary, const std::string& appId) {
  if (claimed <= 0)
    return 0;
  bool exists = ::access(proc(claimed, "stat").c_str(), F_OK) == 0;
  // Pid 1 is what a sandbox's first process claims: the host's init is taken
  // only when the binary says it is.
  if (exists && (binary.empty() ? claimed != 1 : runs(claimed, binary)))
    return claimed;
  if (binary.empty())
    return 0;
  // A sandbox's own pid namespace. Flatpak records each instance's first
  // process; its namespace is the app's.
  std::set<std::string> namespaces;
  if (!appId.empty()) {
    auto cached = flatpakNamespaces_.find(appId);
    if (cached == flatpakNamespaces_.end()) {
      std::string root = "/run/user/" + std::to_string(::getuid()) + "/.flatpak";
      if (DIR* d = ::opendir(root.c_str())) {
        while (dirent* e = ::readdir(d)) {
          if (e->d_name[0] == '.')
            continue;
          std::string dir = root + "/" + e->d_name;
          if (flatpakAppOf(readFile(dir + "/info")) != appId)
            continue;
          // With exceptions off, malformed or empty JSON gives a discarded value, which the
          // is_object test below turns away.
          auto info = nlohmann::json::parse(readFile(dir + "/bwrapinfo.json"), nullptr, false);
          if (!info.is_object() || !info.contains("child-pid") ||
              !info["child-pid"].is_number_integer())
            continue;
          std::string ns = link(proc(pid_t(info["child-pid"].get<int64_t>()), "ns/pid"));
          if (!ns.empty())
            namespaces.insert(ns);
        }
        ::closedir(d);
      }
      // An app without any instance is cached as an empty set, which spares another directory
      // scan. The move empties the local set, hence the copy back from the cache below.
      cached = flatpakNamespaces_.emplace(appId, std::move(namespaces)).first;
    }
    namespaces = cached->second;
  }
  pid_t found = 0;
  for (auto& n : nested()) {
    // An empty namespace set does not narrow the search: every process with the claimed inner pid
    // stays a candidate, and the binary must tell them apart.
    if (n.inner != claimed || (!namespaces.empty() && !namespaces.count(n.pidNamespace)))
      continue;
    if (!runs(n.host, binary))
      continue;
    if (found)
      return 0;  // two sandboxes alike: no way to tell which
    found = n.host;
  }
  if (found)
    return found;
  // No sandbox fits: a host process that runs under another name (a
  // renamed thread, an executable we may not read). Never the host's init,
  // which is what a sandbox's first process claims.
  return exists && claimed != 1 ? claimed : 0;
}

pid_t ownerPid(const StreamClaim& claim, const Clients& clients, HostPids& host) {
  const ProcessClaim* client = nullptr;
  if (auto it = clients.byIndex.find(claim.client); it != clients.byIndex.end())
    client = &it->second;
  auto credential = [&](const ProcessClaim* c) {
    return c && c->credential > 0 && !clients.serverPids.count(c->credential) ? c->credential : 0;
  };
  if (pid_t p = credential(&claim.stream))
    return p;
  if (pid_t p = credential(client))
    return p;
  const ProcessClaim* claimant = claim.stream.claimed > 0 ? &claim.stream : client;
  if (!claimant || claimant->claimed <= 0)
    return 0;
  std::string binary = claimant->binary;
  // resolve() searches the sandboxes only when it has a binary name, so a stream that names none
  // borrows its client's.
  if (binary.empty() && client)
    binary = client->binary;
  return host.resolve(claimant->claimed, binary, ownerAppId(claim, clients));
}

std::string ownerAppId(const StreamClaim& claim, const Clients& clients) {
  if (!claim.stream.appId.empty())
    return claim.stream.appId;
  auto it = clients.byIndex.find(claim.client);
  return it == clients.byIndex.end() ? std::string() : it->second.appId;
}

}  // namespace vesko::audio_owner
