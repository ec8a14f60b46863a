// The main-thread event loop, the clocks and the background queues.
//
// Every wait of the portable code reads time here, so the simulated platform
// can run a scenario of minutes in milliseconds of real time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vesko::platform {

using Task = std::function<void()>;
using Duration = std::chrono::nanoseconds;

// One per process, owned by the platform, alive until the process exits.
// Tasks, timers, signals and descriptor watches all run on the main thread,
// one at a time.
class MainLoop {
 public:
  using Id = uint64_t;
  virtual ~MainLoop() = default;

  // Any thread. Runs task on the main thread, in posting order.
  virtual void post(Task task) = 0;
  // Any thread. Runs task on the main thread and returns once it has run;
  // called on the main thread it runs at once. Built on post() and
  // onMainThread().
  void postAndWait(Task task);

  // Main thread. Calls task once after first, then every interval when
  // interval is positive. Once cancelTimer(id) has returned, task is not
  // called again.
  virtual Id addTimer(Duration first, Duration interval, Task task) = 0;
  virtual void cancelTimer(Id id) = 0;

  // Main thread. From now on signo no longer takes its default action: each
  // delivery runs task on the main thread.
  virtual void addSignal(int signo, Task task) = 0;

  // Main thread. Calls task whenever fd is readable or hung up, until
  // removeFd(id) has returned.
  virtual Id watchFd(int fd, Task task) = 0;
  virtual void removeFd(Id id) = 0;

  // Main thread. Serves tasks until quit() is called.
  virtual void run() = 0;
  // Any thread. Makes run() return after the task being served.
  virtual void quit() = 0;

  virtual bool onMainThread() const = 0;
};

MainLoop& mainLoop();

// Both clocks of the process.
class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time since an arbitrary origin.
  virtual Duration monotonic() = 0;
  // Wall-clock time in milliseconds since 1970, with fraction.
  virtual double wallMs() = 0;
  // Blocks the calling thread for d.
  virtual void sleepFor(Duration d) = 0;
};

Clock& clock();

// A serial queue: tasks run one at a time, in order, off the main thread.
// Destroying the queue waits for the task being run and drops the rest; no
// task runs after the destructor has returned.
class SerialQueue {
 public:
  virtual ~SerialQueue() = default;
  // Any thread.
  virtual void post(Task task) = 0;
  // Any thread but the queue's own: returns once task has run. By default
  // post() and a wait for the task.
  virtual void postAndWait(Task task);
  using TimerId = uint64_t;
  // Calls task after first and then every interval (> 0) on the queue.
  // Repeats until cancelTimer(id) or the queue is destroyed. Firings missed
  // while the process could not run are made up once, not in a burst. Ids
  // are never 0.
  virtual TimerId addRepeatingTimer(Duration first, Duration interval, Task task) = 0;
  // Any thread. Once it has returned the task is not called again; called
  // from another thread it also waits for a call in progress. An unknown id
  // does nothing.
  virtual void cancelTimer(TimerId id) = 0;
  // Any thread. Puts the timer's next call off to delay from now (when that
  // is later), then every interval again: a timer that only covers silence
  // stays asleep while there is work. An unknown id does nothing.
  virtual void postponeTimer(TimerId id, Duration delay) = 0;
};

// name labels the thread for debuggers; priority hints are the platform's.
std::unique_ptr<SerialQueue> createSerialQueue(const std::string& name);

}  // namespace vesko::platform
