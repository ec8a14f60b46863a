// What both backends share: the typed reads and the window-title list.
#include "platform/accessibility/accessibility.h"

namespace vesko::platform {

std::optional<std::string> copyString(Accessibility& ax,
                                      const AXElement& element,
                                      std::string_view attribute,
                                      size_t maxCharacters) {
  AXValue v;
  if (ax.copyAttributeValue(element, attribute, &v, maxCharacters) != AXError::kSuccess)
    return std::nullopt;
  if (auto* s = std::get_if<std::string>(&v))
    return std::move(*s);
  return std::nullopt;
}

std::optional<bool> copyBoolean(Accessibility& ax,
                                const AXElement& element,
                                std::string_view attribute) {
  AXValue v;
  if (ax.copyAttributeValue(element, attribute, &v) != AXError::kSuccess)
    return std::nullopt;
  if (auto* b = std::get_if<bool>(&v))
    return *b;
  return std::nullopt;
}

AXElement copyElement(Accessibility& ax, const AXElement& element, std::string_view attribute) {
  AXValue v;
  if (ax.copyAttributeValue(element, attribute, &v) != AXError::kSuccess)
    return nullptr;
  if (auto* e = std::get_if<AXElement>(&v))
    return std::move(*e);
  return nullptr;
}

std::optional<AXElementArray> copyElements(Accessibility& ax,
                                           const AXElement& element,
                                           std::string_view attribute,
                                           size_t maxItems) {
  AXValue v;
  if (ax.copyAttributeValue(element, attribute, &v, maxItems) != AXError::kSuccess)
    return std::nullopt;
  if (auto* a = std::get_if<AXElementArray>(&v))
    return std::move(*a);
  return std::nullopt;
}

std::optional<std::vector<std::optional<std::string>>> Accessibility::windowTitles(
    pid_t pid,
    size_t maxWindows) {
  AXElement app = createApplication(pid);
  auto windows = copyElements(*this, app, "AXWindows", maxWindows);
  if (!windows)
    return std::nullopt;
  std::vector<std::optional<std::string>> titles;
  for (auto& w : windows->first) {
    if (titles.size() >= maxWindows)
      break;
    titles.push_back(w ? copyString(*this, w, "AXTitle") : std::nullopt);
  }
  return titles;
}

}  // namespace vesko::platform
