#include "platform/pulse/pulse_api.h"

#include <cstdlib>

namespace vesko::pulse {

const Api* api() {
  static const Api* table = dynlib::load<Api>("libpulse.so.0", [](dynlib::Library& lib, Api& a) {
    VESKO_PULSE_FUNCTIONS(VESKO_DYNLIB_RESOLVE)
  });
  return table;
}

pid_t streamPid(const Api& a, pa_proplist* p) {
  // pipewire-pulse records the peer's pid as the server sees it; the
  // client's own claim is in its pid namespace (a sandbox's differs).
  for (const char* key : {"pipewire.sec.pid", PA_PROP_APPLICATION_PROCESS_ID}) {
    const char* v = a.pa_proplist_gets(p, key);
    if (!v)
      continue;
    char* end = nullptr;
    long pid = std::strtol(v, &end, 10);
    if (end != v && *end == 0 && pid > 0 && pid < (1L << 30))
      return pid_t(pid);
  }
  return 0;
}

}  // namespace vesko::pulse
