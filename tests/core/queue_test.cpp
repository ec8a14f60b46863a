// Repeating timers of a serial queue: cancelled ones stop, on either
// platform (built twice: real threads and time, and the simulated platform's
// virtual time).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/loop/loop.h"

namespace vesko::platform {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, CancelledTimersStop) {
  auto q = createSerialQueue("timer-test");
  std::atomic<int> a{0}, b{0}, c{0};
  auto ta = q->addRepeatingTimer(10ms, 10ms, [&] { ++a; });
  q->addRepeatingTimer(10ms, 10ms, [&] { ++b; });
  std::atomic<SerialQueue::TimerId> tc{0};
  // Cancelled from its own task, on the queue's thread.
  tc = q->addRepeatingTimer(10ms, 10ms, [&] {
    if (++c == 3)
      q->cancelTimer(tc);
  });
  while (a < 2 || c < 3)
    clock().sleepFor(10ms);
  q->cancelTimer(ta);
  const int atCancel = a;
  const int bAtCancel = b;
  q->cancelTimer(12345);  // unknown: nothing happens
  while (b < bAtCancel + 3)
    clock().sleepFor(10ms);
  EXPECT_EQ(a, atCancel);
  EXPECT_EQ(c, 3);
}

// A pass that puts its own timer off (as the capture's idle pass is while
// audio comes) keeps it asleep; the other timers go on.
TEST(SerialQueue, PostponedTimersWait) {
  auto q = createSerialQueue("timer-test");
  std::atomic<int> a{0}, b{0};
  std::atomic<SerialQueue::TimerId> ta{0};
  ta = q->addRepeatingTimer(10ms, 10ms, [&] {
    ++a;
    q->postponeTimer(ta, std::chrono::hours(1));
  });
  q->addRepeatingTimer(10ms, 10ms, [&] { ++b; });
  q->postponeTimer(12345, 1ms);  // unknown: nothing happens
  while (a < 1 || b < 6)
    clock().sleepFor(10ms);
  EXPECT_EQ(a, 1);
}

}  // namespace
}  // namespace vesko::platform
