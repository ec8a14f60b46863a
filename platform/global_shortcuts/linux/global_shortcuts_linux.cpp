// The desktop's global shortcuts on Linux: none offered yet.
#include "platform/global_shortcuts/global_shortcuts.h"

namespace vesko::platform {
namespace {

class NoShortcuts final : public GlobalShortcuts {
 public:
  bool available(Duration) override { return false; }
  std::unique_ptr<ShortcutSession> bind(const Shortcut&, Duration, ShortcutHandler) override {
    return nullptr;
  }
};

}  // namespace

GlobalShortcuts& globalShortcuts() {
  static auto* s = new NoShortcuts();
  return *s;
}

}  // namespace vesko::platform
