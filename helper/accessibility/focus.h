// The focus lookup shared by the accessibility sub-commands.
#pragma once

#include <sys/types.h>

#include "platform/accessibility/accessibility.h"

namespace vesko::ax {

// The element's "AXFocusedUIElement", or nullptr.
platform::AXElement focusedElementOf(platform::Accessibility& ax,
                                     const platform::AXElement& element);

// True when the element's pid can be read and is exactly pid.
bool elementBelongsToProcess(platform::Accessibility& ax,
                             const platform::AXElement& element,
                             pid_t pid);

// The focused element of process pid: the application's own, else the
// system-wide one when it belongs to pid; nullptr when neither.
platform::AXElement focusedElementFor(platform::Accessibility& ax, pid_t pid);

}  // namespace vesko::ax
