// The rules that name a desktop application on Linux, as pure functions of
// the texts read from /proc and from desktop entries.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::platform::desktop {

// The application id in a systemd unit name of a desktop launch:
// "app[-<launcher>]-<id>-<random>.scope" or "app[-<launcher>]-<id>[@<random>].service",
// with systemd's \xNN escapes undone and a ".desktop" suffix dropped. "" for
// any other unit.
std::string appIdFromUnit(std::string_view unit);

// An application of a snap package, as snapd names it in its units.
struct SnapApp {
  std::string instance;  // the snap's name, with "_<key>" for parallel installs
  std::string app;

  bool operator==(const SnapApp&) const = default;
};

// The snap application a unit of snapd runs: "snap.<instance>.<app>-<uuid>.scope"
// (".<uuid>.scope" from older snapd) or "snap.<instance>.<app>.service";
// nullopt for hooks and any other unit.
std::optional<SnapApp> snapAppFromUnit(std::string_view unit);

// The innermost launch unit of /proc/<pid>/cgroup: a desktop launch gives the
// application id, a snap application its snap and the id "<instance>_<app>"
// that snapd gives the application's desktop entry.
struct LaunchUnit {
  std::string id;  // "" when no launch unit was found
  std::optional<SnapApp> snap;
};
// One line of a cgroup file, "<id>:<controllers>:<path>": whether it is the
// unified hierarchy (no controllers) or systemd's own named one, which carry
// the unit path, and that path.
struct UnitLine {
  bool unified = false;
  std::string_view path;
};
std::optional<UnitLine> unitLine(std::string_view line);

LaunchUnit launchUnitFromCgroup(std::string_view cgroupText);
// What one unit name of such a path gives; an empty id when it is none.
LaunchUnit launchUnitFromUnit(std::string_view unit);

// The id from the innermost launch unit of /proc/<pid>/cgroup.
std::string appIdFromCgroup(std::string_view cgroupText);

// The desktop id of a snap application, given the file names in snapd's
// desktop-entry folder and a reader of one of them: "<instance>_<app>" when
// that entry exists, else the snap's entry whose Exec runs the application,
// else "<instance>_<app>" still.
std::string snapDesktopId(
    const SnapApp& snap,
    const std::vector<std::string>& entryFiles,
    const std::function<std::optional<std::string>(const std::string& file)>& readEntry);

// What a desktop entry says about being shown: nullopt when it is not an
// application entry, else whether launchers show it.
std::optional<bool> entryShown(std::string_view desktopEntry);

// The folder an executable lives in alone, or nullopt when it sits in a
// shared folder.
std::optional<std::string> bundleFolderOf(std::string_view executable);

}  // namespace vesko::platform::desktop
