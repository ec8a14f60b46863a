// The ini-style files of the desktop (desktop entries, .flatpak-info, icon
// themes' index.theme, GTK's settings.ini): "[group]" lines, then
// "key=value" lines. Blanks around keys and values and a trailing CR are
// dropped; lines starting with '#' are comments; key lines outside a group
// are passed over. The first value of a key in a group counts.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vesko::ini {

// Calls entry for every key line in file order while it returns true.
void read(std::string_view text,
          const std::function<bool(std::string_view group, std::string_view key,
                                   std::string_view value)>& entry);

// One key of one group; stops reading at it.
std::optional<std::string> value(std::string_view text, std::string_view group,
                                 std::string_view key);

// Every group with its keys, for files asked many things.
using Group = std::map<std::string, std::string, std::less<>>;
using Groups = std::map<std::string, Group, std::less<>>;
Groups groups(std::string_view text);

}  // namespace vesko::ini
