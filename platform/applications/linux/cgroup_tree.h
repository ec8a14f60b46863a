// The launch units of every process at once, from the cgroup trees that
// systemd keeps its units in: a folder per unit, listing its processes, in
// place of one /proc/<pid>/cgroup read per process of the system.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/applications/linux/desktop_ids.h"

namespace vesko::platform::desktop {

// A cgroup hierarchy whose paths name units: the unified one ("0::" lines)
// or systemd's own ("name=systemd").
struct UnitHierarchy {
  std::string mount;     // where this process sees its root
  std::string selfPath;  // this process's folder in it

  bool operator==(const UnitHierarchy&) const = default;
};

// The unit hierarchies of /proc/self/cgroup in the order of its lines (the
// order in which launchUnitFromCgroup tries them), each with its mount from
// /proc/self/mountinfo; nullopt when one is not mounted from its root, so
// that the trees could not stand in for the processes' own files.
std::optional<std::vector<UnitHierarchy>> unitHierarchies(std::string_view selfCgroup,
                                                          std::string_view mountinfo);

// The launch unit of every process inside one, in the tree mounted at mount:
// the innermost launch unit of its folder's path, as launchUnitFromCgroup
// finds it in that path.
std::map<pid_t, LaunchUnit> launchUnitsInTree(const std::string& mount);

}  // namespace vesko::platform::desktop
