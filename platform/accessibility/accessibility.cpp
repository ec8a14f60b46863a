// What both backends share: the typed reads and the window-title list.
#include "platform/accessibility/accessibility.h"

namespace vesko::platform {

namespace {

// The attribute's value where it reads as a T.
template <typename T>
std::optional<T> copyAs(Accessibility& ax,
                        const AXElement& element,
                        std::string_view attribute,
                        size_t maxItems = SIZE_MAX) {
  AXValue v;
  if (ax.copyAttributeValue(element, attribute, &v, maxItems) != AXError::kSuccess)
    return std::nullopt;
  if (auto* t = std::get_if<T>(&v))
    return std::move(*t);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> copyString(Accessibility& ax,
                                      const AXElement& element,
                                      std::string_view attribute,
                                      size_t maxCharacters) {
  return copyAs<std::string>(ax, element, attribute, maxCharacters);
}

std::optional<bool> copyBoolean(Accessibility& ax,
                                const AXElement& element,
                                std::string_view attribute) {
  return copyAs<bool>(ax, element, attribute);
}

AXElement copyElement(Accessibility& ax, const AXElement& element, std::string_view attribute) {
  return copyAs<AXElement>(ax, element, attribute).value_or(nullptr);
}

std::optional<AXElementArray> copyElements(Accessibility& ax,
                                           const AXElement& element,
                                           std::string_view attribute,
                                           size_t maxItems) {
  return copyAs<AXElementArray>(ax, element, attribute, maxItems);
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
