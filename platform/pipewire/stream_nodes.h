// The processes behind PipeWire's stream nodes, by the same rules on both
// protocols (platform/audio_owner).
#pragma once

#include <cstdlib>
#include <map>

#include "platform/audio_owner/audio_owner.h"
#include "platform/pipewire/connection.h"

namespace vesko::pipewire {

struct StreamNode {
  pid_t pid = 0;                             // 0: not knowable
  uint32_t client = audio_owner::kNoClient;  // its client object
  bool output = false;
  bool running = false;
  std::string appId;
};

inline bool isStream(const Node& n) {
  return n.mediaClass == "Stream/Output/Audio" || n.mediaClass == "Stream/Input/Audio";
}

inline uint32_t clientOf(const Node& n) {
  const char* v = n.prop(PW_KEY_CLIENT_ID);
  if (!v)
    return audio_owner::kNoClient;
  char* end = nullptr;
  unsigned long id = std::strtoul(v, &end, 10);
  return end != v && *end == 0 && id < audio_owner::kNoClient ? uint32_t(id)
                                                              : audio_owner::kNoClient;
}

// Connection lock held. Every stream node whose info came, by node id.
inline std::map<uint32_t, StreamNode> streamNodes(const Graph& g) {
  audio_owner::Clients clients;
  // Not structured bindings: a lambda cannot capture those in C++20.
  for (auto& entry : g.clients) {
    const Client& cl = entry.second;
    if (cl.hasInfo)
      audio_owner::addClient(clients, entry.first, [&](const char* key) { return cl.prop(key); });
  }
  audio_owner::HostPids host;
  std::map<uint32_t, StreamNode> out;
  for (auto& entry : g.nodes) {
    const uint32_t id = entry.first;
    const Node& n = entry.second;
    if (!n.hasInfo || !isStream(n))
      continue;
    audio_owner::StreamClaim claim{
        audio_owner::claimOf([&](const char* key) { return n.prop(key); }), clientOf(n)};
    StreamNode s;
    s.pid = audio_owner::ownerPid(claim, clients, host);
    s.client = claim.client;
    s.output = n.mediaClass == "Stream/Output/Audio";
    s.running = n.state == PW_NODE_STATE_RUNNING;
    s.appId = audio_owner::ownerAppId(claim, clients);
    out.emplace(id, std::move(s));
  }
  return out;
}

}  // namespace vesko::pipewire
