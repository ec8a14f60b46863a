// The process's own identity and end.
#pragma once

#include <sys/types.h>

namespace vesko::platform {

// Owned by the platform; lives until the process exits.
class Process {
 public:
  virtual ~Process() = default;

  // The current parent pid; it changes when the parent goes away and the
  // process is handed to a subreaper or init.
  virtual pid_t parentPid() = 0;
  virtual pid_t selfPid() = 0;

  // Ends the process with code from any thread, without running static
  // destructors (other threads may still be inside platform code).
  [[noreturn]] virtual void exit(int code) = 0;
};

Process& process();

}  // namespace vesko::platform
