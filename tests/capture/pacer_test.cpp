// The track pacer against a modelled audio server, in virtual time: every
// recorded frame carries the time it was recorded (a counter), so the track
// shows where each frame landed against the clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "platform/audio_capture/track_pacer.h"
#include "tests/capture/virtual_time.h"

namespace vesko::platform {
namespace {

constexpr double kRate = 1000;  // frames per second: one frame a millisecond
constexpr int64_t kSilence = -1;

// One record stream: the server records a fragment every 100 ms and keeps
// at most `serverKeeps` frames for a client that does not take them (the
// newest are dropped beyond); the client's thread moves them into the ring.
// The owner passes every `pass` ms. A frozen process takes and passes
// nothing while the server goes on recording.
struct World {
  int64_t fragment = 100;
  int64_t serverKeeps = 10000;
  int64_t pass = 80;
  int64_t silentFrom = -1, silentUntil = -1;  // the source delivers nothing then
  int64_t frozenFrom = -1, frozenUntil = -1;
  bool burstAfterPass = false;  // on waking, the owner's pass comes first
  double drift = 1.0;           // the source's rate against the clock
  int64_t jitter = 0;           // each fragment reaches the client up to this late

  std::vector<int64_t> run(int64_t stopAt, TrackPacer::Rules rules) {
    FakeClock clock;
    TrackPacer pacer(kRate, rules, clock);
    pacer.start(Duration{});
    std::deque<int64_t> ring, fragmentBuf;
    std::deque<std::pair<int64_t, int64_t>> server;  // frame, when the client may have it
    int64_t handOver = 0;
    uint32_t seed = 7;
    auto random = [&](int64_t n) {
      seed = seed * 1103515245 + 12345;
      return n > 0 ? int64_t((seed >> 8) % uint32_t(n + 1)) : 0;
    };
    std::vector<int64_t> track;
    double recorded = 0, sourceClock = 0;
    auto passOnce = [&](bool last) {
      auto plan = pacer.next(int64_t(ring.size()), int64_t(ring.size()), last);
      track.insert(track.end(), size_t(plan.silence), kSilence);
      while (int64_t(ring.size()) > plan.keep)
        ring.pop_front();
      for (int64_t i = 0; i < plan.take; ++i) {
        if (ring.empty()) {
          track.push_back(kSilence);
        } else {
          track.push_back(ring.front());
          ring.pop_front();
        }
      }
    };
    auto deliver = [&](int64_t t) {
      while (!server.empty() && server.front().second <= t) {
        ring.push_back(server.front().first);
        server.pop_front();
      }
    };
    for (int64_t t = 0; t < stopAt; ++t) {
      clock.now = std::chrono::milliseconds(t);
      // The source: frames carry the time they were recorded.
      for (sourceClock += drift; recorded + 1 <= sourceClock; recorded += 1)
        if (!(t >= silentFrom && t < silentUntil))
          fragmentBuf.push_back(t);
      if (t % fragment == fragment - 1) {
        handOver = std::max(handOver, t + random(jitter));
        for (int64_t f : fragmentBuf)
          if (int64_t(server.size()) < serverKeeps)
            server.emplace_back(f, handOver);
        fragmentBuf.clear();
      }
      const bool frozen = t >= frozenFrom && t < frozenUntil;
      if (frozen)
        continue;
      const bool justWoke = t == frozenUntil;
      if (!(justWoke && burstAfterPass))
        deliver(t);
      if (t % pass == 0 || justWoke)
        passOnce(false);
      if (justWoke && burstAfterPass)
        deliver(t);
    }
    clock.now = std::chrono::milliseconds(stopAt);
    deliver(stopAt);
    passOnce(true);
    return track;
  }
};

// Where frames landed against when they were recorded, in frames: late
// (the track runs ahead of the clock) or early (the track lags behind it).
struct Check {
  int64_t worstLate = 0;
  int64_t worstEarly = 0;
  int64_t silent = 0;  // silent frames in the checked stretch
};

Check check(const std::vector<int64_t>& track, int64_t from, int64_t until) {
  Check c;
  for (int64_t p = from; p < until && p < int64_t(track.size()); ++p) {
    if (track[size_t(p)] == kSilence) {
      ++c.silent;
      continue;
    }
    c.worstLate = std::max(c.worstLate, p - track[size_t(p)]);
    c.worstEarly = std::max(c.worstEarly, track[size_t(p)] - p);
  }
  return c;
}

TEST(TrackPacer, KeepsTheTrackWithTheClock) {
  struct Case {
    std::string name;
    World world;
    int64_t stopAt;
    int64_t settledFrom;     // from here on every frame is within 0.1 s of its time
    int64_t silenceAllowed;  // after settledFrom
  };
  World steady;
  World lateStart;  // the server joins the stream 1.5 s late
  lateStart.silentFrom = 0;
  lateStart.silentUntil = 1500;
  World stall;  // the application pauses for 3 s
  stall.silentFrom = 4000;
  stall.silentUntil = 7000;
  World frozen;  // the process is stopped for 30 s; the server keeps 10 s of it
  frozen.frozenFrom = 5000;
  frozen.frozenUntil = 35000;
  World frozenPassFirst = frozen;  // on waking the owner runs before the server hands over
  frozenPassFirst.burstAfterPass = true;
  World shortFreeze = frozen;  // shorter than what the server keeps: nothing lost
  shortFreeze.frozenUntil = 8000;
  World fast;  // a source whose clock runs 0.5 % fast
  fast.drift = 1.005;
  World jittery;  // fragments reach the client up to 150 ms late
  jittery.jitter = 150;
  const Case cases[] = {
      {"steady", steady, 10000, 200, 0},
      {"late start", lateStart, 10000, 1700, 0},
      {"stall", stall, 12000, 7200, 0},
      {"frozen 30 s", frozen, 45000, 35500, 0},
      {"frozen 30 s, pass first", frozenPassFirst, 45000, 35500, 0},
      {"frozen 3 s", shortFreeze, 12000, 8500, 0},
      {"fast source", fast, 60000, 200, 0},
      {"jitter", jittery, 30000, 400, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w = c.world;
    auto track = w.run(c.stopAt, TrackPacer::Rules{});
    // The track lasts as long as the recording, to the frame.
    EXPECT_EQ(int64_t(track.size()), c.stopAt);
    Check k = check(track, c.settledFrom, c.stopAt - 200);
    EXPECT_LE(k.worstLate, 100);
    EXPECT_LE(k.worstEarly, 100);
    EXPECT_LE(k.silent, c.silenceAllowed);
    // Never more than a fragment ahead of the clock, also before settling.
    EXPECT_LE(check(track, 0, c.stopAt).worstLate, 100);
  }
}

// The audio of a short freeze is kept whole: the server held all of it.
TEST(TrackPacer, AShortFreezeLosesNothing) {
  World w;
  w.frozenFrom = 5000;
  w.frozenUntil = 8000;
  auto track = w.run(12000, TrackPacer::Rules{});
  int64_t previous = -1, jumps = 0;
  for (int64_t p = 1000; p < 11800; ++p) {
    int64_t v = track[size_t(p)];
    ASSERT_NE(v, kSilence) << "at " << p;
    if (previous >= 0 && v != previous + 1)
      ++jumps;
    previous = v;
  }
  EXPECT_EQ(jumps, 0);
}

// A track that goes on after a restart (a new microphone): the time the
// restart took is silence, and the new audio lands where it belongs.
TEST(TrackPacer, ATrackGoesOnAfterARestart) {
  FakeClock clock;
  clock.now = std::chrono::seconds(5);
  TrackPacer pacer(kRate, TrackPacer::Rules{}, clock);
  pacer.start(Duration{}, 4000);  // 4 s recorded before the restart
  auto plan = pacer.next(100, 100, false);
  EXPECT_EQ(plan.silence, 5000 - 100 - 100 - 4000);
  EXPECT_EQ(plan.take, 100);
  EXPECT_EQ(pacer.position(), 4900);
}

// A server that joins the stream late delivers nothing for a while: nothing
// is late then, so the track keeps up with the clock (the files of a killed
// capture hold that time), and the first fragment still lands whole.
TEST(TrackPacer, BeforeItsFirstAudioATrackKeepsUpWithTheClock) {
  FakeClock clock;
  TrackPacer::Rules rules;
  TrackPacer pacer(kRate, rules, clock);
  pacer.start(Duration{});
  for (int t = 125; t <= 1500; t += 125) {
    clock.now = std::chrono::milliseconds(t);
    auto plan = pacer.next(0, 0, false);
    EXPECT_EQ(plan.silence, 0);
    EXPECT_EQ(pacer.position(), t - 100) << "at " << t;
  }
  clock.now = std::chrono::milliseconds(1510);
  auto plan = pacer.next(100, 100, false);
  EXPECT_EQ(plan.keep, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(plan.take, 100);
  EXPECT_LE(pacer.position(), 1510);  // not ahead of the clock
  // Once audio has come, a source that stops is waited for again.
  clock.now = std::chrono::milliseconds(2000);
  EXPECT_EQ(pacer.next(0, 0, false).take, 0);
}

// The stop's audio comes a fragment or so after the stop: the last pass,
// made once it came, takes the audio up to the stop and leaves what came
// after, and silence fills only what did not come.
TEST(TrackPacer, ATrackEndsAtItsStop) {
  struct Case {
    const char* name;
    int64_t held;  // frames the source holds at the last pass
    int64_t take;
  } cases[] = {{"the stop's audio came", 250, 200}, {"it did not", 50, 200}, {"none", 0, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    TrackPacer pacer(kRate, TrackPacer::Rules{}, clock);
    pacer.start(Duration{});
    clock.now = std::chrono::milliseconds(900);
    pacer.next(800, 800, false);  // in time: 800 frames at 900 ms
    clock.now = std::chrono::milliseconds(1100);
    auto plan = pacer.finish(c.held, std::chrono::milliseconds(1000));
    EXPECT_EQ(plan.silence, 0);
    EXPECT_EQ(plan.keep, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(plan.take, c.take);
    EXPECT_EQ(pacer.position(), 1000);
  }
}

// Several sources mixed into one track (the streams of one application):
// which of them the mix waits for.
TEST(TrackPacer, HoldingsOfSeveralSources) {
  using namespace std::chrono_literals;
  const Duration never = Duration::max();
  struct Case {
    const char* name;
    std::vector<SourceHolding> sources;
    int64_t ready, most;
  };
  const Case cases[] = {
      {"none", {}, 0, 0},
      {"two live", {{300, 10ms}, {200, 20ms}}, 200, 300},
      {"one between fragments", {{300, 10ms}, {0, 50ms}}, 0, 300},
      {"a stream that has just joined", {{300, 10ms}, {0, never}}, 300, 300},
      {"a paused stream", {{300, 10ms}, {0, 2s}}, 300, 300},
      {"a paused stream with audio left", {{300, 10ms}, {40, 2s}}, 40, 300},
      {"one on its way out", {{100, 10ms}, {500, 1s, false}}, 100, 500},
      {"all paused", {{0, 2s}, {0, never}}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Holdings h = holdingsOf(c.sources, std::chrono::milliseconds(300));
    EXPECT_EQ(h.ready, c.ready);
    EXPECT_EQ(h.most, c.most);
  }
}

TEST(TrackPacer, BeforeTheStartEverythingPassesAsItComes) {
  FakeClock clock;
  TrackPacer pacer(kRate, TrackPacer::Rules{}, clock);
  auto plan = pacer.next(30, 50, false);
  EXPECT_EQ(plan.silence, 0);
  EXPECT_EQ(plan.take, 50);
  EXPECT_EQ(pacer.position(), 50);
}

}  // namespace
}  // namespace vesko::platform
