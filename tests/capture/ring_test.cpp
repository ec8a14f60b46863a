// The server thread's ring: a counter written and read in pieces of other
// sizes comes out whole and in order across many wraps of a ring whose size
// is no power of two; a ring that is full drops the newest, whole frames,
// and counts them.
#include <gtest/gtest.h>

#include <vector>

#include "platform/audio_capture/float_ring.h"

namespace vesko::platform {
namespace {

TEST(FloatRing, OrderAcrossWrapsOfAnOddSize) {
  constexpr uint32_t ch = 3;
  FloatRing ring(1000, ch);  // 334 frames: 1002 samples, no power of two
  std::vector<float> in, out(ch * 97);
  float next = 0, expect = 0;
  for (int round = 0; round < 500; ++round) {
    const size_t frames = 1 + size_t(round * 37 % 150);
    in.clear();
    for (size_t i = 0; i < frames * ch; ++i)
      in.push_back(next++);
    ring.write(in.data(), in.size());
    while (size_t got = ring.read(out.data(), 1 + size_t(round % 97)))
      for (size_t i = 0; i < got * ch; ++i)
        ASSERT_EQ(out[i], expect++) << "round " << round;
  }
  EXPECT_EQ(expect, next);
  EXPECT_EQ(ring.droppedFrames(), 0u);
}

TEST(FloatRing, AFullRingDropsTheNewestWholeFrames) {
  FloatRing ring(10, 2);  // 5 frames
  std::vector<float> in{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  ring.write(in.data(), in.size());
  EXPECT_EQ(ring.availableFrames(), 5u);
  EXPECT_EQ(ring.droppedFrames(), 2u);
  std::vector<float> out(10, -1);
  ASSERT_EQ(ring.read(out.data(), 8), 5u);
  EXPECT_EQ(out, (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

}  // namespace
}  // namespace vesko::platform
