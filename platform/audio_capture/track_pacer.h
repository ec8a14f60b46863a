// Keeps a recorded track in time with the clock.
//
// The audio server hands a record stream's audio over in fragments, about a
// fragment late, and sometimes not at all for a while: a source that stalls,
// a server that joins a new stream late, or this process itself stopped
// (SIGSTOP, a suspended machine) while the server kept part of what it
// recorded. At every pass its owner asks the pacer how much silence goes
// first, how much of what the sources hold is for time already filled, and
// how many frames to hand on, so that the track follows the clock:
//
// - audio that comes after a stretch without any (the start, a fill) is
//   placed where it belongs, a fragment behind the clock: silence before it,
//   or, when that time was already filled, its oldest part dropped;
// - the track never runs more than `aheadSeconds` ahead of the clock: what
//   would is dropped, oldest first;
// - when nothing comes for longer than `lateSeconds`, silence fills the track
//   up to `fillSeconds` behind the clock, except on the first pass after the
//   owner itself was held up (the server first hands over what it kept);
//   before the first audio since the start, when nothing can be late yet,
//   silence keeps the track `fragmentSeconds` short of the clock;
// - the last pass takes everything and fills up to the clock, so a track
//   lasts as long as its recording; or, given the moment the recording
//   ended, takes what the sources hold up to it.
//
// Owned by one thread, which makes every call; reads time through the Clock
// it is given (platform::clock() in the capture, a fake in tests).
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "platform/loop/loop.h"

namespace vesko::platform {

// What the sources of one track hold at a pass, for TrackPacer::next().
struct SourceHolding {
  int64_t frames = 0;        // held now
  Duration sinceDelivery{};  // since it last delivered; Duration::max() before its first
  bool live = true;          // false: on its way out, drained but never waited for
};
struct Holdings {
  int64_t ready = 0;  // what every live source holds
  int64_t most = 0;   // what the fullest source holds
};
// A live source that holds nothing and has delivered nothing for idleAfter
// (a paused stream, one that has not started yet) does not hold the others
// back.
Holdings holdingsOf(const std::vector<SourceHolding>& sources, Duration idleAfter);

class TrackPacer {
 public:
  struct Rules {
    double lateSeconds = 0.6;
    double fillSeconds = 0.3;
    double fragmentSeconds = 0.1;
    double aheadSeconds = 0.05;
    Duration passInterval = std::chrono::milliseconds(100);  // the owner's pass period
  };

  // What to do at one pass, in this order.
  struct Plan {
    int64_t silence = 0;  // frames of silence first
    // Each source drops its oldest frames beyond this many before reading.
    int64_t keep = std::numeric_limits<int64_t>::max();
    int64_t take = 0;  // frames then read from the sources, silence where one has none
  };

  TrackPacer(double sampleRate, Rules rules, Clock& clock);

  // origin: the clock's time at which the track starts; position: frames
  // the track already holds (a track that goes on after a restart).
  void start(Duration origin, int64_t position = 0);
  bool started() const { return started_; }
  // Whether audio came since the start.
  bool heard() const { return heard_; }
  Duration origin() const { return origin_; }

  // ready: frames every live source holds; most: frames the fullest one
  // holds. Before start() everything is taken as it comes.
  Plan next(int64_t ready, int64_t most, bool last);
  // The last pass of a track that ends at `end`, a moment already past
  // (the stop, whose audio the server hands over a fragment or so later):
  // what the sources hold up to it, silence where they hold nothing, and
  // nothing of what came after it.
  Plan finish(int64_t most, Duration end);

  // Frames of the track from its origin to t.
  int64_t framesAt(Duration t) const {
    return frames(std::chrono::duration<double>(t - origin_).count());
  }

  // Frames handed on so far (silence included).
  int64_t position() const { return position_; }

 private:
  int64_t frames(double seconds) const { return int64_t(seconds * rate_); }

  double rate_;
  Rules rules_;
  Clock& clock_;
  bool started_ = false;
  Duration origin_{};
  Duration lastPass_{};
  int64_t position_ = 0;
  bool starved_ = true;  // no audio since the start or the last fill
  bool heard_ = false;   // audio since the start
};

}  // namespace vesko::platform
