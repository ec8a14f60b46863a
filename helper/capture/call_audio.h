// Which audio processes belong to the meeting application: the host names it
// by bundle-identifier roots and process ids, and the rules here find every
// audio process of it (its family of identifiers, its process tree, and the
// processes whose executable lies inside its bundle).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesko {

struct CallAudioTarget {
  std::vector<std::string> bundleRoots;
  std::vector<int32_t> pids;

  CallAudioTarget() = default;
  CallAudioTarget(std::vector<std::string> roots, std::vector<int32_t> ids)
      : bundleRoots(std::move(roots)), pids(std::move(ids)) {}
  bool isEmpty() const { return bundleRoots.empty() && pids.empty(); }
};

struct CallAudioProcess {
  uint32_t object = 0;
  int32_t pid = 0;
  std::string bundleID;
};

// Consumes "--system-app <root>" or "--system-pid <pid>" into target; false
// (target unchanged) for any other flag or a refused value.
bool parseCallAudioFlag(std::string_view flag, std::string_view value, CallAudioTarget& target);

// The identifier equals a root or lies below it ("a.b" covers "A.B.tab"),
// compared lower-cased; empty identifiers and roots match nothing.
bool bundleMatchesRoot(std::string_view bundleID, const std::vector<std::string>& roots);

// What the rules read from the system; each failure is missing information.
struct CallAudioWorld {
  struct RunningApp {
    std::optional<std::string> bundleID;
    int32_t pid = 0;
    std::optional<std::string> bundlePath;
  };
  std::function<std::vector<uint32_t>()> audioProcessObjectList;
  std::function<int32_t(uint32_t)> audioProcessPID;           // 0 when unreadable
  std::function<std::string(uint32_t)> audioProcessBundleID;  // "" when unreadable
  std::function<std::vector<RunningApp>()> runningApplications;
  std::function<std::optional<int32_t>(int32_t)> parentProcessID;
  std::function<std::optional<std::string>(int32_t)> executablePath;
  int32_t ownPid = 0;
};

// The system itself, through the platform's seams.
const CallAudioWorld& systemCallAudioWorld();

std::vector<CallAudioProcess> resolveCallAudioProcesses(const CallAudioTarget& target,
                                                        const CallAudioWorld& world);
std::vector<CallAudioProcess> resolveCallAudioProcesses(const CallAudioTarget& target);

}  // namespace vesko
