// Which process is behind a stream of the audio server, whichever protocol
// reached it.
//
// A stream names its process in up to three ways: a pid the server took from
// the socket's credentials (PipeWire's pipewire.sec.pid, the host's view),
// the pid the client claims (application.process.id, in the client's own pid
// namespace), and its client object, which carries the same two for native
// PipeWire clients whose streams carry neither. pipewire-pulse's own client
// objects (client.api "pipewire-pulse") carry pipewire-pulse's pid as their
// credential, never the application's.
//
//   audio_owner::Clients clients;            // each client: addClient(...)
//   audio_owner::StreamClaim claim{claimOf(streamProps), clientId};
//   audio_owner::HostPids host;              // one per fetch: caches /proc
//   pid_t pid = audio_owner::ownerPid(claim, clients, host);  // 0: not knowable
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vesko::audio_owner {

inline constexpr uint32_t kNoClient = 0xffffffffu;

// What one server object (a stream or a client) says about its process.
struct ProcessClaim {
  pid_t credential = 0;  // host pid from the socket, 0 when absent or not the client's
  pid_t claimed = 0;     // the client's own word, 0 when absent
  std::string binary;    // application.process.binary
  std::string appId;     // pipewire.access.portal.app_id, else application.id
};

struct StreamClaim {
  ProcessClaim stream;
  uint32_t client = kNoClient;
};

struct Clients {
  std::map<uint32_t, ProcessClaim> byIndex;
  std::set<pid_t> serverPids;  // pipewire-pulse's own
};

// A property by its key; null when absent.
using PropertyReader = std::function<const char*(const char* key)>;

ProcessClaim claimOf(const PropertyReader& get);
// Records one client object under its index.
void addClient(Clients& clients, uint32_t index, const PropertyReader& get);

// Maps pids that clients claim to host pids, reading /proc. Not thread-safe;
// use one per fetch of the server state.
class HostPids {
 public:
  // claimed itself when /proc shows that process running binary (or when
  // no binary is named, unless claimed is 1); else the one host process whose innermost pid is
  // claimed and that runs binary, narrowed to the pid namespaces of appId's
  // Flatpak instances when there are any; 0 when several fit. When none
  // fits, claimed if such a process exists and is not pid 1, else 0.
  pid_t resolve(pid_t claimed, const std::string& binary, const std::string& appId);

 private:
  struct Nested {
    pid_t host;
    pid_t inner;
    std::string pidNamespace;  // the /proc/<pid>/ns/pid link
  };
  const std::vector<Nested>& nested();
  std::optional<std::vector<Nested>> nested_;  // processes in a pid namespace of their own
  std::map<std::string, std::set<std::string>> flatpakNamespaces_;
};

// The host pid of a stream's process, 0 when it cannot be known.
pid_t ownerPid(const StreamClaim& claim, const Clients& clients, HostPids& host);

// The identifier a stream gives for its application: the stream's, else its
// client's.
std::string ownerAppId(const StreamClaim& claim, const Clients& clients);

}  // namespace vesko::audio_owner
