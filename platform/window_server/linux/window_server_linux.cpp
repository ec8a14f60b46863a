#include "platform/window_server/window_server.h"
namespace vesko::platform {
namespace {
class Stub final : public WindowServer {
 public:
  bool onScreenWindows(bool, std::vector<WindowInfo>*, std::string* e) override { *e = "x"; return false; }
  bool activeDisplays(std::vector<DisplayInfo>*, std::string* e) override { *e = "x"; return false; }
  std::optional<int32_t> currentSpaceType(uint32_t) override { return std::nullopt; }
  bool assertionsByProcess(std::vector<ProcessAssertions>*, std::string* e) override { *e = "x"; return false; }
  bool screens(std::vector<Screen>*, std::string* e) override { *e = "x"; return false; }
  std::optional<pid_t> responsiblePid(pid_t) override { return std::nullopt; }
  bool windowOwnerName(pid_t, std::string*, std::string* e) override { *e = "x"; return false; }
  bool applicationIconPNG(pid_t, const std::string&, int, std::string*, std::string* e) override { *e = "x"; return false; }
};
}
WindowServer& windowServer() { static Stub* s = new Stub(); return *s; }
}
