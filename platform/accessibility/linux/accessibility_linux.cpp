// Window titles need the desktop's accessibility bus, which this build does
// not reach yet: the process reports itself as not trusted, so callers read
// no titles.
#include "platform/accessibility/accessibility.h"

namespace vesko::platform {
namespace {

class LinuxAccessibility final : public Accessibility {
 public:
  bool isProcessTrusted() override { return false; }
  std::optional<std::vector<std::optional<std::string>>> windowTitles(pid_t, size_t) override {
    return std::nullopt;
  }
};

}  // namespace

Accessibility& accessibility() {
  static LinuxAccessibility* a = new LinuxAccessibility();
  return *a;
}

}  // namespace vesko::platform
