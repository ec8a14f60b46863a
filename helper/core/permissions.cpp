// permissions: whether this process may listen to the keyboard (or to the
// desktop's push-to-talk shortcut) and read other applications' interface,
// as three plain lines.
#include <unistd.h>

#include <algorithm>
#include <string>

#include "helper/core/emit.h"
#include "helper/core/entries.h"
#include "helper/core/fail.h"
#include "helper/input/shortcut_keys.h"
#include "platform/accessibility/accessibility.h"
#include "platform/input_access/input_access.h"

namespace vesko {

void runPermissions(const Arguments& arguments) {
  bool request = std::find(arguments.begin(), arguments.end(), "--request") != arguments.end();
  auto& input = platform::inputAccess();
  bool listen = request ? input.requestListenEventAccess() : input.preflightListenEventAccess();
  // Without a keyboard to read, the Fn listener hears the desktop's shortcut.
  if (!listen)
    listen = shortcutCanListen(request);
  bool trusted = platform::accessibility().isProcessTrustedWithOptions(request);
  std::string report = std::string("input-monitoring=") + (listen ? "granted" : "denied") +
                       "\naccessibility=" + (trusted ? "granted" : "denied") +
                       "\nrequested=" + (request ? "1" : "0") + "\n";
  (void)writeAll(STDOUT_FILENO, report.data(), report.size());
  exitProcess(0);
}

}  // namespace vesko
