// What the desktop portal's global-shortcuts interface means, as pure
// functions of what arrives: object paths, answers and signals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/global_shortcuts/global_shortcuts.h"

namespace vesko::platform::portal {

// The path of a request or session that the portal makes for this
// connection (unique name ":1.42") from our token: kind "request" or
// "session".
std::string handlePath(std::string_view kind, std::string_view uniqueName, std::string_view token);

// A bind's answer: the Response code (0 success, 1 cancelled by the user,
// 2 otherwise) and the ids of the shortcuts the portal says are bound.
bool boundAnswer(uint32_t response, const std::vector<std::string>& bound, const std::string& id);

// An Activated or Deactivated signal (member) for the session at
// signalSession: the event for our session, nothing for another client's.
std::optional<ShortcutEvent> shortcutSignal(std::string_view member,
                                            std::string_view signalSession,
                                            std::string_view ourSession,
                                            std::string shortcutId);

}  // namespace vesko::platform::portal
