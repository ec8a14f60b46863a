#include "platform/audio_capture/track_pacer.h"

#include <algorithm>

namespace vesko::platform {
namespace {

// A pass this much later than its period means the owner was held up.
constexpr int kHeldUpPasses = 4;
constexpr Duration kHeldUpAtLeast = std::chrono::milliseconds(500);

}  // namespace

Holdings holdingsOf(const std::vector<SourceHolding>& sources, Duration idleAfter) {
  Holdings h;
  int64_t ready = -1;
  for (const auto& s : sources) {
    h.most = std::max(h.most, s.frames);
    if (!s.live || (s.frames == 0 && s.sinceDelivery > idleAfter))
      continue;
    ready = ready < 0 ? s.frames : std::min(ready, s.frames);
  }
  h.ready = std::max<int64_t>(ready, 0);
  return h;
}

TrackPacer::TrackPacer(double sampleRate, Rules rules, Clock& clock)
    : rate_(sampleRate), rules_(rules), clock_(clock) {}

void TrackPacer::start(Duration origin, int64_t position) {
  started_ = true;
  origin_ = origin;
  lastPass_ = origin;
  position_ = position;
  starved_ = true;
  heard_ = false;
}

TrackPacer::Plan TrackPacer::next(int64_t ready, int64_t most, bool last) {
  Plan plan;
  ready = std::max<int64_t>(0, std::min(ready, most));
  if (!started_) {
    plan.take = most;
    position_ += most;
    return plan;
  }
  const Duration now = clock_.monotonic();
  const bool heldUp =
      now - lastPass_ > std::max(rules_.passInterval * kHeldUpPasses, kHeldUpAtLeast);
  lastPass_ = now;
  const int64_t clockPos = frames(std::chrono::duration<double>(now - origin_).count());

  if (most > 0 && starved_) {
    // The newest audio is about a fragment old.
    const int64_t at = clockPos - frames(rules_.fragmentSeconds) - most;
    plan.silence = std::max<int64_t>(0, at - position_);
    starved_ = false;
    heard_ = true;
  }
  const int64_t at = position_ + plan.silence;
  // Audio for time already filled would run the track ahead: its oldest
  // part goes, so the newest ends at the clock.
  int64_t keep = most;
  if (at + most > clockPos + (last ? 0 : frames(rules_.aheadSeconds)))
    keep = std::max<int64_t>(0, clockPos - at);
  if (keep < most)
    plan.keep = keep;

  int64_t take = std::min(ready, keep);
  if (last) {
    take = std::max(std::min(most, keep), clockPos - at);
  } else if (!heard_ && !heldUp) {
    // Nothing has come since the start (a server that joins the stream
    // late): nothing is late yet, and the first audio is placed by the
    // clock whatever went before, so the track keeps up with the clock, as
    // the files of a killed capture need. It stays a fragment short, where
    // the first audio ends, which then leaves the track room for jitter.
    take = std::max(take, clockPos - frames(rules_.fragmentSeconds) - at);
  } else if (!heldUp && clockPos - (at + take) > frames(rules_.lateSeconds)) {
    const int64_t due = clockPos - frames(rules_.fillSeconds) - at;
    if (due > take) {
      if (due > std::min(most, keep))
        starved_ = true;
      take = due;
    }
  }
  plan.take = std::max<int64_t>(0, take);
  position_ = at + plan.take;
  return plan;
}

TrackPacer::Plan TrackPacer::finish(int64_t most, Duration end) {
  if (!started_)
    return next(most, most, true);
  Plan plan;
  const int64_t endPos = framesAt(end);
  if (most > 0 && starved_) {
    const int64_t clockPos = framesAt(clock_.monotonic());
    const int64_t at = clockPos - frames(rules_.fragmentSeconds) - most;
    plan.silence = std::clamp<int64_t>(at - position_, 0, std::max<int64_t>(0, endPos - position_));
  }
  const int64_t at = position_ + plan.silence;
  plan.take = std::max<int64_t>(0, endPos - at);
  position_ = at + plan.take;
  return plan;
}

}  // namespace vesko::platform
