// What the desktop's session services say keeps the display awake: logind's
// inhibitor list and the session manager's inhibitors, read over D-Bus.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vesko::platform::inhibitors {

struct Inhibitor {
  pid_t pid = 0;     // 0 when the service names a window instead
  uint32_t xid = 0;  // the top-level window the session manager names, or 0
  std::string type;  // the power assertion type it stands for
};

// Reads both services, all calls bounded by one deadline (connecting
// included). False with *error filled when neither answers.
bool read(std::vector<Inhibitor>* out, std::string* error);

}  // namespace vesko::platform::inhibitors
