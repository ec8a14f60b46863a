// KWin's windows, from a script loaded into it for one report over D-Bus.
//
// KWin tells no client of other clients' windows; its scripting does. A run
// loads a script that sends every window and screen to this process's bus
// name and unloads itself; the process unloads it too and removes its file.
// Each run holds one of a few slots, by a lock file in XDG_RUNTIME_DIR that
// ends with the process: a script loaded under a slot nobody holds is a
// killed run's, and the next run that takes the slot unloads it. Nothing of
// ours stays loaded in KWin but a killed run's script until the next run.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_server/linux/desktop_windows.h"

namespace vesko::platform::kwin {

inline constexpr const char* kReportPath = "/com/kestrovane/vesko/KWinReport";
inline constexpr const char* kReportInterface = "com.kestrovane.vesko.KWinReport";

// The plugin name of slot i.
std::string pluginName(int slot);

// The script that reports to service (a unique bus name) with token, and
// then unloads the plugin of that name. shownOnly: a report of only which
// windows are on screen (its "shown" list), which costs KWin far less.
std::string scriptText(std::string_view service,
                       std::string_view token,
                       std::string_view plugin,
                       bool shownOnly = false);

// The seam's window level of a KWin layer.
int32_t levelOfLayer(int layer);

// The windows of a report, front to back, and its screens' areas; those of
// a "shown" list are on screen and carry nothing but their numbers. False
// when the text is no report.
bool parseReport(std::string_view json,
                 std::vector<desktop::Window>* windows,
                 std::vector<Rect>* screens);

// Asks KWin on the session bus, within deadline. False with *error filled
// when it cannot; outputs untouched then.
// query tells what the list is read for: for numbers alone, KWin reports
// only the windows on screen and their ids (a window off screen whose id
// hashes to the number of one on screen, which merge() would renumber, is
// not seen then).
bool read(std::chrono::steady_clock::time_point deadline,
          const WindowQuery& query,
          std::vector<desktop::Window>* windows,
          std::vector<Rect>* screens,
          std::string* error);

}  // namespace vesko::platform::kwin
