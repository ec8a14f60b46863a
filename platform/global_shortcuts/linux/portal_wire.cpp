/*
 * Computes the object path a call's answer is expected at, then decides what the answer and later
 * signals mean. It keeps no state and makes no bus call.
 */
#include "platform/global_shortcuts/linux/portal_wire.h"

#include <algorithm>

namespace vesko::platform::portal {

std::string handlePath(std::string_view kind, std::string_view uniqueName, std::string_view token) {
  // The leading colon is dropped and dots become underscores: kind "request", name ":1.42" and
  // token "t1" give ".../request/1_42/t1". An empty name is tested before its first character is
  // read.
  std::string sender(uniqueName.substr(uniqueName.empty() || uniqueName[0] != ':' ? 0 : 1));
  std::replace(sender.begin(), sender.end(), '.', '_');
  std::string path = "/org/freedesktop/portal/desktop/";
  path.append(kind).append("/").append(sender).append("/").append(token);
  return path;
}

// Code 0 alone is not enough: an answer whose list lacks id counts as unbound.
bool boundAnswer(uint32_t response, const std::vector<std::string>& bound, const std::string& id) {
  return response == 0 && std::find(bound.begin(), bound.end(), id) != bound.end();
}

std::optional<ShortcutEvent> shortcutSignal(std::string_view member,
                                            std::string_view signalSession,
                                            std::string_view ourSession,
                                            std::string shortcutId) {
  // Every client of the portal gets every session's signals.
  if (ourSession.empty() || signalSession != ourSession)
    return std::nullopt;
  if (member == "Activated")
    return ShortcutEvent{ShortcutEvent::Type::kActivated, std::move(shortcutId)};
  if (member == "Deactivated")
    return ShortcutEvent{ShortcutEvent::Type::kDeactivated, std::move(shortcutId)};
  // Any other member of the interface yields no event, even for our session.
  return std::nullopt;
}

}  // namespace vesko::platform::portal
