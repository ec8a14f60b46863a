/*
 * Answers identity and exit straight from the system, asking for the parent pid anew each time,
 * and drops beforeSignal hooks without running them.
 */
#include <unistd.h>

#include "platform/process/process.h"

namespace vesko::platform {
namespace {

class LinuxProcess final : public Process {
 public:
  pid_t parentPid() override { return ::getppid(); }
  pid_t selfPid() override { return ::getpid(); }
  [[noreturn]] void exit(int code) override { ::_exit(code); }
  void beforeSignal(std::function<void()>) override {}
};

}  // namespace

Process& process() {
  static LinuxProcess p;
  return p;
}

}  // namespace vesko::platform
