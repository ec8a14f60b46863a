// The Fn listener's cost per key event, the line it writes included, against
// the yardstick of one line formatted with snprintf and written with write(2).
// Both write into a pipe that a thread drains, as the host reads the helper.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "helper/core/emit.h"
#include "helper/core/settings.h"
#include "helper/input/fn_listener.h"

namespace {

using vesko::platform::KeyEvent;

// Standard output goes into a drained pipe while it lives.
class DrainedStdout {
 public:
  DrainedStdout() {
    if (::pipe(p_) != 0)
      std::abort();
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(p_[1], STDOUT_FILENO);
    ::close(p_[1]);
    reader_ = std::thread([fd = p_[0]] {
      char buf[65536];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  ~DrainedStdout() {
    ::dup2(saved_, STDOUT_FILENO);  // closes the last write end: the reader ends
    ::close(saved_);
    reader_.join();
    ::close(p_[0]);
  }

 private:
  int p_[2];
  int saved_;
  std::thread reader_;
};

// Fn pressed and released, once an iteration.
void pressAndRelease(benchmark::State& state, vesko::FnListenerState& listener) {
  const KeyEvent down{KeyEvent::Type::kFlagsChanged, 464, vesko::platform::kKeyFlagSecondaryFn};
  const KeyEvent up{KeyEvent::Type::kFlagsChanged, 464, 0};
  for (auto _ : state) {
    benchmark::DoNotOptimize(listener.handle(down));
    benchmark::DoNotOptimize(listener.handle(up));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

void BM_FnListenerEvent(benchmark::State& state) {
  DrainedStdout out;
  vesko::FnListenerState listener(vesko::platform::keyboardEvents(), vesko::emitFnLine);
  pressAndRelease(state, listener);
}
BENCHMARK(BM_FnListenerEvent);

// The listener's own share: the same events with the line left out.
void BM_FnListenerEventWithoutLine(benchmark::State& state) {
  vesko::FnListenerState listener(vesko::platform::keyboardEvents(),
                                  [](std::string_view e) { benchmark::DoNotOptimize(e.data()); });
  pressAndRelease(state, listener);
}
BENCHMARK(BM_FnListenerEventWithoutLine);

// The yardstick: the same two lines, formatted and written by hand.
void BM_SnprintfWriteLine(benchmark::State& state) {
  DrainedStdout out;
  char line[64];
  const char* names[] = {"down", "up"};
  for (auto _ : state) {
    for (const char* name : names) {
      int n = std::snprintf(line, sizeof line, "{\"v\":%d,\"kind\":\"fn\",\"event\":\"%s\"}\n",
                            int(vesko::helperProtocolVersion), name);
      benchmark::DoNotOptimize(::write(STDOUT_FILENO, line, size_t(n)));
    }
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_SnprintfWriteLine);

}  // namespace

BENCHMARK_MAIN();
