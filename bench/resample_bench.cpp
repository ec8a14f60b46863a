// Resamplers for the meeting audio format: 48 kHz float stereo to 16 kHz
// mono, in buffers of 4096 frames (the microphone tap's size). Each run
// reports CPU-seconds per hour of audio ("cpu_s_per_audio_h") and, measured
// once outside the timing, how much of a 9 kHz tone (above the new Nyquist
// frequency) aliases into the output ("alias_dB", relative to a 1 kHz tone)
// and the level of 3.4 kHz and 7 kHz tones, the top of the narrow- and the
// wide-band speech band ("3k4_dB", "7k_dB").
#include <samplerate.h>
#include <soxr.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include "helper/capture/meeting_format_converter.h"

namespace {

constexpr double kIn = 48000, kOut = 16000;
constexpr size_t kFrames = 4096;

using Resample = std::function<size_t(const float* mono, size_t frames, float* out, size_t cap)>;
using Factory = std::function<Resample()>;

Factory soxrFactory(unsigned long recipe) {
  return [recipe] {
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(recipe, 0);
    soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    std::shared_ptr<soxr> r(soxr_create(kIn, kOut, 1, nullptr, &io, &q, &rt), soxr_delete);
    return [r](const float* in, size_t n, float* out, size_t cap) {
      size_t used = 0, done = 0;
      soxr_process(r.get(), in, n, &used, out, cap, &done);
      return done;
    };
  };
}

Factory srcFactory(int converter) {
  return [converter] {
    int error = 0;
    std::shared_ptr<SRC_STATE> s(src_new(converter, 1, &error), src_delete);
    return [s](const float* in, size_t n, float* out, size_t cap) {
      SRC_DATA d{};
      d.data_in = in;
      d.input_frames = static_cast<long>(n);
      d.data_out = out;
      d.output_frames = static_cast<long>(cap);
      d.src_ratio = kOut / kIn;
      src_process(s.get(), &d);
      return static_cast<size_t>(d.output_frames_gen);
    };
  };
}

std::vector<float> stereoTone(double hz, size_t frames) {
  std::vector<float> s(frames * 2);
  for (size_t n = 0; n < frames; ++n) {
    auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * n / kIn));
    s[2 * n] = s[2 * n + 1] = v;
  }
  return s;
}

void downmix(const float* stereo, size_t frames, float* mono) {
  for (size_t i = 0; i < frames; ++i)
    mono[i] = 0.5f * (stereo[2 * i] + stereo[2 * i + 1]);
}

// RMS of the steady part of a tone after resampling, in dB full scale.
double levelDb(const Factory& make, double hz) {
  Resample r = make();
  const size_t total = 48000 * 2;
  auto in = stereoTone(hz, total);
  std::vector<float> mono(kFrames), out(kFrames), all;
  for (size_t at = 0; at + kFrames <= total; at += kFrames) {
    downmix(in.data() + 2 * at, kFrames, mono.data());
    size_t n = r(mono.data(), kFrames, out.data(), out.size());
    all.insert(all.end(), out.begin(), out.begin() + n);
  }
  double sum = 0;
  size_t count = 0;
  for (size_t i = all.size() / 4; i < all.size(); ++i, ++count)
    sum += all[i] * all[i];
  return 10 * std::log10(std::max(sum / count, 1e-30));
}

void run(benchmark::State& state, const Factory& make) {
  const double ref = levelDb(make, 1000);
  state.counters["alias_dB"] = levelDb(make, 9000) - ref;
  state.counters["3k4_dB"] = levelDb(make, 3400) - ref;
  state.counters["7k_dB"] = levelDb(make, 7000) - ref;
  Resample r = make();
  auto in = stereoTone(440, kFrames);
  std::vector<float> mono(kFrames), out(2 * kFrames);
  for (auto _ : state) {
    downmix(in.data(), kFrames, mono.data());
    benchmark::DoNotOptimize(r(mono.data(), kFrames, out.data(), out.size()));
    benchmark::ClobberMemory();
  }
  // Counted per hour of audio: the seconds one buffer holds, inverted rate.
  state.counters["cpu_s_per_audio_h"] =
      benchmark::Counter(kFrames / kIn / 3600, benchmark::Counter::kIsIterationInvariantRate |
                                                   benchmark::Counter::kInvert);
}

void BM_Soxr(benchmark::State& state, unsigned long recipe) {
  run(state, soxrFactory(recipe));
}
void BM_Libsamplerate(benchmark::State& state, int converter) {
  run(state, srcFactory(converter));
}

BENCHMARK_CAPTURE(BM_Soxr, LQ, SOXR_LQ);
BENCHMARK_CAPTURE(BM_Soxr, MQ, SOXR_MQ);
BENCHMARK_CAPTURE(BM_Soxr, HQ, SOXR_HQ);
BENCHMARK_CAPTURE(BM_Soxr, VHQ, SOXR_VHQ);
BENCHMARK_CAPTURE(BM_Libsamplerate, SINC_FASTEST, SRC_SINC_FASTEST);
BENCHMARK_CAPTURE(BM_Libsamplerate, SINC_MEDIUM_QUALITY, SRC_SINC_MEDIUM_QUALITY);
BENCHMARK_CAPTURE(BM_Libsamplerate, SINC_BEST_QUALITY, SRC_SINC_BEST_QUALITY);

// The converter the capture uses: downmix, soxr, 16-bit output.
void BM_MeetingFormatConverter(benchmark::State& state) {
  auto conv = vesko::MeetingFormatConverter::create({kIn, 2});
  auto in = stereoTone(440, kFrames);
  for (auto _ : state) {
    benchmark::DoNotOptimize(conv->convert({{kIn, 2}, in.data(), kFrames}));
  }
  state.counters["cpu_s_per_audio_h"] =
      benchmark::Counter(kFrames / kIn / 3600, benchmark::Counter::kIsIterationInvariantRate |
                                                   benchmark::Counter::kInvert);
}
BENCHMARK(BM_MeetingFormatConverter);

}  // namespace

BENCHMARK_MAIN();
