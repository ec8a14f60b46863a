// A clock and a serial queue in virtual time for the capture's pacing tests:
// the clock moves only when a test moves it or something sleeps on it; the
// queue runs what is posted when the test says so, and what is waited for at
// once.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>

#include "platform/loop/loop.h"

namespace vesko::platform {

// Any thread may read it.
class FakeClock final : public Clock {
 public:
  std::atomic<Duration> now{};
  std::function<void(Duration)> onSleep;  // after the clock moved on

  Duration monotonic() override { return now; }
  double wallMs() override { return std::chrono::duration<double, std::milli>(now.load()).count(); }
  void sleepFor(Duration d) override {
    now = now.load() + d;
    if (onSleep)
      onSleep(d);
  }
};

class FakeQueue final : public SerialQueue {
 public:
  std::map<TimerId, Task> timers;

  void post(Task task) override { posted_.push_back(std::move(task)); }
  void postAndWait(Task task) override {
    runPosted();
    task();
  }
  TimerId addRepeatingTimer(Duration, Duration, Task task) override {
    timers[++lastTimer_] = std::move(task);
    return lastTimer_;
  }
  void cancelTimer(TimerId id) override { timers.erase(id); }
  void postponeTimer(TimerId, Duration) override {}

  void runPosted() {
    while (!posted_.empty()) {
      Task t = std::move(posted_.front());
      posted_.pop_front();
      t();
    }
  }

 private:
  std::deque<Task> posted_;
  TimerId lastTimer_ = 0;
};

}  // namespace vesko::platform
