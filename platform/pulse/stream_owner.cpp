#include "platform/pulse/stream_owner.h"

namespace vesko::pulse {

ProcessClaim readClaim(const Api& a, pa_proplist* p) {
  return audio_owner::claimOf([&](const char* key) { return a.pa_proplist_gets(p, key); });
}

pa_operation* requestClients(Connection& c, Clients* out) {
  return c.api().pa_context_get_client_info_list(
      c.context(),
      [](pa_context*, const pa_client_info* i, int eol, void* u) {
        if (eol || !i)
          return;
        const Api& a = *api();
        audio_owner::addClient(*static_cast<Clients*>(u), i->index, [&](const char* key) {
          return a.pa_proplist_gets(i->proplist, key);
        });
      },
      out);
}

}  // namespace vesko::pulse
