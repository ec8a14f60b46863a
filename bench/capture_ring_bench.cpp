// The audio server thread's whole share of a capture: copying one fragment
// into a ring. It never waits, also when the reader has stalled and the
// ring is full.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/audio_capture/float_ring.h"

namespace {

using vesko::platform::FloatRing;

// A 100 ms fragment of 48 kHz stereo, with a reader that keeps up.
void BM_RingFragment(benchmark::State& state) {
  FloatRing ring(48000 * 2 * 8, 2);
  std::vector<float> fragment(4800 * 2, 0.25f), out(4800 * 2);
  for (auto _ : state) {
    ring.write(fragment.data(), fragment.size());
    ring.read(out.data(), 4800);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * int64_t(fragment.size() * sizeof(float)));
}
BENCHMARK(BM_RingFragment);

// The same write with nobody reading: the ring is full and drops.
void BM_RingFragmentStalledReader(benchmark::State& state) {
  FloatRing ring(48000 * 2, 2);
  std::vector<float> fragment(4800 * 2, 0.25f);
  for (int i = 0; i < 20; ++i)
    ring.write(fragment.data(), fragment.size());
  for (auto _ : state)
    ring.write(fragment.data(), fragment.size());
  state.counters["dropped"] = double(ring.droppedFrames());
}
BENCHMARK(BM_RingFragmentStalledReader);

}  // namespace

BENCHMARK_MAIN();
