// Which mutex guards which field, checked by clang's thread-safety analysis
// (-Wthread-safety, the build-clang configuration of scripts/setup); the
// annotations are no-ops for other compilers.
//
// vesko::Mutex is a std::mutex the analysis knows; MutexLock holds it for a
// scope and can wait on a condition variable (the mutex is released while
// waiting and held again afterwards). A lambda that touches guarded fields
// while its caller holds the mutex says so with VESKO_REQUIRES.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VESKO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VESKO_THREAD_ANNOTATION(x)
#endif

#define VESKO_CAPABILITY(x) VESKO_THREAD_ANNOTATION(capability(x))
#define VESKO_SCOPED_CAPABILITY VESKO_THREAD_ANNOTATION(scoped_lockable)
#define VESKO_GUARDED_BY(x) VESKO_THREAD_ANNOTATION(guarded_by(x))
#define VESKO_PT_GUARDED_BY(x) VESKO_THREAD_ANNOTATION(pt_guarded_by(x))
#define VESKO_REQUIRES(...) VESKO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VESKO_ACQUIRE(...) VESKO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VESKO_RELEASE(...) VESKO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VESKO_EXCLUDES(...) VESKO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// For code the analysis cannot follow into, such as a C library's callback
// that runs with the lock held: from here on the capability counts as held.
#define VESKO_ASSERT_CAPABILITY(x) VESKO_THREAD_ANNOTATION(assert_capability(x))

namespace vesko {

class VESKO_CAPABILITY("mutex") Mutex {
 public:
  void lock() VESKO_ACQUIRE() { m_.lock(); }
  void unlock() VESKO_RELEASE() { m_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex m_;
};

class VESKO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) VESKO_ACQUIRE(m) : lock_(m.m_) {}
  ~MutexLock() VESKO_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  template <class Predicate>
  void wait(std::condition_variable& cv, Predicate ready) {
    cv.wait(lock_, ready);
  }
  template <class Rep, class Period, class Predicate>
  bool waitFor(std::condition_variable& cv, std::chrono::duration<Rep, Period> d, Predicate ready) {
    return cv.wait_for(lock_, d, ready);
  }
  template <class Clock, class Duration, class Predicate>
  bool waitUntil(std::condition_variable& cv, std::chrono::time_point<Clock, Duration> t,
                 Predicate ready) {
    return cv.wait_until(lock_, t, ready);
  }
  // One wake-up, for loops that look at everything again after each.
  void wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <class Clock, class Duration>
  void waitUntil(std::condition_variable& cv, std::chrono::time_point<Clock, Duration> t) {
    (void)cv.wait_until(lock_, t);
  }

  // Lets the mutex go for a stretch of the scope (running a task without
  // it), then takes it again.
  void unlock() VESKO_RELEASE() { lock_.unlock(); }
  void lock() VESKO_ACQUIRE() { lock_.lock(); }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A std::recursive_mutex the analysis knows, for the simulated platform,
// whose handlers may call back into what runs them. The analysis does not
// count nested holds: a scope takes it once.
class VESKO_CAPABILITY("mutex") RecursiveMutex {
 public:
  void lock() VESKO_ACQUIRE() { m_.lock(); }
  void unlock() VESKO_RELEASE() { m_.unlock(); }

 private:
  friend class RecursiveMutexLock;
  std::recursive_mutex m_;
};

class VESKO_SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex& m) VESKO_ACQUIRE(m) : lock_(m.m_) {}
  ~RecursiveMutexLock() VESKO_RELEASE() {}
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

  template <class Rep, class Period>
  void waitFor(std::condition_variable_any& cv, std::chrono::duration<Rep, Period> d) {
    (void)cv.wait_for(lock_, d);
  }
  void unlock() VESKO_RELEASE() { lock_.unlock(); }

 private:
  std::unique_lock<std::recursive_mutex> lock_;
};

}  // namespace vesko
