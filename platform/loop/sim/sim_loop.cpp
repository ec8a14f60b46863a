// The main loop, clocks and queues on the simulated platform's scheduler.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "platform/loop/loop.h"
#include "platform/sim/runtime.h"

namespace vesko::platform {
namespace {

using sim::Lane;
using sim::Runtime;

bool isMainThread() {
  return ::syscall(SYS_gettid) == ::getpid();
}

class SimLoop final : public MainLoop {
 public:
  void post(Task task) override { Runtime::get().post(std::move(task)); }

  Id addTimer(Duration first, Duration interval, Task task) override {
    Id id = nextId_++;
    auto shared = std::make_shared<Task>(std::move(task));
    arm(id, Runtime::get().now() + first, interval, shared);
    return id;
  }

  void cancelTimer(Id id) override {
    auto it = timers_.find(id);
    if (it == timers_.end())
      return;
    Runtime::get().cancel(it->second);
    timers_.erase(it);
  }

  // Installs no real handler: the scenario's event, such as "signal:SIGTERM", stands for the
  // delivery. The task is shared because it may be delivered more than once.
  void addSignal(int signo, Task task) override {
    auto shared = std::make_shared<Task>(std::move(task));
    std::string name = signalName(signo);
    Runtime::get().onEvent("signal:" + name, [name, shared](const nlohmann::json&) {
      Runtime::get().journal("process", "signal-handled", {{"signal", name}});
      Runtime::get().post([shared] { (*shared)(); });
    });
  }

  Id watchFd(int, Task) override {
    Runtime::get().journal("sim", "unsupported", {{"what", "watchFd"}});
    // A real descriptor has no place in virtual time, so a scenario that reaches this ends the
    // process.
    Runtime::get().exit(70);
  }
  void removeFd(Id) override {}

  void run() override {
    quit_ = false;
    Runtime::get().run(&quit_);
  }
  void quit() override {
    // quit_ changes only when the scheduler serves this task; run() has handed the scheduler a
    // pointer to it.
    Runtime::get().post([this] { quit_ = true; });
  }
  bool onMainThread() const override { return isMainThread(); }

 private:
  static std::string signalName(int signo) {
    switch (signo) {
      case SIGTERM:
        return "SIGTERM";
      case SIGINT:
        return "SIGINT";
      case SIGHUP:
        return "SIGHUP";
      default:
        return "SIG" + std::to_string(signo);
    }
  }

  // Schedules one firing at a time and records its event in timers_. The record is renewed or
  // erased before the task runs, so a task that cancels its own timer reaches the next firing.
  // Times build on due, not on now: first at 5 with interval 10 gives 5, 15, 25.
  void arm(Id id, Duration due, Duration interval, std::shared_ptr<Task> task) {
    timers_[id] = Runtime::get().schedule(due, Lane::kMain, [this, id, due, interval, task] {
      if (interval > Duration::zero())
        arm(id, due + interval, interval, task);
      else
        timers_.erase(id);
      (*task)();
    });
  }

  std::map<Id, uint64_t> timers_;  // timer id to its next scheduled event
  Id nextId_ = 1;
  bool quit_ = false;
};

class SimClock final : public Clock {
 public:
  Duration monotonic() override { return Runtime::get().now(); }
  double wallMs() override { return Runtime::get().wallMs(); }
  void sleepFor(Duration d) override { Runtime::get().sleep(d); }
};

// Runs on the scheduler's background lane; a destroyed queue's pending work
// is cancelled.
class SimQueue final : public SerialQueue {
 public:
  ~SimQueue() override {
    *alive_ = false;
    for (auto id : pending_)
      Runtime::get().cancel(id);
  }
  void post(Task task) override { at(Runtime::get().now(), std::move(task)); }
  // Runs in the caller at once, ahead of anything pending on the queue. Blocking would stop the
  // one thread that could run the task.
  void postAndWait(Task task) override { task(); }
  TimerId addRepeatingTimer(Duration first, Duration interval, Task task) override {
    TimerId id = nextTimer_++;
    // Shared between timers_ and the scheduled firing, which is how cancelTimer() and
    // postponeTimer() reach a firing already under way to its time.
    auto state = std::make_shared<TimerState>();
    timers_[id] = state;
    repeat(Runtime::get().now() + first, interval, std::make_shared<Task>(std::move(task)), state);
    return id;
  }
  // Everything runs on one thread in virtual time: no call can be in
  // progress elsewhere.
  void cancelTimer(TimerId id) override {
    auto it = timers_.find(id);
    if (it == timers_.end())
      return;
    // The scheduled event is left in place; it finds live false and neither runs the task nor
    // repeats.
    it->second->live = false;
    timers_.erase(it);
  }
  // The pending firing stays scheduled; when it comes it moves itself to
  // the postponed time instead of running.
  void postponeTimer(TimerId id, Duration delay) override {
    auto it = timers_.find(id);
    if (it != timers_.end())
      it->second->postponedTo = Runtime::get().now() + delay;
  }

 private:
  void at(Duration when, Task task) {
    auto alive = alive_;
    // The closure must remove its own event id from pending_, but the id exists only once
    // schedule() has returned. The shared slot is filled then and read when the closure runs.
    auto slot = std::make_shared<uint64_t>(0);
    *slot = Runtime::get().schedule(when, Lane::kBackground, [this, alive, slot, task] {
      if (!*alive)
        return;
      pending_.erase(*slot);
      task();
    });
    pending_.insert(*slot);
  }
  struct TimerState {
    bool live = true;
    std::optional<Duration> postponedTo;
  };
  void repeat(Duration due,
              Duration interval,
              std::shared_ptr<Task> task,
              std::shared_ptr<TimerState> state) {
    at(due, [this, due, interval, task, state] {
      if (!state->live)
        return;
      // Taking the value clears it, so a postponement applies once. Due at 10 and postponed to 14,
      // the firing moves to 14 and runs there, and the interval counts from 14. A postponement to
      // 8 changes nothing.
      if (auto later = std::exchange(state->postponedTo, std::nullopt); later && *later > due) {
        repeat(*later, interval, task, state);
        return;
      }
      // The next firing is set up before the task runs, so a cancel or postponement made by the
      // task applies to it.
      repeat(due + interval, interval, task, state);
      (*task)();
    });
  }
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::set<uint64_t> pending_;
  std::map<TimerId, std::shared_ptr<TimerState>> timers_;
  TimerId nextTimer_ = 1;
};

}  // namespace

MainLoop& mainLoop() {
  // Never deleted, so closures still held by the scheduler keep a valid loop.
  static SimLoop* loop = new SimLoop();
  return *loop;
}

Clock& clock() {
  static SimClock c;
  return c;
}

std::unique_ptr<SerialQueue> createSerialQueue(const std::string&) {
  // The name is ignored, as there is no thread to label.
  return std::make_unique<SimQueue>();
}

}  // namespace vesko::platform
