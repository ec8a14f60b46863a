// Which of the app tap's two ports an application's output port feeds: a
// mono stream must reach both sides once, a stereo one each side with its
// own channel, a surround one without its bass channel.
#include <gtest/gtest.h>

#include "platform/audio_capture/linux/port_channels.h"

namespace vesko::platform {
namespace {

TEST(PortChannels, EachPositionFeedsItsSides) {
  struct Case {
    const char* channel;
    bool left, right;
  } cases[] = {
      {"MONO", true, true}, {"FL", true, false},  {"FR", false, true}, {"FC", true, true},
      {"RL", true, false},  {"SR", false, true},  {"LFE", false, false},
      {"AUX0", true, true}, {"", true, true},  // a port without a position
  };
  for (auto& c : cases) {
    PortSide side = sideOf(c.channel);
    EXPECT_EQ(carries(side, PortSide::kLeft), c.left) << c.channel;
    EXPECT_EQ(carries(side, PortSide::kRight), c.right) << c.channel;
  }
}

}  // namespace
}  // namespace vesko::platform
