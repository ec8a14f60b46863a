// The rules that name a desktop application on Linux, as pure functions of
// the texts read from /proc and from desktop entries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesko::platform::desktop {

// The application id in a systemd unit name of a desktop launch:
// "app[-<launcher>]-<id>-<random>.scope" or "app[-<launcher>]-<id>[@<random>].service",
// with systemd's \xNN escapes undone and a ".desktop" suffix dropped. "" for
// any other unit.
std::string appIdFromUnit(std::string_view unit);

// The id from the innermost desktop-launch unit of /proc/<pid>/cgroup.
std::string appIdFromCgroup(std::string_view cgroupText);

// One key of a group of an ini-style file (.flatpak-info, desktop entries).
std::optional<std::string> iniValue(std::string_view text,
                                    std::string_view group,
                                    std::string_view key);

// What a desktop entry says about being shown: nullopt when it is not an
// application entry, else whether launchers show it.
std::optional<bool> entryShown(std::string_view desktopEntry);

// The folder an executable lives in alone, or nullopt when it sits in a
// shared folder.
std::optional<std::string> bundleFolderOf(std::string_view executable);

}  // namespace vesko::platform::desktop
