// The accessibility layer: reading other applications' user interface.
//
// The operations mirror what the sub-commands pass and rely on: elements of
// an application (or of the whole desktop), attributes copied by name, a
// settable test, the owning pid and a per-element messaging timeout.
// Attribute names are the ones the sub-commands compare ("AXValue",
// "AXFocusedUIElement", ...); each backend maps them to its own model
// (docs/platform-linux.md).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesko::platform {

// One element of another application's interface: an application, the
// system-wide element, or an object inside an application. The handle only
// names the element and keeps nothing alive in the target, which may drop
// the element at any time: reads on it then fail. Released with the last
// copy of the handle.
class AXElementRef {
 public:
  virtual ~AXElementRef() = default;
};
using AXElement = std::shared_ptr<AXElementRef>;

enum class AXError {
  kSuccess = 0,
  kFailure,               // the target did not answer, or answered with an error
  kAttributeUnsupported,  // the element has no such attribute
  kNoValue,
  kCannotComplete,  // the messaging timeout passed
  kInvalidElement,  // the element is gone
  kAPIDisabled,     // the process is not trusted
};

// An array attribute: the first elements of the array (as many as the caller
// asked for) and the array's full length.
struct AXElementArray {
  std::vector<AXElement> first;
  size_t count = 0;
};

// A copied value. std::monostate is a present attribute whose value is null.
// Strings are valid UTF-8: the backends replace invalid sequences with
// U+FFFD.
using AXValue = std::variant<std::monostate, bool, double, std::string, AXElement, AXElementArray>;

// The bounds of a walk of a subtree, for prefetchSubtree.
struct AXWalkBounds {
  size_t maxElements = 0;       // entries examined, the root included
  int maxDepth = 0;             // children of entries at this depth are not needed
  size_t maxChildren = 0;       // children needed per element
  double messagingTimeout = 0;  // what the walk sets on each element
};

// Owned by the platform; lives until the process exits. Calls come from one
// thread at a time; each blocks until the target answers or the element's
// messaging timeout passes.
class Accessibility {
 public:
  using Deadline = std::chrono::nanoseconds;  // on platform::clock().monotonic()

  virtual ~Accessibility() = default;

  // Whether this process may read other applications' user interface. With
  // prompt, first asks the desktop to allow it where the desktop can (the
  // answer is then the state after asking).
  virtual bool isProcessTrustedWithOptions(bool prompt) = 0;
  bool isProcessTrusted() { return isProcessTrustedWithOptions(false); }

  // Never fail: a pid without an interface gives an element whose reads fail.
  virtual AXElement createApplication(pid_t pid) = 0;
  virtual AXElement createSystemWide() = 0;

  // Copies an attribute into *out (untouched unless kSuccess). An array
  // attribute hands out at most maxItems elements and its full count; a text
  // attribute may stop after its first maxItems characters (code points), so
  // a caller with a byte limit learns that a text is too long without
  // receiving all of it.
  virtual AXError copyAttributeValue(const AXElement& element,
                                     std::string_view attribute,
                                     AXValue* out,
                                     size_t maxItems = SIZE_MAX) = 0;

  // Sets a Boolean attribute; callers ignore the result.
  virtual AXError setAttributeValue(const AXElement& element,
                                    std::string_view attribute,
                                    bool value) = 0;

  // *settable is written only on kSuccess.
  virtual AXError isAttributeSettable(const AXElement& element,
                                      std::string_view attribute,
                                      bool* settable) = 0;

  // *pid is written only on kSuccess.
  virtual AXError getPid(const AXElement& element, pid_t* pid) = 0;

  // The longest a call on this element waits for its target; 0 restores the
  // default.
  virtual AXError setMessagingTimeout(const AXElement& element, double seconds) = 0;

  // A hint before a walk of root's subtree within bounds: the backend may
  // fetch the attributes of the whole subtree at once, before deadline, and
  // answer the walk's reads from that copy. Without it every read asks the
  // target.
  virtual void prefetchSubtree(const AXElement& root,
                               const AXWalkBounds& bounds,
                               Deadline deadline) {
    (void)root, (void)bounds, (void)deadline;
  }

  // The titles of the windows of application pid ("AXWindows", then each
  // window's "AXTitle"), at most maxWindows windows read; a window whose
  // title cannot be read, or is not text, is nullopt. nullopt when the window
  // list cannot be read.
  std::optional<std::vector<std::optional<std::string>>> windowTitles(pid_t pid, size_t maxWindows);
};

Accessibility& accessibility();

// Typed reads: a failed copy, a null value and a value of another type are
// all absent.
std::optional<std::string> copyString(Accessibility& ax,
                                      const AXElement& element,
                                      std::string_view attribute,
                                      size_t maxCharacters = SIZE_MAX);
std::optional<bool> copyBoolean(Accessibility& ax,
                                const AXElement& element,
                                std::string_view attribute);
AXElement copyElement(Accessibility& ax, const AXElement& element, std::string_view attribute);
std::optional<AXElementArray> copyElements(Accessibility& ax,
                                           const AXElement& element,
                                           std::string_view attribute,
                                           size_t maxItems = SIZE_MAX);

}  // namespace vesko::platform
