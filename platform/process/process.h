// The process's own identity and end.
#pragma once

#include <sys/types.h>

#include <functional>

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

  // Work to finish before a signal reaches the process, on the thread that
  // delivers it. Only the simulated platform runs it: its signals come from
  // a timeline that compresses the seconds in which a real process's threads
  // would have caught up. A real signal gives no chance.
  virtual void beforeSignal(std::function<void()> hook) = 0;
};

Process& process();

}  // namespace vesko::platform
