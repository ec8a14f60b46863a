// The simulated platform's world, timeline, virtual clock and journal.
//
// A scenario file (named by VESKO_SIM_SCENARIO) holds the world, the state
// of each facility, and a timeline of events at virtual millisecond offsets.
// Everything that happens runs on one scheduler in virtual time, so the same
// scenario always gives the same output. What the program does to the world
// is appended to the journal (VESKO_SIM_JOURNAL), one JSON object a line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>
#include <string_view>

#include "platform/common/thread_safety.h"

namespace vesko::sim {

using Duration = std::chrono::nanoseconds;
using Task = std::function<void()>;
using EventHandler = std::function<void(const nlohmann::json& event)>;

// Work on the main lane runs only while the main loop serves; work on the
// background lane also runs while the main thread sleeps, as another thread
// would.
enum class Lane { kMain, kBackground };

class Runtime {
 public:
  // Loads the scenario on first use; a scenario that cannot be read ends the
  // process with code 70 and a diagnostic.
  static Runtime& get();

  // The world section of a facility (an empty object when absent). The
  // backends own their sections and may change them.
  nlohmann::json& world(std::string_view facility);

  // Registers the handler of a timeline event type. Events whose type has no
  // handler when they fire are journalled as ignored.
  void onEvent(const std::string& type, EventHandler handler);

  Duration now();
  double wallMs();

  // Schedules task at virtual time at (not before now). Ids order ties.
  uint64_t schedule(Duration at, Lane lane, Task task);
  void cancel(uint64_t id);
  // Any thread: runs task on the main lane at the current virtual time.
  void post(Task task);

  // Serves the main and background lanes until *quit is set. Advances virtual
  // time to each next event; ends the process (code 124, journalled) when
  // virtual time passes the scenario's end or nothing is left to happen.
  void run(const bool* quit);

  // Moves virtual time forward by d, running background work that falls due.
  void sleep(Duration d);

  void journal(std::string_view facility,
               std::string_view op,
               nlohmann::json details = nlohmann::json::object());

  // Any thread: runs hook before a timeline signal reaches its handler or
  // its default action.
  void beforeSignal(Task hook);

  // Journals the exit and ends the process.
  [[noreturn]] void exit(int code);

 private:
  Runtime();
  struct Event {
    Lane lane;
    Task task;
  };
  using Key = std::pair<int64_t, uint64_t>;  // virtual ns, sequence
  bool runOne(bool mainLaneAllowed, int64_t limitNs);
  void fireTimeline(const nlohmann::json& event);

  RecursiveMutex m_;
  std::condition_variable_any cv_;
  nlohmann::json world_ VESKO_GUARDED_BY(m_);
  std::map<std::string, EventHandler> handlers_ VESKO_GUARDED_BY(m_);
  std::vector<Task> deathHooks_ VESKO_GUARDED_BY(m_);
  std::map<Key, Event> queue_ VESKO_GUARDED_BY(m_);
  std::map<uint64_t, Key> keys_ VESKO_GUARDED_BY(m_);
  int64_t nowNs_ VESKO_GUARDED_BY(m_) = 0;
  uint64_t seq_ VESKO_GUARDED_BY(m_) = 0;
  int64_t endNs_ = 0;  // set before any thread
  double wallStartMs_ = 0;  // set before any thread
  int journalFd_ = -1;
};

}  // namespace vesko::sim
