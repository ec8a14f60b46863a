#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper/capture/capture_error.h"
#include "helper/capture/meeting_audio_file.h"
#include "helper/capture/meeting_format_converter.h"
#include "helper/capture/meeting_format_writer.h"
#include "platform/loop/loop.h"

namespace vesko {
namespace {

namespace fs = std::filesystem;

// A track's sink that hands each chunk to a function.
struct Sink final : TrackSink {
  std::function<void(std::span<const uint8_t>)> to;
  void take(std::span<const uint8_t> pcm) override { to(pcm); }
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vesko-writer-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Interleaved tone(s): channel c gets amplitude amps[c].
std::vector<float> tone(double rate,
                        uint32_t frames,
                        std::vector<float> amps,
                        double hz = 440,
                        uint64_t start = 0) {
  std::vector<float> s(static_cast<size_t>(frames) * amps.size());
  for (uint32_t n = 0; n < frames; ++n) {
    double v = std::sin(2 * std::numbers::pi * hz * static_cast<double>(start + n) / rate);
    for (size_t c = 0; c < amps.size(); ++c)
      s[n * amps.size() + c] = static_cast<float>(v) * amps[c];
  }
  return s;
}

// Power of one frequency in a 16 kHz signal.
double goertzel(const std::vector<int16_t>& x, double hz) {
  double w = 2 * std::numbers::pi * hz / 16000, c = 2 * std::cos(w), s1 = 0, s2 = 0;
  for (int16_t v : x) {
    double s0 = v / 32768.0 + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - c * s1 * s2) / (x.size() * x.size());
}

double peak(const std::vector<int16_t>& x) {
  int m = 0;
  for (int16_t v : x)
    m = std::max(m, std::abs(static_cast<int>(v)));
  return m / 32768.0;
}

size_t openDescriptors() {
  return static_cast<size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

struct Wav {
  uint32_t riffSize = 0, dataSize = 0;
  uint64_t fileSize = 0;
  std::vector<int16_t> samples;  // of the data size the header gives
};

// The sizes as a reader of the header sees them.
Wav readWav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(f)), {});
  Wav w;
  w.fileSize = b.size();
  if (b.size() < 44)
    return w;
  std::memcpy(&w.riffSize, &b[4], 4);
  std::memcpy(&w.dataSize, &b[40], 4);
  EXPECT_EQ(std::string(&b[36], 4), "data");
  size_t n = std::min<size_t>(w.dataSize, b.size() - 44) / 2;
  w.samples.resize(n);
  if (n > 0)
    std::memcpy(w.samples.data(), &b[44], n * 2);
  return w;
}

TEST(MeetingFormatConverter, OutputCapacity) {
  struct Case {
    uint32_t frames;
    double rate;
    uint32_t capacity;
  } cases[] = {{4800, 48000, 1616}, {1024, 16000, 1040}, {441, 44100, 176},
               {4096, 44100, 1502}, {0, 48000, 16},      {160, 8000, 336}};
  for (const auto& c : cases) {
    EXPECT_EQ(MeetingFormatConverter::outputCapacity(c.frames, c.rate), c.capacity)
        << c.frames << " @ " << c.rate;
  }
}

TEST(MeetingFormatConverter, SourceFormats) {
  struct Case {
    double rate;
    uint32_t channels;
    bool ok;
  } cases[] = {{48000, 1, true},     {44100, 2, true}, {8000, 1, true},   {16000, 1, true},
               {96000, 6, true},     {0, 1, false},    {-8000, 1, false}, {NAN, 1, false},
               {INFINITY, 1, false}, {500, 1, false},  {1e7, 1, false},   {48000, 0, false},
               {48000, 65, false}};
  for (const auto& c : cases) {
    auto conv = MeetingFormatConverter::create({c.rate, c.channels});
    EXPECT_EQ(conv != nullptr, c.ok) << c.rate << " Hz, " << c.channels << " ch";
  }
}

// 48 kHz stereo in tap-sized buffers: the channels are averaged, the tone
// keeps its pitch and level, and nothing goes missing between buffers.
TEST(MeetingFormatConverter, ResamplesAndDownmixesWithoutLosingAudio) {
  auto conv = MeetingFormatConverter::create({48000, 2});
  ASSERT_TRUE(conv);
  std::vector<int16_t> out;
  const uint32_t kBuffer = 4096;
  const int kBuffers = 24;  // 2.048 s
  for (int b = 0; b < kBuffers; ++b) {
    auto in = tone(48000, kBuffer, {0.5f, 0.0f}, 440, static_cast<uint64_t>(b) * kBuffer);
    auto got = conv->convert({{48000, 2}, in.data(), kBuffer});
    ASSERT_TRUE(got);
    EXPECT_LE(got->size(), MeetingFormatConverter::outputCapacity(kBuffer, 48000));
    out.insert(out.end(), got->begin(), got->end());
  }
  const double expected = kBuffers * kBuffer / 3.0;
  EXPECT_LE(out.size(), expected);
  EXPECT_GT(out.size(), expected - 800);  // only the resampler's delay is held back
  std::vector<int16_t> steady(out.begin() + 1000, out.end());
  EXPECT_NEAR(peak(steady), 0.25, 0.01);  // (0.5 + 0) / 2
  EXPECT_GT(goertzel(steady, 440), 1000 * goertzel(steady, 1000));
}

TEST(MeetingFormatConverter, OneLargeBufferComesOutWhole) {
  auto conv = MeetingFormatConverter::create({44100, 1});
  ASSERT_TRUE(conv);
  auto in = tone(44100, 441000, {0.3f});  // 10 s in one call
  auto got = conv->convert({{44100, 1}, in.data(), 441000});
  ASSERT_TRUE(got);
  EXPECT_GT(got->size(), 160000u - 800);
  EXPECT_LE(got->size(), 160000u);
}

TEST(MeetingFormatConverter, SixteenKilohertzPassesSamplesThrough) {
  auto conv = MeetingFormatConverter::create({16000, 2});
  ASSERT_TRUE(conv);
  std::vector<float> in = {0.5f, 0.5f, -1.0f, -1.0f, 1.0f,  1.0f,
                           2.0f, 0.0f, NAN,   NAN,   0.25f, -0.25f};
  auto got = conv->convert({{16000, 2}, in.data(), 6});
  ASSERT_TRUE(got);
  EXPECT_EQ(std::vector<int16_t>(got->begin(), got->end()),
            (std::vector<int16_t>{16384, -32768, 32767, 32767, 0, 0}));
}

// At the end of a track the resampler gives up what it held back: a track
// of N seconds converts to N seconds.
TEST(MeetingFormatConverter, FinishGivesTheResamplersTail) {
  for (double rate : {48000.0, 44100.0, 16000.0}) {
    SCOPED_TRACE(rate);
    auto c = MeetingFormatConverter::create({rate, 1});
    ASSERT_TRUE(c);
    const uint32_t frames = uint32_t(rate / 10);
    size_t total = 0;
    for (int b = 0; b < 10; ++b) {
      auto in = tone(rate, frames, {0.25f}, 440, uint64_t(b) * frames);
      total += c->convert({{rate, 1}, in.data(), frames})->size();
    }
    total += c->finish().size();
    EXPECT_NEAR(double(total), 16000.0, 1.0);
    EXPECT_TRUE(c->finish().empty());
    auto in = tone(rate, frames, {0.25f});
    EXPECT_TRUE(c->convert({{rate, 1}, in.data(), frames})->empty());
  }
}

TEST(MeetingFormatConverter, RefusesBuffersOfAnotherFormat) {
  auto conv = MeetingFormatConverter::create({48000, 1});
  ASSERT_TRUE(conv);
  auto in = tone(44100, 100, {0.1f, 0.1f});
  EXPECT_FALSE(conv->convert({{44100, 2}, in.data(), 100}));
  EXPECT_FALSE(conv->convert({{48000, 1}, nullptr, 100}));
  auto empty = conv->convert({{48000, 1}, nullptr, 0});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(MeetingAudioFile, HeaderFollowsTheAudioOncePerInterval) {
  TempDir dir;
  std::string path = dir.file("a.wav");
  { std::ofstream(path) << "an older file that must be replaced"; }
  const size_t descriptors = openDescriptors();
  std::string error;
  auto made = MeetingAudioFile::create(path, &error);
  ASSERT_TRUE(made) << error;
  EXPECT_EQ(error, "");
  MeetingAudioFile& file = *made;
  EXPECT_EQ(file.formatDescription(), meetingFormatDescription());
  Wav w = readWav(path);
  EXPECT_EQ(w.fileSize, 44u);  // a valid empty WAV from the start
  EXPECT_EQ(w.riffSize, 36u);
  EXPECT_EQ(w.dataSize, 0u);

  std::vector<int16_t> chunk(1600, 1000);
  const auto half = MeetingAudioFile::kHeaderInterval / 2;
  ASSERT_TRUE(file.append(chunk));
  platform::clock().sleepFor(half);
  ASSERT_TRUE(file.append(chunk));
  w = readWav(path);
  EXPECT_EQ(w.fileSize, 44u + 6400);  // the audio is in the file...
  EXPECT_EQ(w.dataSize, 0u);          // ...but the header waits for its interval

  platform::clock().sleepFor(half);
  ASSERT_TRUE(file.append(chunk));
  w = readWav(path);
  EXPECT_EQ(w.dataSize, 9600u);
  EXPECT_EQ(w.riffSize, 36u + 9600);
  EXPECT_EQ(w.samples, std::vector<int16_t>(4800, 1000));

  ASSERT_TRUE(file.append(chunk));
  file.close();
  EXPECT_EQ(openDescriptors(), descriptors);
  EXPECT_FALSE(file.append(chunk));
  EXPECT_EQ(file.frames(), 6400);
  w = readWav(path);
  EXPECT_EQ(w.dataSize, 12800u);
  EXPECT_EQ(w.fileSize, 44u + 12800);
}

TEST(MeetingAudioFile, CreationFailureCarriesTheSystemReason) {
  TempDir dir;
  std::string path = dir.file("missing/a.wav");
  const size_t descriptors = openDescriptors();
  std::string error;
  int status = 0;
  EXPECT_FALSE(MeetingAudioFile::create(path, &error, &status));
  EXPECT_EQ(error, "cannot create audio file " + path + ": No such file or directory");
  EXPECT_EQ(status, ENOENT);
  EXPECT_EQ(openDescriptors(), descriptors);
}

// The track reports a failure with its status (the file layer's errno, or
// -1), the writer throws its text.
TEST(MicToMeetingFormatWriter, ConstructionFailures) {
  TempDir dir;
  struct Case {
    AudioFormat format;
    std::string path;
    std::string error;
    int status;
  } cases[] = {
      {{0, 1}, dir.file("a.wav"), "meeting audio converter unavailable", -1},
      {{48000, 0}, dir.file("a.wav"), "meeting audio converter unavailable", -1},
      {{48000, 1},
       dir.file("none/a.wav"),
       "cannot create audio file " + dir.file("none/a.wav") + ": No such file or directory",
       ENOENT},
  };
  for (const auto& c : cases) {
    std::string error;
    int status = 0;
    EXPECT_FALSE(MeetingTrack::create(c.format, c.path, &error, &status));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(status, c.status);
    try {
      MicToMeetingFormatWriter writer(c.format, c.path);
      ADD_FAILURE() << "constructed for " << c.format.description();
    } catch (const CaptureRecordError& e) {
      EXPECT_EQ(e.description, c.error);
    }
  }
}

// What write() returns, what onConverted gets and what the file holds are
// the same audio.
TEST(MicToMeetingFormatWriter, FileCallbackAndCountAgree) {
  TempDir dir;
  std::string path = dir.file("mic.wav");
  std::vector<uint8_t> streamed;
  int calls = 0;
  int64_t returned = 0;
  {
    MicToMeetingFormatWriter writer({48000, 1}, path);
    Sink sink;
    sink.to = [&](std::span<const uint8_t> pcm) {
      ++calls;
      streamed.insert(streamed.end(), pcm.begin(), pcm.end());
    };
    writer.onConverted = &sink;
    // Nothing to convert yet: 0, no callback, nothing appended.
    EXPECT_EQ(writer.write({{48000, 1}, nullptr, 0}), 0);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(writer.file().frames(), 0);
    for (int b = 0; b < 10; ++b) {
      auto in = tone(48000, 4800, {0.25f}, 440, b * 4800);
      int64_t n = writer.write({{48000, 1}, in.data(), 4800});
      EXPECT_EQ(n % 2, 0);
      EXPECT_LE(n, 1616 * 2);
      returned += n;
    }
    EXPECT_EQ(calls, 10);
    EXPECT_EQ(writer.file().frames() * 2, returned);
  }
  EXPECT_EQ(static_cast<int64_t>(streamed.size()), returned);
  Wav w = readWav(path);
  ASSERT_EQ(w.dataSize, returned);
  EXPECT_EQ(std::memcmp(w.samples.data(), streamed.data(), streamed.size()), 0);
}

// Both tracks' one pipeline: samples, peak, level window and byte counts are
// taken from what went through it, whatever the source format; the bytes
// are what the file took, the same as the stream got.
TEST(MeetingTrack, CountsWhatItConverted) {
  struct Case {
    AudioFormat format;
    uint32_t frames;
  };
  for (const Case& c : {Case{{48000, 2}, 4096}, Case{{44100, 1}, 4410}, Case{{16000, 1}, 1600},
                        Case{{96000, 6}, 960}}) {
    SCOPED_TRACE(c.format.sampleRate);
    TempDir dir;
    std::string path = dir.file("track.wav");
    int64_t streamed = 0;
    MicToMeetingFormatWriter track(c.format, path);
    Sink sink;
    sink.to = [&](std::span<const uint8_t> pcm) { streamed += int64_t(pcm.size()); };
    track.onConverted = &sink;
    // A ramp per block, so each block's level and peak are known.
    double sumSquares = 0;
    float peak = 0;
    const size_t n = size_t(c.frames) * c.format.channels;
    for (int b = 1; b <= 5; ++b) {
      std::vector<float> in(n);
      for (size_t i = 0; i < n; ++i) {
        in[i] = float(b) * 0.1f * (float(i) / float(n)) * ((i % 2) ? -1.0f : 1.0f);
        sumSquares += double(in[i]) * in[i];
        peak = std::max(peak, std::fabs(in[i]));
      }
      track.write({c.format, in.data(), c.frames});
    }
    EXPECT_EQ(track.sourceSamples(), int64_t(5 * n));
    EXPECT_FLOAT_EQ(track.peak(), peak);
    LevelWindow w = track.drainWindow();
    EXPECT_NEAR(w.rms, std::sqrt(sumSquares / double(5 * n)), 1e-6);
    EXPECT_EQ(w.bytes, track.bytes());
    EXPECT_EQ(track.drainWindow().rms, 0);  // drained
    track.finish();
    EXPECT_EQ(track.bytes(), streamed);
    EXPECT_EQ(track.bytes(), track.file().frames() * 2);
    const double seconds = 5.0 * c.frames / c.format.sampleRate;
    EXPECT_NEAR(double(track.bytes()), seconds * 16000 * 2, 4);
    track.close();
    EXPECT_EQ(readWav(path).dataSize, track.bytes());
    EXPECT_EQ(track.fileError(), 0);
  }
}

TEST(MicToMeetingFormatWriter, WithoutCallbackOnlyTheFileIsWritten) {
  TempDir dir;
  std::string path = dir.file("mic.wav");
  {
    MicToMeetingFormatWriter writer({16000, 1}, path);
    auto in = tone(16000, 1024, {0.25f});
    EXPECT_EQ(writer.write({{16000, 1}, in.data(), 1024}), 2048);
  }
  EXPECT_EQ(readWav(path).dataSize, 2048u);
}

// A failed device change keeps the old converter; a good one continues the
// same file in the new format.
TEST(MicToMeetingFormatWriter, ReconfigureKeepsTheFile) {
  TempDir dir;
  std::string path = dir.file("mic.wav");
  {
    MicToMeetingFormatWriter writer({16000, 1}, path);
    auto a = tone(16000, 1600, {0.25f});
    EXPECT_EQ(writer.write({{16000, 1}, a.data(), 1600}), 3200);
    try {
      writer.reconfigure({0, 2});
      ADD_FAILURE() << "reconfigured to an invalid format";
    } catch (const CaptureRecordError& e) {
      EXPECT_EQ(e.description, "meeting audio converter unavailable after a device change");
    }
    EXPECT_EQ(writer.write({{16000, 1}, a.data(), 1600}), 3200);

    writer.reconfigure({44100, 2});
    EXPECT_EQ(writer.sourceFormat(), (AudioFormat{44100, 2}));
    EXPECT_EQ(writer.write({{16000, 1}, a.data(), 1600}), 0);  // the old format no longer fits
    int64_t more = 0;
    for (int b = 0; b < 5; ++b) {
      auto in = tone(44100, 4410, {0.25f, 0.25f}, 440, b * 4410);
      more += writer.write({{44100, 2}, in.data(), 4410});
    }
    EXPECT_GT(more, 2 * (8000 - 800));
    EXPECT_EQ(writer.file().frames() * 2, 6400 + more);
  }
}

// A counter per sample at 16 kHz, where the converter passes samples
// through: loss, order and duplication all show.
int16_t rampAt(int64_t i) {
  return int16_t(i % 32000 - 16000);
}
std::vector<float> ramp(int64_t start, uint32_t frames) {
  std::vector<float> v(frames);
  for (uint32_t n = 0; n < frames; ++n)
    v[n] = float(rampAt(start + n)) / 32768.0f;
  return v;
}
bool holdsRamp(const std::vector<int16_t>& got, size_t count) {
  if (got.size() != count)
    return false;
  for (size_t i = 0; i < count; ++i)
    if (got[i] != rampAt(int64_t(i)))
      return false;
  return true;
}

// The file thread appends what the writer queued: all of it, in order, also
// when the track is closed or dropped with audio still queued, and without
// a flush the writer's counts never wait for it.
TEST(MeetingTrack, EverythingQueuedReachesTheFileInOrder) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "closed");
    TempDir dir;
    std::string path = dir.file("track.wav");
    const uint32_t block = 320;
    const int64_t total = 200 * block;  // 4 s, queued faster than the thread wakes
    {
      MicToMeetingFormatWriter track({16000, 1}, path);
      for (int64_t at = 0; at < total; at += block) {
        auto in = ramp(at, block);
        EXPECT_EQ(track.write({{16000, 1}, in.data(), block}), 2 * block);
      }
      track.finish();
      EXPECT_EQ(track.bytes(), 2 * total);
      if (!destroy) {
        track.close();
        EXPECT_EQ(track.file().frames(), total);
        EXPECT_EQ(track.bytes(), 2 * total);
      }
    }
    Wav w = readWav(path);
    EXPECT_EQ(w.fileSize, 44u + 2 * total);
    EXPECT_TRUE(holdsRamp(w.samples, size_t(total)));
  }
}

// A full disk (a file size limit stands in for it): the file keeps what
// fits, the counts follow the file, and the refusal is reported.
TEST(MeetingTrack, AFileThatRefusesAppendsCountsOnlyWhatItTook) {
  TempDir dir;
  std::string path = dir.file("track.wav");
  const rlim_t limit = 44 + 8000;
  auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  {
    MicToMeetingFormatWriter track({16000, 1}, path);
    rlimit small = old;
    small.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    int64_t streamed = 0;
    Sink sink;
    sink.to = [&](std::span<const uint8_t> pcm) { streamed += int64_t(pcm.size()); };
    track.onConverted = &sink;
    for (int64_t at = 0; at < 16000; at += 1600) {
      auto in = ramp(at, 1600);
      (void)track.write({{16000, 1}, in.data(), 1600});
    }
    track.close();
    (void)::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(streamed, 32000);  // the stream still carries everything
    EXPECT_EQ(track.fileError(), EFBIG);
    EXPECT_EQ(track.droppedSamples(), 0);
    EXPECT_EQ(track.bytes(), 8000);
    EXPECT_EQ(track.file().frames(), 4000);
  }
  (void)::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldSignal);
  Wav w = readWav(path);
  EXPECT_EQ(w.fileSize, limit);
  EXPECT_TRUE(holdsRamp(w.samples, 4000));
}

// A queue the file thread has not emptied takes what fits; the rest is
// lost and counted, and the writer neither waits nor stops handing on.
TEST(MeetingTrack, AFullQueueDropsAndCountsInsteadOfWaiting) {
  TempDir dir;
  std::string path = dir.file("track.wav");
  int64_t streamed = 0;
  {
    MicToMeetingFormatWriter track({16000, 1}, path, 1024);
    Sink sink;
    sink.to = [&](std::span<const uint8_t> pcm) { streamed += int64_t(pcm.size()); };
    track.onConverted = &sink;
    auto in = ramp(0, 4096);
    EXPECT_EQ(track.write({{16000, 1}, in.data(), 4096}), 8192);
    EXPECT_EQ(track.droppedSamples(), 4096 - 1024);
    EXPECT_EQ(track.fileError(), ENOBUFS);
    EXPECT_EQ(track.bytes(), 2048);
    EXPECT_EQ(track.file().frames(), 1024);
  }
  EXPECT_EQ(streamed, 8192);
  EXPECT_TRUE(holdsRamp(readWav(path).samples, 1024));
}

}  // namespace
}  // namespace vesko
