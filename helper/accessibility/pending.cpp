// Sub-commands of this subsystem that this build does not serve yet.
#include "helper/core/entries.h"

namespace vesko {

void runWindowOnScreen(const Arguments&) { failUnavailableCommand("window-onscreen"); }
void runFullscreenVideo() { failUnavailableCommand("fullscreen-video"); }
void runSettingsWindow() { failUnavailableCommand("settings-window"); }
void runDockApp(int32_t) { failUnavailableCommand("dock-app"); }
void runDisplayNotch(uint32_t) { failUnavailableCommand("display-notch"); }
void runAppIcon(int32_t) { failUnavailableCommand("app-icon"); }

}  // namespace vesko
