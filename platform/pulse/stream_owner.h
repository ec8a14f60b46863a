// The owners of the PulseAudio protocol's streams and clients, read into the
// shared claims of platform/audio_owner.
//
//   pulse::Clients clients;
//   std::vector<pulse::StreamClaim> claims;
//   ops: pulse::requestClients(c, &clients), the stream lists (readClaim in
//        their callbacks), all waited for together
//   pulse::HostPids host;                    // one per fetch: caches /proc
//   pid_t pid = pulse::ownerPid(claim, clients, host);   // 0: not knowable
#pragma once

#include "platform/audio_owner/audio_owner.h"
#include "platform/pulse/connection.h"

namespace vesko::pulse {

using audio_owner::Clients;
using audio_owner::HostPids;
using audio_owner::ownerAppId;
using audio_owner::ownerPid;
using audio_owner::ProcessClaim;
using audio_owner::StreamClaim;

ProcessClaim readClaim(const Api& a, pa_proplist* p);

// Lock held. Asks for every client object; the answer fills *out.
pa_operation* requestClients(Connection& c, Clients* out) VESKO_REQUIRES(c);

}  // namespace vesko::pulse
