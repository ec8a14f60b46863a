// What the desktop's session services say keeps the display awake: logind's
// inhibitor list, the GNOME session manager's inhibitors and KDE's
// PowerDevil, read over D-Bus.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vesko::platform::inhibitors {

// One of three ways to name who holds it: a pid, a top-level X window, or
// only the application's name (PowerDevil's, or the session manager's app
// id for a window without an X id, which the caller traces to a window's app
// id or resource class, or an application's desktop id).
struct Inhibitor {
  pid_t pid = 0;            // 0 when the service does not name one
  uint32_t xid = 0;         // the top-level window the session manager names, or 0
  std::string type;         // the power assertion type it stands for
  std::string application;  // the application's name, when neither pid nor xid
};

// Reads every service, all calls bounded by one deadline (connecting
// included), once a process: later calls give the same list, and a call
// while another thread reads waits for that read. False with *error filled
// when none answers. Any thread but the D-Bus layer's.
bool read(std::vector<Inhibitor>* out, std::string* error);

}  // namespace vesko::platform::inhibitors
