#include "helper/accessibility/focus.h"

namespace vesko::ax {

platform::AXElement focusedElementOf(platform::Accessibility& ax,
                                     const platform::AXElement& element) {
  return platform::copyElement(ax, element, "AXFocusedUIElement");
}

bool elementBelongsToProcess(platform::Accessibility& ax,
                             const platform::AXElement& element,
                             pid_t pid) {
  pid_t owner = 0;
  return ax.getPid(element, &owner) == platform::AXError::kSuccess && owner == pid;
}

platform::AXElement focusedElementFor(platform::Accessibility& ax, pid_t pid) {
  // The desktop's focus is asked for only when the application's own is
  // missing: it would be discarded, and it asks every application.
  if (platform::AXElement a = focusedElementOf(ax, ax.createApplication(pid)))
    return a;
  platform::AXElement s = focusedElementOf(ax, ax.createSystemWide());
  if (s && elementBelongsToProcess(ax, s, pid))
    return s;
  return nullptr;
}

}  // namespace vesko::ax
