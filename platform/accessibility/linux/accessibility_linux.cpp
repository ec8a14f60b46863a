// placeholder while the AT-SPI backend is written
#include "platform/accessibility/accessibility.h"

namespace vesko::platform {
namespace {
class LinuxAccessibility final : public Accessibility {
 public:
  bool isProcessTrustedWithOptions(bool) override { return false; }
  AXElement createApplication(pid_t) override { return nullptr; }
  AXElement createSystemWide() override { return nullptr; }
  AXError copyAttributeValue(const AXElement&, std::string_view, AXValue*, size_t) override { return AXError::kFailure; }
  AXError setAttributeValue(const AXElement&, std::string_view, bool) override { return AXError::kFailure; }
  AXError isAttributeSettable(const AXElement&, std::string_view, bool*) override { return AXError::kFailure; }
  AXError getPid(const AXElement&, pid_t*) override { return AXError::kFailure; }
  AXError setMessagingTimeout(const AXElement&, double) override { return AXError::kFailure; }
};
}  // namespace
Accessibility& accessibility() {
  static LinuxAccessibility* a = new LinuxAccessibility();
  return *a;
}
}  // namespace vesko::platform
