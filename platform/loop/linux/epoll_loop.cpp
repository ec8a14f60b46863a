// The main loop on epoll: no library to load, so sub-commands that never
// run a loop pay nothing for it at start-up.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "platform/common/thread_safety.h"
#include "platform/loop/loop.h"

namespace vesko::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Write end of the signal pipe, set by the EpollLoop constructor. It is global because a signal
// handler receives nothing but the signal number.
int gSignalWriteFd = -1;

// The next firing of a repeating timer after the one due at due. Firings
// missed while the process could not run (stopped, a suspended machine, a
// stalled system) are not made up in a burst: the timer fires once late,
// then keeps its period.
SteadyClock::time_point nextDue(SteadyClock::time_point due,
                                Duration interval,
                                SteadyClock::time_point now) {
  auto next = due + interval;
  // Advances by whole intervals to the first time strictly after now. With due 10, interval 3 and
  // now 20, next starts at 13, gains 2 * 3 + 3 and ends at 22, still in step with 10. The interval
  // is a divisor here and must be positive.
  if (next <= now)
    next += (now - next) / interval * interval + interval;
  return next;
}

// Does nothing but pass the number on as one byte, because write() is among the few calls allowed
// in a signal handler. The task runs later from dispatch(). errno is restored since the handler
// may interrupt code that is about to read it.
void onSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = ::write(gSignalWriteFd, &b, 1);
  errno = saved;
}

bool isMainThread() {
  // On Linux the thread id of a process's first thread equals the process id.
  return ::syscall(SYS_gettid) == ::getpid();
}

// Each round of run() serves posted tasks, then due timers, then sleeps in epoll_wait. An eventfd
// ends the sleep for posts, a timerfd for the earliest timer and a pipe for signals; watched
// descriptors are in the same epoll set.
class EpollLoop final : public MainLoop {
 public:
  EpollLoop() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      sigRead_ = p[0];
      gSignalWriteFd = p[1];
    }
    add(wake_, kWakeId);
    add(timer_, kTimerId);
    add(sigRead_, kSignalId);
  }

  void post(Task task) override {
    {
      MutexLock hold(m_);
      posted_.push_back(std::move(task));
    }
    // Written after the task is queued, so a loop woken by it finds the task. If the loop is busy,
    // the counter stays non-zero and the next epoll_wait returns at once, so no wake-up is lost.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }

  Id addTimer(Duration first, Duration interval, Task task) override {
    Id id = nextId_++;
    auto due = SteadyClock::now() + first;
    timers_[id] = TimerRec{due, interval, std::make_shared<Task>(std::move(task))};
    heap_.push({due, id});
    armTimerFd();
    return id;
  }

  // The heap entry stays behind; runDueTimers() and armTimerFd() discard entries whose id is no
  // longer in timers_.
  void cancelTimer(Id id) override { timers_.erase(id); }

  void addSignal(int signo, Task task) override {
    // Stored before the handler is installed, so a signal arriving right afterwards already has
    // its task.
    signalTasks_[signo] = std::move(task);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(signo, &sa, nullptr);
  }

  Id watchFd(int fd, Task task) override {
    Id id = nextId_++;
    fds_[id] = FdRec{fd, std::make_shared<Task>(std::move(task))};
    add(fd, id);
    return id;
  }

  void removeFd(Id id) override {
    auto it = fds_.find(id);
    if (it == fds_.end())
      return;
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    // Ends the watch only; the descriptor is not closed here.
    fds_.erase(it);
  }

  void run() override {
    quit_ = false;
    while (!quit_) {
      runPosted();
      runDueTimers();
      if (quit_)
        break;
      epoll_event events[16];
      int n = ::epoll_wait(ep_, events, 16, -1);
      // An interrupted wait leaves n at -1, so the loop below does nothing and the round starts
      // again. Other errors end run().
      if (n < 0 && errno != EINTR)
        return;
      for (int i = 0; i < n && !quit_; ++i)
        dispatch(events[i].data.u64);
    }
  }

  void quit() override {
    // The flag is set first; the empty task then wakes a loop asleep in epoll_wait, which would
    // otherwise not look at it.
    quit_ = true;
    post([] {});
  }

  bool onMainThread() const override { return isMainThread(); }

 private:
  static constexpr Id kWakeId = 1, kTimerId = 2, kSignalId = 3;
  struct TimerRec {
    SteadyClock::time_point due;
    Duration interval;
    std::shared_ptr<Task> task;
  };
  struct FdRec {
    int fd;
    std::shared_ptr<Task> task;
  };
  using HeapEntry = std::pair<SteadyClock::time_point, Id>;

  void add(int fd, Id id) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }

  // The wake and timer descriptors only need to be read: that resets them, and without it the
  // level-triggered epoll_wait would keep returning at once. Their work is done by run() at the
  // start of its next round.
  void dispatch(Id id) {
    if (id == kWakeId) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(wake_, &v, sizeof v);
    } else if (id == kTimerId) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(timer_, &v, sizeof v);
    } else if (id == kSignalId) {
      unsigned char b[32];
      ssize_t n;
      // Reads until the non-blocking pipe is empty. Each byte is one delivery, so a signal that
      // wrote two bytes runs its task twice.
      while ((n = ::read(sigRead_, b, sizeof b)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
          auto it = signalTasks_.find(b[i]);
          if (it != signalTasks_.end())
            it->second();
        }
      }
    } else {
      auto it = fds_.find(id);
      // A task served earlier in the same batch of events may have removed this watch.
      if (it == fds_.end())
        return;
      auto task = it->second.task;  // the task may remove its own watch
      (*task)();
    }
  }

  void runPosted() {
    std::deque<Task> batch;
    {
      MutexLock hold(m_);
      // Taking the whole queue lets tasks run without the lock, so they can post. What they post
      // waits for the next round, which keeps a task that reposts itself from starving timers and
      // descriptors.
      batch.swap(posted_);
    }
    for (auto& t : batch)
      t();
  }

  void runDueTimers() {
    // Read once for the whole pass: a repeating timer's next time lies after this now, so it fires
    // at most once per pass.
    auto now = SteadyClock::now();
    while (!heap_.empty() && heap_.top().first <= now && !quit_) {
      auto [due, id] = heap_.top();
      heap_.pop();
      auto it = timers_.find(id);
      // An entry counts only while its timer exists and is still due at that very time.
      if (it == timers_.end() || it->second.due != due)
        continue;
      // Holding the task and updating the records before the call lets the task cancel its own
      // timer or add others.
      auto task = it->second.task;
      if (it->second.interval > Duration::zero()) {
        it->second.due = nextDue(due, it->second.interval, now);
        heap_.push({it->second.due, id});
      } else {
        timers_.erase(it);
      }
      (*task)();
    }
    armTimerFd();
  }

  void armTimerFd() {
    // Drops cancelled timers from the top only, enough to avoid waking for them; deeper ones go
    // when they surface.
    while (!heap_.empty() && !timers_.count(heap_.top().second))
      heap_.pop();
    // An all-zero time disarms the timerfd, which is right for an empty heap. For a timer that is
    // due, the time is therefore raised to at least 1 ns.
    itimerspec spec{};
    if (!heap_.empty()) {
      auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(heap_.top().first.time_since_epoch())
              .count();
      if (ns <= 0)
        ns = 1;
      // Split into seconds and the remainder: 2500000000 ns becomes 2 s and 500000000 ns.
      spec.it_value.tv_sec = ns / 1000000000;
      spec.it_value.tv_nsec = ns % 1000000000;
    }
    ::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &spec, nullptr);
  }

  int ep_ = -1, wake_ = -1, timer_ = -1, sigRead_ = -1;
  // Posts come from any thread; everything else is the main thread's.
  Mutex m_;
  std::deque<Task> posted_ VESKO_GUARDED_BY(m_);
  std::map<Id, TimerRec> timers_;
  // std::greater puts the earliest time on top; equal times go by the smaller id, the timer added
  // first.
  std::priority_queue<HeapEntry, std::vector<HeapEntry>, std::greater<>> heap_;
  std::map<Id, FdRec> fds_;
  std::map<int, Task> signalTasks_;
  // Starts above the three reserved ids, so dispatch() can tell them from watches.
  Id nextId_ = 100;
  std::atomic<bool> quit_{false};
};

class SystemClock final : public Clock {
 public:
  Duration monotonic() override { return SteadyClock::now().time_since_epoch(); }
  double wallMs() override {
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
  }
  void sleepFor(Duration d) override { std::this_thread::sleep_for(d); }
};

// One thread runs serve(), taking tasks and timers under m_ and calling them without it. cv_
// serves both that thread and callers waiting in cancelTimer(), hence notify_all throughout.
class ThreadQueue final : public SerialQueue {
 public:
  explicit ThreadQueue(const std::string& name) {
    thread_ = std::thread([this, name] {
      // Linux allows 15 characters plus the terminator and rejects longer names.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      serve();
    });
  }
  ~ThreadQueue() override {
    {
      MutexLock hold(m_);
      stop_ = true;
    }
    cv_.notify_all();
    // The lock is released by now, as serve() needs it to see stop_. The queue must not be
    // destroyed from its own thread, which cannot join itself.
    thread_.join();
  }
  void post(Task task) override {
    {
      MutexLock hold(m_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_all();
  }
  TimerId addRepeatingTimer(Duration first, Duration interval, Task task) override {
    TimerId id;
    {
      MutexLock hold(m_);
      id = nextTimer_++;
      timers_.push_back(
          {id, SteadyClock::now() + first, interval, std::make_shared<Task>(std::move(task))});
    }
    cv_.notify_all();
    return id;
  }
  void cancelTimer(TimerId id) override {
    MutexLock lock(m_);
    std::erase_if(timers_, [id](const Rec& r) { return r.id == id; });
    // On the queue's own thread the wait would be for the very task that is calling. Other callers
    // must not hold a lock that the timer's task needs, or neither side gets on.
    if (std::this_thread::get_id() != thread_.get_id())
      lock.wait(cv_, [&]() VESKO_REQUIRES(m_) { return running_ != id; });
  }
  void postponeTimer(TimerId id, Duration delay) override {
    // Only ever later, so nobody is woken: from the queue's own thread (the
    // usual caller) the loop then waits for the new time; a thread waiting
    // elsewhere finds it when it wakes for the old one.
    MutexLock hold(m_);
    for (auto& r : timers_)
      if (r.id == id)
        r.due = std::max(r.due, SteadyClock::now() + delay);
  }

 private:
  struct Rec {
    TimerId id;
    SteadyClock::time_point due;
    Duration interval;
    std::shared_ptr<Task> task;
  };
  void serve() {
    MutexLock lock(m_);
    while (!stop_) {
      // Posted tasks come before timers, and after each one stop_ is checked again.
      if (!tasks_.empty()) {
        Task t = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        t();
        lock.lock();
        continue;
      }
      Rec* next = nullptr;
      for (auto& r : timers_)
        if (!next || r.due < next->due)
          next = &r;
      if (auto now = SteadyClock::now(); next && next->due <= now) {
        // All that is needed from next is used before unlocking: another thread may then add or
        // erase timers and leave the pointer dangling.
        next->due = nextDue(next->due, next->interval, now);
        auto t = next->task;  // stays alive if the timer is cancelled meanwhile
        running_ = next->id;
        lock.unlock();
        (*t)();
        lock.lock();
        running_ = 0;
        // Wakes a cancelTimer() that is waiting for this call to end.
        cv_.notify_all();
        continue;
      }
      if (next) {
        // A copy: wait_until reads the time again after waking, when a timer
        // added meanwhile may have moved the vector's elements.
        const SteadyClock::time_point due = next->due;
        lock.waitUntil(cv_, due);
      } else {
        lock.wait(cv_);
      }
    }
  }
  Mutex m_;
  std::condition_variable cv_;
  std::deque<Task> tasks_ VESKO_GUARDED_BY(m_);
  std::vector<Rec> timers_ VESKO_GUARDED_BY(m_);
  TimerId nextTimer_ VESKO_GUARDED_BY(m_) = 1;
  // The timer whose task runs now, 0 for none.
  TimerId running_ VESKO_GUARDED_BY(m_) = 0;
  bool stop_ VESKO_GUARDED_BY(m_) = false;
  std::thread thread_;
};

}  // namespace

MainLoop& mainLoop() {
  static EpollLoop loop;
  return loop;
}

Clock& clock() {
  static SystemClock c;
  return c;
}

std::unique_ptr<SerialQueue> createSerialQueue(const std::string& name) {
  return std::make_unique<ThreadQueue>(name);
}

}  // namespace vesko::platform
