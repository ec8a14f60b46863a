// The rules of the window, display and application queries, over the
// window-server and applications seams.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_server/window_server.h"

namespace vesko {

// The Dock-application test's answers, by pid, filled on first use of each
// pid and kept for the run. Main thread only.
extern std::map<pid_t, bool> dockAppByPid;

// The responsible process of pid: the platform's answer when it has one
// greater than 0, else pid itself.
pid_t responsiblePidOf(pid_t pid);

// Whether pid, or its responsible process, is an ordinary application shown
// in the Dock; true when neither is a running application.
bool isDockApplication(pid_t pid);

// The pids holding an assertion that keeps a display awake, with their
// responsible processes; empty when the assertions cannot be read.
std::set<pid_t> displayAwakePids();

// The displays a video covers full screen, in display order.
std::vector<platform::Rect> fullscreenVideoDisplays();

struct Notch {
  double width = 0, height = 0, offsetX = 0;
};
// The camera housing of a screen, from its safe area and auxiliary areas.
std::optional<Notch> notchOf(const platform::Screen& screen);

// Whether an application identifier names the system's settings application.
bool isSettingsApplication(std::string_view identifier);

// Standard Base64 without line breaks.
std::string base64(std::string_view bytes);

}  // namespace vesko
