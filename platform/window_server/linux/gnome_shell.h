// GNOME Shell's windows and monitors, from the extension that this project
// ships (desktop/gnome-shell/windows@vesko.kestrovane.com), which answers
// only this helper. Without it the shell tells no client of other clients'
// windows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/window_server/linux/desktop_windows.h"

namespace vesko::platform::gnome {

// The JSON text of the extension's reply to GetWindows: its windows front to
// back and its monitors. An entry without the keys it needs is passed over;
// false when the text is no such object. Outputs untouched then.
bool parseWindows(std::string_view json,
                  std::vector<desktop::Window>* windows,
                  std::vector<desktop::Output>* outputs);

// Asks the extension on the session bus, within timeoutMs for connecting
// and for the call, and budgetMs in all. False with *error filled when
// there is no answer: no extension (its name has no owner), access denied,
// no bus, or no reply in time.
// query tells what the list is read for: with numbers, the extension
// describes only those windows (all of them when two share a number, which
// merge() renumbers), and an extension without that call all of them.
bool read(int timeoutMs,
          int budgetMs,
          const WindowQuery& query,
          std::vector<desktop::Window>* windows,
          std::vector<desktop::Output>* outputs,
          std::string* error);

}  // namespace vesko::platform::gnome
