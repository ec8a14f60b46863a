// Whether this process may listen to the keyboard (input monitoring).
#pragma once

namespace vesko::platform {

// Owned by the platform; lives until the process exits. Any thread.
class InputAccess {
 public:
  virtual ~InputAccess() = default;

  // True when this process can read key events of a keyboard. Never asks
  // the user.
  virtual bool preflightListenEventAccess() = 0;

  // The same answer after asking the desktop to grant the access, where the
  // desktop has a way to.
  virtual bool requestListenEventAccess() = 0;
};

InputAccess& inputAccess();

}  // namespace vesko::platform
