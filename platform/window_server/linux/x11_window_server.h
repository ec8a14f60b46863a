// The X server's side of the window server: the windows of X clients
// (XWayland's under Wayland), RandR's monitors, the session's inhibitors.
#pragma once

#include "platform/window_server/window_server.h"

namespace vesko::platform {

// Lives until the process exits; main thread only.
WindowServer& x11WindowServer();

}  // namespace vesko::platform
