// ax-read: the text, the selection or the editability of the element that
// has keyboard focus in another application.
#include <array>
#include <chrono>
#include <string>

#include "helper/accessibility/focus.h"
#include "helper/core/args.h"
#include "helper/core/emit.h"
#include "helper/core/entries.h"
#include "helper/core/fail.h"
#include "helper/core/settings.h"
#include "platform/loop/loop.h"

namespace vesko {
namespace {

constexpr const char* kUsage = "usage: vesko-helper ax-read --pid <pid> [--selected | --probe]";
constexpr int kProbeAttempts = 5;
constexpr auto kProbeInterval = std::chrono::milliseconds(100);
constexpr std::array<std::string_view, 4> kEditableRoles = {"AXTextField", "AXTextArea",
                                                            "AXSearchField", "AXComboBox"};

enum class Mode { kValue, kSelected, kProbe };

bool isEditable(platform::Accessibility& ax, const platform::AXElement& element) {
  bool settable = false;
  if (ax.isAttributeSettable(element, "AXValue", &settable) == platform::AXError::kSuccess)
    return settable;
  auto role = platform::copyString(ax, element, "AXRole");
  if (!role)
    return false;
  for (auto r : kEditableRoles)
    if (*role == r)
      return true;
  return false;
}

[[noreturn]] void runProbe(platform::Accessibility& ax, pid_t pid) {
  platform::AXElement element = ax::focusedElementFor(ax, pid);
  if (!element) {
    // Browsers and Electron applications build their tree only once asked.
    platform::AXElement app = ax.createApplication(pid);
    (void)ax.setAttributeValue(app, "AXManualAccessibility", true);
    (void)ax.setAttributeValue(app, "AXEnhancedUserInterface", true);
    for (int attempt = 0; attempt < kProbeAttempts && !element; ++attempt) {
      platform::clock().sleepFor(kProbeInterval);
      element = ax::focusedElementFor(ax, pid);
    }
  }
  bool editable = element && isEditable(ax, element);
  emitJSON({{"v", helperProtocolVersion},
            {"kind", "ax-probe"},
            {"result", editable ? "editable" : "none"}});
  exitProcess(0);
}

}  // namespace

void runAXReader(const Arguments& arguments) {
  if (arguments.size() < 2 || arguments.size() > 3 || arguments[0] != "--pid")
    fail(2, kUsage);
  auto pid = parsePid(arguments[1]);
  if (!pid)
    fail(2, kUsage);
  Mode mode = Mode::kValue;
  if (arguments.size() == 3) {
    if (arguments[2] == "--selected")
      mode = Mode::kSelected;
    else if (arguments[2] == "--probe")
      mode = Mode::kProbe;
    else
      fail(2, kUsage);
  }

  auto& ax = platform::accessibility();
  if (!ax.isProcessTrusted())
    fail(3, "Accessibility unavailable");
  if (mode == Mode::kProbe)
    runProbe(ax, *pid);

  platform::AXElement element = ax::focusedElementFor(ax, *pid);
  if (!element)
    fail(4, "focused element unavailable");
  // A text of more characters than the limit has bytes has more bytes too:
  // its first limit + 1 characters tell as much as the whole of it.
  auto text =
      platform::copyString(ax, element, mode == Mode::kSelected ? "AXSelectedText" : "AXValue",
                           size_t(maxAXTextBytes) + 1);
  if (!text)
    fail(4, "focused text unavailable");
  if (int64_t(text->size()) > maxAXTextBytes)
    fail(5, "focused text exceeds limit");
  emitJSON({{"v", helperProtocolVersion}, {"kind", "ax-read"}, {"value", std::move(*text)}});
  exitProcess(0);
}

}  // namespace vesko
