// The capture backends' shared pacing in virtual time: a device's rings
// mixed into IO cycles, a microphone's ring into whole tap buffers, and where
// each track ends at the stop.
#include <gtest/gtest.h>

#include <vector>

#include "platform/audio_capture/device_mixer.h"
#include "platform/audio_capture/microphone_tap.h"
#include "tests/capture/virtual_time.h"

namespace vesko::platform {
namespace {

using std::chrono::milliseconds;
constexpr double kRate = 1000;  // one frame a millisecond

void writeFrames(FloatRing& ring, size_t frames, float value) {
  std::vector<float> v(frames * ring.channels(), value);
  ring.write(v.data(), v.size());
}

DeviceMixer::Rules mixRules(Duration stopWait) {
  DeviceMixer::Rules r;
  r.pacer = {1.0, 0.4, 0.1, 0.05, milliseconds(250)};
  r.idlePass = milliseconds(250);
  r.joiningPass = milliseconds(50);
  r.idleSource = std::chrono::seconds(60);
  r.minPassSeconds = 0.005;
  r.stopWait = stopWait;
  return r;
}

// What the IO cycles carried: mono frames of a stereo device.
struct Cycles {
  std::vector<float> frames;
  IOBlock block() {
    return [this](const AudioBufferView& mono, uint32_t channels) {
      ASSERT_EQ(mono.format, (AudioFormat{kRate, 1}));
      ASSERT_EQ(channels, 2u);
      frames.insert(frames.end(), mono.samples, mono.samples + mono.frames);
    };
  }
};

// The streams of one application, each recorded in mono, are added up.
TEST(DeviceMixer, AddsItsMonoRings) {
  FakeClock clock;
  FakeQueue queue;
  Cycles cycles;
  auto mixer = DeviceMixer::create({kRate, 2}, 1, mixRules({}), clock);
  auto a = std::make_shared<FloatRing>(2000, 1), b = std::make_shared<FloatRing>(2000, 1);
  mixer->addRing(a);
  mixer->addRing(b);
  auto proc = mixer->makeProc(queue, cycles.block());
  mixer->start(proc);
  clock.now = milliseconds(200);
  writeFrames(*a, 100, 0.25f);
  writeFrames(*b, 100, 0.5f);
  mixer->audioArrived();
  queue.runPosted();
  EXPECT_EQ(cycles.frames, std::vector<float>(100, 0.75f));
  mixer->stop(proc);
}

// A stereo ring (PipeWire's capture stream, a side each) counts as the
// average of its sides.
TEST(DeviceMixer, AveragesTheChannelsOfARing) {
  FakeClock clock;
  FakeQueue queue;
  Cycles cycles;
  auto mixer = DeviceMixer::create({kRate, 2}, 2, mixRules({}), clock);
  auto ring = std::make_shared<FloatRing>(2000, 2);
  mixer->addRing(ring);
  auto proc = mixer->makeProc(queue, cycles.block());
  mixer->start(proc);
  clock.now = milliseconds(200);
  std::vector<float> sides;
  for (int i = 0; i < 100; ++i)
    sides.insert(sides.end(), {0.25f, -0.75f});
  ring->write(sides.data(), sides.size());
  mixer->audioArrived();
  queue.runPosted();
  EXPECT_EQ(cycles.frames, std::vector<float>(100, -0.25f));
  mixer->stop(proc);
}

// The stop's audio comes a fragment or so after the stop: with a stop wait
// the track waits for it and ends at the stop, with silence only where it
// never came; without one it ends at the clock of its last pass.
TEST(DeviceMixer, WhereATrackEndsAtTheStop) {
  struct Case {
    const char* name;
    Duration stopWait;
    size_t arrivesPerPoll;  // frames the source hands over at every poll
    Duration stoppedAt;     // the clock when stop() returns
    int64_t silentAtEnd;
  } cases[] = {
      {"the stop's audio comes", milliseconds(300), 10, milliseconds(1200), 0},
      {"it never does", milliseconds(300), 0, milliseconds(1300), 200},
      {"no stop wait", {}, 10, milliseconds(1000), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FakeQueue queue;
    Cycles cycles;
    auto mixer = DeviceMixer::create({kRate, 2}, 1, mixRules(c.stopWait), clock);
    auto ring = std::make_shared<FloatRing>(2000, 1);
    mixer->addRing(ring);
    auto proc = mixer->makeProc(queue, cycles.block());
    mixer->start(proc);
    clock.now = milliseconds(900);
    writeFrames(*ring, 800, 0.5f);
    mixer->audioArrived();
    queue.runPosted();
    ASSERT_EQ(cycles.frames.size(), 800u);
    clock.now = milliseconds(1000);
    clock.onSleep = [&](Duration) { writeFrames(*ring, c.arrivesPerPoll, 1.0f); };
    mixer->stop(proc);
    EXPECT_EQ(clock.now.load(), c.stoppedAt);
    ASSERT_EQ(cycles.frames.size(), 1000u);
    int64_t silent = 0;
    for (size_t i = 800; i < 1000; ++i)
      silent += cycles.frames[i] == 0;
    EXPECT_EQ(silent, c.silentAtEnd);
    // Nothing runs after the stop.
    queue.runPosted();
    mixer->audioArrived();
    queue.runPosted();
    EXPECT_EQ(cycles.frames.size(), 1000u);
  }
}

// The microphone's track ends at the stop in whole tap buffers, with the
// audio the server handed over while the stop waited for it.
TEST(MicrophoneTap, EndsAtTheStopWithTheAudioRecordedUntilThen) {
  FakeClock clock;
  MicrophoneTap::Rules rules;
  rules.pacer = {0.6, 0.3, 0.1, 0.05, milliseconds(250)};
  rules.idlePass = milliseconds(250);
  rules.joiningPass = milliseconds(50);
  rules.stopWait = milliseconds(300);
  MicrophoneTap tap(rules, clock);
  std::vector<uint32_t> sizes;
  std::vector<float> track;
  tap.install(100, {kRate, 1}, [&](const AudioBufferView& b) {
    sizes.push_back(b.frames);
    track.insert(track.end(), b.samples, b.samples + b.frames);
  });
  clock.now = milliseconds(1);  // the clock's origin means "not started"
  tap.started();
  clock.now = milliseconds(1001);
  writeFrames(*tap.ring(), 900, 0.5f);
  tap.audioArrived();
  clock.onSleep = [&](Duration) { writeFrames(*tap.ring(), 10, 1.0f); };
  bool stopped = false;
  tap.remove([&] { stopped = true; });
  EXPECT_TRUE(stopped);
  EXPECT_EQ(sizes, std::vector<uint32_t>(10, 100));
  ASSERT_EQ(track.size(), 1000u);
  EXPECT_EQ(std::vector<float>(track.begin() + 900, track.end()), std::vector<float>(100, 1.0f));
}

}  // namespace
}  // namespace vesko::platform
