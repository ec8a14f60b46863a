// Running applications and the process facts that go with them.
//
// An application is what the desktop launched as one: its identifier is the
// desktop application id on Linux (a Flatpak app id or a desktop-entry id),
// the bundle identifier elsewhere. Lookups read the system anew each call.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vesko::platform {

enum class ActivationPolicy : int {
  kRegular = 0,     // shown by launchers (it has a visible desktop entry)
  kAccessory = 1,   // has a desktop entry that launchers hide
  kProhibited = 2,  // no desktop entry at all
};

struct RunningApplication {
  std::string identifier;  // "" when none is known
  pid_t pid = 0;
  std::string localizedName;  // "" when none is known
  bool terminated = false;
  ActivationPolicy activationPolicy = ActivationPolicy::kProhibited;
  // The folder the application lives in alone (never a shared folder such as
  // /usr/bin); nullopt when there is none.
  std::optional<std::string> bundlePath;
};

// Owned by the platform; lives until the process exits. Any thread.
class Applications {
 public:
  virtual ~Applications() = default;

  // The application whose process is pid, if pid is an application's main
  // process.
  virtual std::optional<RunningApplication> byPid(pid_t pid) = 0;
  // Every running application with exactly this identifier, in the system's
  // order (oldest first).
  virtual std::vector<RunningApplication> byIdentifier(const std::string& identifier) = 0;
  // Every running application, in the system's order.
  virtual std::vector<RunningApplication> all() = 0;
  // Whether launchers show an application with this identifier: only then
  // can a running application with it be regular. Reads no process, so a
  // caller can spare itself the lookups that would find no regular one.
  virtual bool launchersShow(const std::string& identifier) = 0;

  // The identifier of the application that process pid belongs to (any of
  // its processes, helpers included); "" when none.
  virtual std::string identifierOfProcess(pid_t pid) = 0;
  // The executable path of pid (valid UTF-8); nullopt when unreadable.
  virtual std::optional<std::string> executablePath(pid_t pid) = 0;
  // The parent pid of pid; nullopt when pid is not running or unreadable.
  virtual std::optional<pid_t> parentPid(pid_t pid) = 0;
};

Applications& applications();

}  // namespace vesko::platform
