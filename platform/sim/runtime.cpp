/*
 * Runs a program against a scripted world in virtual time. The constructor reads the scenario,
 * opens the journal and queues the timeline; after that, tasks come out of one queue ordered by
 * time and then by id. Both run() and sleep() drain that queue through runOne(), which moves the
 * clock to each event it takes. The mutex guards the queue, clock and handler tables, but tasks,
 * handlers and hooks are called with it released by this code, so they can schedule more work.
 */
#include "platform/sim/runtime.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vesko::sim {
namespace {

void writeAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t n = s.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0)
      return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

[[noreturn]] void die(const std::string& message) {
  writeAll(STDERR_FILENO, "sim: " + message + "\n");
  ::_exit(70);
}

// Fractions of a millisecond survive, so 1.5 gives 1500000; anything below a nanosecond is cut
// off.
int64_t msToNs(double ms) {
  return static_cast<int64_t>(ms * 1e6);
}

int signalNumber(const std::string& name) {
  static const std::map<std::string, int> names = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT},
                                                   {"SIGHUP", SIGHUP},   {"SIGKILL", SIGKILL},
                                                   {"SIGUSR1", SIGUSR1}, {"SIGPIPE", SIGPIPE}};
  auto it = names.find(name);
  // Zero stands for a name outside the table, and the signal event handler ends the process on it.
  return it == names.end() ? 0 : it->second;
}

}  // namespace

Runtime& Runtime::get() {
  static Runtime* r = new Runtime();  // never destroyed: exit may come from any thread
  return *r;
}

Runtime::Runtime() {
  nlohmann::json scenario = nlohmann::json::object();
  if (const char* path = std::getenv("VESKO_SIM_SCENARIO"); path && *path) {
    std::ifstream in(path);
    if (!in)
      die(std::string("cannot read scenario ") + path);
    try {
      scenario = nlohmann::json::parse(in);
    } catch (const std::exception& e) {
      die(std::string("bad scenario: ") + e.what());
    }
    if (!scenario.is_object())
      die("bad scenario: not an object");
  }
  if (const char* path = std::getenv("VESKO_SIM_JOURNAL"); path && *path) {
    journalFd_ = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (journalFd_ < 0)
      die(std::string("cannot open journal ") + path);
    // Kept above the numbers the program itself hands out, as the real
    // program has nothing open there.
    int high = ::fcntl(journalFd_, F_DUPFD_CLOEXEC, 900);
    // If the duplicate cannot be made, the journal keeps the descriptor it was opened with.
    if (high >= 0) {
      ::close(journalFd_);
      journalFd_ = high;
    }
  }
  world_ = scenario.value("world", nlohmann::json::object());
  auto simSection = world_.value("sim", nlohmann::json::object());
  endNs_ = msToNs(simSection.value("endAtMs", 600000.0));
  wallStartMs_ = simSection.value("wallStartMs", 1798761600000.0);  // 2027-01-01T00:00:00Z

  onEvent("signal", [this](const nlohmann::json& e) {
    std::string name = e.value("signal", "");
    int signo = signalNumber(name);
    if (signo == 0)
      die("unknown signal " + name);
    EventHandler handler;
    std::vector<Task> hooks;
    {
      RecursiveMutexLock hold(m_);
      // A program's handler for one signal is stored under a key such as "signal:SIGTERM", while
      // the timeline event itself has the type "signal".
      auto it = handlers_.find("signal:" + name);
      if (it != handlers_.end())
        handler = it->second;
      hooks = deathHooks_;
    }
    for (auto& hook : hooks)
      hook();
    if (handler) {
      handler(e);
      return;
    }
    // Written before the raise, since the default action can end the process.
    journal("process", "signal-default", {{"signal", name}});
    ::signal(signo, SIG_DFL);
    ::raise(signo);
  });

  auto timeline = scenario.value("timeline", nlohmann::json::array());
  if (!timeline.is_array())
    die("bad scenario: timeline is not an array");
  for (const auto& e : timeline) {
    if (!e.is_object() || !e.contains("atMs") || !e["atMs"].is_number() || !e.contains("type"))
      die("bad scenario: a timeline event needs atMs and type");
    // The background lane lets an event fire while the main thread sleeps. The lambda copies the
    // event because the scenario is local to this constructor. Events with equal atMs fire in
    // array order, as their ids rise.
    schedule(Duration(msToNs(e["atMs"].get<double>())), Lane::kBackground,
             [this, e] { fireTimeline(e); });
  }
}

nlohmann::json& Runtime::world(std::string_view facility) {
  RecursiveMutexLock hold(m_);
  auto& section = world_[std::string(facility)];
  if (section.is_null())
    section = nlohmann::json::object();
  return section;
}

void Runtime::onEvent(const std::string& type, EventHandler handler) {
  RecursiveMutexLock hold(m_);
  // A second registration for the same type replaces the first.
  handlers_[type] = std::move(handler);
}

void Runtime::fireTimeline(const nlohmann::json& event) {
  std::string type = event["type"].get<std::string>();
  EventHandler handler;
  {
    RecursiveMutexLock hold(m_);
    auto it = handlers_.find(type);
    if (it != handlers_.end())
      handler = it->second;
  }
  if (!handler) {
    journal("sim", "ignored-event", {{"type", type}});
    return;
  }
  handler(event);
}

Duration Runtime::now() {
  RecursiveMutexLock hold(m_);
  return Duration(nowNs_);
}

double Runtime::wallMs() {
  RecursiveMutexLock hold(m_);
  return wallStartMs_ + static_cast<double>(nowNs_) / 1e6;
}

uint64_t Runtime::schedule(Duration at, Lane lane, Task task) {
  RecursiveMutexLock hold(m_);
  // A time already past is moved up to the present: with the clock at 5 ms, a task asked for at 3
  // ms runs at 5 ms, after those already queued for 5 ms.
  int64_t t = std::max<int64_t>(at.count(), nowNs_);
  uint64_t id = ++seq_;
  queue_[{t, id}] = Event{lane, std::move(task)};
  keys_[id] = {t, id};
  cv_.notify_all();
  return id;
}

void Runtime::cancel(uint64_t id) {
  RecursiveMutexLock hold(m_);
  // An id whose task has started or was cancelled is no longer in keys_, so cancelling it does
  // nothing.
  auto it = keys_.find(id);
  if (it == keys_.end())
    return;
  queue_.erase(it->second);
  keys_.erase(it);
}

void Runtime::post(Task task) {
  schedule(now(), Lane::kMain, std::move(task));
}

bool Runtime::runOne(bool mainLaneAllowed, int64_t limitNs) {
  Task task;
  {
    RecursiveMutexLock hold(m_);
    auto it = queue_.begin();
    if (!mainLaneAllowed)
      while (it != queue_.end() && it->second.lane == Lane::kMain)
        ++it;
    // The limit is inclusive: an event due exactly at limitNs still runs.
    if (it == queue_.end() || it->first.first > limitNs)
      return false;
    // The clock never goes back. A main-lane event due at 8 ms that was skipped by a sleep until
    // 15 ms runs later with the clock still at 15 ms.
    nowNs_ = std::max(nowNs_, it->first.first);
    task = std::move(it->second.task);
    // Goes before the queue erase, which destroys the node that holds this id.
    keys_.erase(it->first.second);
    queue_.erase(it);
  }
  task();
  return true;
}

void Runtime::run(const bool* quit) {
  // The flag is read between tasks, so a task that sets it finishes first.
  while (!*quit) {
    if (runOne(true, endNs_))
      continue;
    RecursiveMutexLock lock(m_);
    if (queue_.empty()) {
      // Another thread may still post; give it a moment of real time.
      lock.waitFor(cv_, std::chrono::milliseconds(200));
      if (!queue_.empty())
        continue;
      lock.unlock();
      journal("sim", "end", {{"reason", "idle"}});
    } else {
      lock.unlock();
      journal("sim", "end", {{"reason", "time-limit"}});
    }
    exit(124);
  }
}

void Runtime::sleep(Duration d) {
  int64_t until;
  {
    RecursiveMutexLock hold(m_);
    // The end is fixed up front, so time that background tasks use counts towards the sleep. From
    // 5 ms, a sleep of 10 ms runs a background event due at 12 ms and ends at 15 ms.
    until = nowNs_ + d.count();
  }
  while (runOne(false, until)) {
  }
  RecursiveMutexLock hold(m_);
  // A background task may itself have slept past the end, and the later time then stands.
  nowNs_ = std::max(nowNs_, until);
}

void Runtime::journal(std::string_view facility, std::string_view op, nlohmann::json details) {
  if (journalFd_ < 0)
    return;
  nlohmann::json line = nlohmann::json::object();
  {
    RecursiveMutexLock hold(m_);
    // Whole milliseconds, rounded down: 1999999 ns is written as 1.
    line["atMs"] = nowNs_ / 1000000;
  }
  line["facility"] = facility;
  line["op"] = op;
  if (details.is_object())
    for (auto& [k, v] : details.items())
      line[k] = v;
  // Invalid UTF-8 is replaced, where the default dump would throw.
  writeAll(journalFd_, line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

void Runtime::beforeSignal(Task hook) {
  RecursiveMutexLock hold(m_);
  deathHooks_.push_back(std::move(hook));
}

void Runtime::exit(int code) {
  journal("process", "exit", {{"code", code}});
  ::_exit(code);
}

}  // namespace vesko::sim
