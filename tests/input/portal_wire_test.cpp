/*
 * Checks the pure helpers that turn portal data into answers: object paths from a connection's
 * unique name, the verdict on a bind response, and shortcut events from raw signals. They take
 * plain values, so no bus or portal is needed.
 */
#include "platform/global_shortcuts/linux/portal_wire.h"

#include <gtest/gtest.h>

namespace vesko::platform::portal {
namespace {

TEST(PortalWire, HandlePaths) {
  // The unique name loses its colon and its dots become underscores: ":1.42" gives "1_42".
  EXPECT_EQ(handlePath("request", ":1.42", "vesko_7_1"),
            "/org/freedesktop/portal/desktop/request/1_42/vesko_7_1");
  EXPECT_EQ(handlePath("session", ":12.3", "t"), "/org/freedesktop/portal/desktop/session/12_3/t");
}

TEST(PortalWire, BindAnswers) {
  struct Case {
    uint32_t response;
    std::vector<std::string> bound;
    bool want;
  } cases[] = {
      {0, {"push-to-talk"}, true},
      {0, {"other", "push-to-talk"}, true},
      {0, {}, false},  // success, but the user left it out
      {0, {"other"}, false},
      {1, {"push-to-talk"}, false},  // cancelled
      {2, {"push-to-talk"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(boundAnswer(c.response, c.bound, "push-to-talk"), c.want) << c.response;
}

// The second argument is the session named by the signal, the third our own. Two empty paths are
// equal but must still not match.
TEST(PortalWire, SignalsOfOurSessionOnly) {
  const char* ours = "/org/freedesktop/portal/desktop/session/1_4/vesko_1_2";
  auto e = shortcutSignal("Activated", ours, ours, "push-to-talk");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, ShortcutEvent::Type::kActivated);
  EXPECT_EQ(e->shortcutId, "push-to-talk");
  e = shortcutSignal("Deactivated", ours, ours, "x");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, ShortcutEvent::Type::kDeactivated);
  EXPECT_FALSE(shortcutSignal("Activated", "/org/freedesktop/portal/desktop/session/1_9/s", ours,
                              "push-to-talk"));
  EXPECT_FALSE(shortcutSignal("ShortcutsChanged", ours, ours, ""));
  EXPECT_FALSE(shortcutSignal("Activated", "", "", "push-to-talk"));  // no session yet
}

}  // namespace
}  // namespace vesko::platform::portal
