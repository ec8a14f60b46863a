#include "helper/capture/meeting_format_converter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "helper/core/settings.h"
#include "platform/media/soxr.h"

namespace vesko {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the meeting audio format is little-endian in memory");

// Rounds to nearest, ties to even. Clamping first changes nothing (the
// bounds are whole numbers) and lets x86-64 round in one instruction, where
// nearbyintf is a library call per sample.
int16_t toInt16(float v) {
  if (std::isnan(v))
    return 0;  // a broken sample must not become a full-scale click
  const float scaled = std::clamp(v * 32768.0f, -32768.0f, 32767.0f);
#if defined(__SSE2__)
  return static_cast<int16_t>(_mm_cvtss_si32(_mm_set_ss(scaled)));
#else
  return static_cast<int16_t>(std::nearbyint(scaled));
#endif
}

}  // namespace

std::string meetingFormatDescription() {
  return "1 ch, 16000 Hz, Int16, interleaved";
}

bool MeetingFormatConverter::supports(const AudioFormat& source) {
  return std::isfinite(source.sampleRate) && source.sampleRate >= kMinSourceRate &&
         source.sampleRate <= kMaxSourceRate && source.channels >= 1 &&
         source.channels <= kMaxSourceChannels;
}

uint32_t MeetingFormatConverter::outputCapacity(uint32_t frames, double sourceRate) {
  double ratio = meetingAudioSampleRate / sourceRate;
  return static_cast<uint32_t>(std::trunc(static_cast<double>(frames) * ratio) + 16.0);
}

MeetingFormatConverter::MeetingFormatConverter(const AudioFormat& source) : source_(source) {}

std::unique_ptr<MeetingFormatConverter> MeetingFormatConverter::create(const AudioFormat& source) {
  if (!supports(source))
    return nullptr;
  std::unique_ptr<MeetingFormatConverter> c(new MeetingFormatConverter(source));
  if (source.sampleRate == meetingAudioSampleRate)
    return c;
  const media::SoxrApi* sx = media::soxr();
  if (!sx)
    return nullptr;
  // High quality (20-bit) is well beyond what speech needs and still costs
  // under a CPU-second per hour of audio (bench/resample_bench.cpp). One
  // thread: the converter runs on the track's own writer thread.
  soxr_io_spec_t io = sx->soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  // Minimum phase: the filter's delay is at its start, so the live stream
  // gets each sound about 5 ms sooner than with a linear-phase filter of the
  // same response; speech does not hear the difference in phase.
  soxr_quality_spec_t quality = sx->soxr_quality_spec(SOXR_HQ | SOXR_MINIMUM_PHASE, 0);
  soxr_runtime_spec_t runtime = sx->soxr_runtime_spec(1);
  // Small transforms: the resampler then holds back about one input buffer
  // instead of 30 to 60 ms (the live stream's latency), for the same
  // samples and a few per cent more of its small cost.
  runtime.log2_large_dft_size = 10;
  soxr_error_t error = nullptr;
  soxr_t r = sx->soxr_create(source.sampleRate, meetingAudioSampleRate, 1, &error, &io, &quality,
                             &runtime);
  if (!r || error) {
    if (r)
      sx->soxr_delete(r);
    return nullptr;
  }
  c->resampler_ = r;
  return c;
}

MeetingFormatConverter::~MeetingFormatConverter() {
  if (resampler_)
    media::soxr()->soxr_delete(static_cast<soxr_t>(resampler_));
}

std::span<const int16_t> MeetingFormatConverter::finish() {
  out_.clear();
  if (finished_ || !resampler_) {
    finished_ = true;
    return {};
  }
  finished_ = true;
  // A null input ends the stream; the resampler then gives up its tail.
  resampled_.resize(4096);
  for (int round = 0; round < 64; ++round) {
    size_t done = 0;
    if (media::soxr()->soxr_process(static_cast<soxr_t>(resampler_), nullptr, 0, nullptr,
                                    resampled_.data(), resampled_.size(), &done) ||
        done == 0)
      break;
    for (size_t i = 0; i < done; ++i)
      out_.push_back(toInt16(resampled_[i]));
  }
  return std::span<const int16_t>(out_.data(), out_.size());
}

std::optional<std::span<const int16_t>> MeetingFormatConverter::convert(
    const AudioBufferView& buffer) {
  if (!(buffer.format == source_))
    return std::nullopt;
  if (finished_)
    return std::span<const int16_t>();
  if (buffer.frames > 0 && !buffer.samples)
    return std::nullopt;
  const uint32_t channels = source_.channels;
  const size_t frames = buffer.frames;

  const float* mono = buffer.samples;
  if (channels > 1) {
    mono_.resize(frames);
    const float scale = 1.0f / static_cast<float>(channels);
    for (size_t i = 0; i < frames; ++i) {
      const float* f = buffer.samples + i * channels;
      float sum = 0;
      for (uint32_t c = 0; c < channels; ++c)
        sum += f[c];
      mono_[i] = sum * scale;
    }
    mono = mono_.data();
  }

  size_t produced = frames;
  const float* result = mono;
  if (resampler_) {
    // soxr takes only as much input as the output space allows; feed the
    // rest until it has all of it, so nothing of the buffer is dropped.
    static const float kNoInput = 0;  // a null input would end the stream
    size_t capacity = outputCapacity(buffer.frames, source_.sampleRate);
    resampled_.resize(capacity);
    const float* in = frames ? mono : &kNoInput;
    size_t left = frames;
    produced = 0;
    for (int round = 0;; ++round) {
      size_t used = 0;
      size_t done = 0;
      soxr_error_t error = media::soxr()->soxr_process(static_cast<soxr_t>(resampler_), in, left,
                                                       &used, resampled_.data() + produced,
                                                       resampled_.size() - produced, &done);
      if (error)
        return std::nullopt;
      produced += done;
      in += used;
      left -= used;
      if (left == 0 || round > 64)
        break;
      resampled_.resize(resampled_.size() + capacity);
    }
    result = resampled_.data();
  }

  out_.resize(produced);
  for (size_t i = 0; i < produced; ++i)
    out_[i] = toInt16(result[i]);
  return std::span<const int16_t>(out_.data(), produced);
}

}  // namespace vesko
