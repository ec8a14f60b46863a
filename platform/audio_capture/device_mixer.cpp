#include "platform/audio_capture/device_mixer.h"

#include <algorithm>

namespace vesko::platform {
namespace {

constexpr uint32_t kMaxCycleFrames = 4800;

}  // namespace

std::shared_ptr<DeviceMixer> DeviceMixer::create(const AudioFormat& format,
                                                 uint32_t ringChannels,
                                                 const Rules& rules,
                                                 Clock& clock) {
  return std::make_shared<DeviceMixer>(format, ringChannels, rules, clock);
}

DeviceMixer::DeviceMixer(const AudioFormat& format,
                         uint32_t ringChannels,
                         const Rules& rules,
                         Clock& clock)
    : format_(format), ringChannels_(ringChannels), rules_(rules), clock_(clock) {}

void DeviceMixer::addRing(std::shared_ptr<FloatRing> ring) {
  MutexLock hold(lock_);
  rings_.push_back(std::move(ring));
}

void DeviceMixer::retireRing(const std::shared_ptr<FloatRing>& ring) {
  MutexLock hold(lock_);
  auto it = std::find(rings_.begin(), rings_.end(), ring);
  if (it == rings_.end())
    return;
  rings_.erase(it);
  retiring_.push_back(ring);
}

std::shared_ptr<DeviceMixer::Proc> DeviceMixer::makeProc(SerialQueue& queue, IOBlock block) {
  return std::make_shared<Proc>(queue, std::move(block));
}

void DeviceMixer::start(const std::shared_ptr<Proc>& proc) {
  proc->queue_.postAndWait([this, &proc] {
    proc->running_ = true;
    proc->end_.reset();
    proc->pacer_.emplace(format_.sampleRate, rules_.pacer, clock_);
    proc->pacer_->start(clock_.monotonic());
  });
  {
    MutexLock hold(lock_);
    wake_ = proc.get();
  }
  std::weak_ptr<DeviceMixer> weak = weak_from_this();
  proc->idleTimer_ =
      proc->queue_.addRepeatingTimer(rules_.joiningPass, rules_.joiningPass, [weak, proc] {
        if (auto mixer = weak.lock())
          mixer->pass(*proc, false);
      });
}

void DeviceMixer::stop(const std::shared_ptr<Proc>& proc) {
  {
    MutexLock hold(lock_);
    if (wake_ == proc.get())
      wake_ = nullptr;
  }
  if (auto idle = proc->idleTimer_.exchange(0))
    proc->queue_.cancelTimer(idle);
  // What the server recorded until now reaches the rings a fragment or so
  // later: it is waited for, rather than filled with silence. Passes
  // already posted run first; then the track takes what the rings hold up
  // to the stop, and the proc stops.
  const Duration end = clock_.monotonic();
  const bool endsAtStop = rules_.stopWait > Duration::zero();
  if (endsAtStop)
    for (const Duration until = end + rules_.stopWait; clock_.monotonic() < until;
         clock_.sleepFor(rules_.stopPoll)) {
      bool covered = true;
      proc->queue_.postAndWait([&] {
        if (proc->running_)
          covered = coveredUntil(*proc, end);
      });
      if (covered)
        break;
    }
  proc->queue_.postAndWait([&] {
    if (!proc->running_)
      return;
    if (endsAtStop)
      proc->end_ = end;
    pass(*proc, true);
    proc->running_ = false;
  });
}

bool DeviceMixer::coveredUntil(Proc& proc, Duration end) {
  const int64_t due = proc.pacer_->framesAt(end) - proc.pacer_->position();
  MutexLock hold(lock_);
  for (auto& r : rings_)
    if (r->sinceLastWrite() <= rules_.idleSource && int64_t(r->availableFrames()) < due)
      return false;
  return true;
}

// The streams of one sink hand their audio over one after the other; the
// one that gives every live source audio to mix wakes the queue, once.
void DeviceMixer::audioArrived() {
  if (passPending_.exchange(true))
    return;
  MutexLock hold(lock_);
  bool enough = true;
  if (rules_.minPassSeconds > 0) {
    arrived_.clear();
    for (auto& r : rings_)
      arrived_.push_back({int64_t(r->availableFrames()), r->sinceLastWrite(), true});
    enough = double(holdingsOf(arrived_, rules_.idleSource).ready) >=
             format_.sampleRate * rules_.minPassSeconds;
  }
  if (!wake_ || !enough) {
    passPending_ = false;
    return;
  }
  // Two plain pointers: the task fits the function's own storage, so
  // arriving audio allocates nothing here.
  Proc* proc = wake_;
  proc->queue_.post([this, proc] { pass(*proc, false); });
}

// Mixes what the rings hold into IO cycles, kept in time with the clock by
// the pacer: a source that is late by more than the grace time gets silence
// in its place, so the track keeps time when nothing plays, and audio for
// time already filled is dropped.
void DeviceMixer::pass(Proc& proc, bool final) {
  if (!proc.running_)
    return;
  if (!final)
    passPending_ = false;  // audio from now on asks for another pass
  auto& rings = proc.rings_;
  auto& retiring = proc.retiring_;
  {
    MutexLock hold(lock_);
    rings.assign(rings_.begin(), rings_.end());
    retiring.assign(retiring_.begin(), retiring_.end());
  }
  proc.holdings_.clear();
  for (auto* list : {&rings, &retiring})
    for (auto& r : *list)
      proc.holdings_.push_back(
          {int64_t(r->availableFrames()), r->sinceLastWrite(), list == &rings});
  const Holdings held = holdingsOf(proc.holdings_, rules_.idleSource);
  TrackPacer& pacer = *proc.pacer_;
  const auto plan = !final      ? pacer.next(held.ready, held.most, false)
                    : proc.end_ ? pacer.finish(held.most, *proc.end_)
                                : pacer.next(held.ready, held.most, true);
  // While audio comes the idle pass never runs: one wake-up fewer per
  // interval.
  if (auto idle = proc.idleTimer_.load(); idle && !final) {
    const bool joining =
        !pacer.heard() && clock_.monotonic() - pacer.origin() < rules_.joiningAtMost;
    proc.queue_.postponeTimer(idle, joining ? rules_.joiningPass : rules_.idlePass);
  }
  const AudioFormat mono{format_.sampleRate, 1};
  const uint32_t ch = ringChannels_;
  const float scale = 1.0f / float(ch);
  auto emit = [&](int64_t n, bool silent) {
    while (n > 0) {
      const uint32_t frames = uint32_t(std::min<int64_t>(n, kMaxCycleFrames));
      proc.mix_.assign(frames, 0.0f);
      if (!silent)
        for (auto* list : {&rings, &retiring})
          for (auto& r : *list) {
            if (ch == 1) {
              r->read(proc.mix_.data(), frames, true);
              continue;
            }
            proc.frames_.resize(size_t(frames) * ch);
            const size_t got = r->read(proc.frames_.data(), frames);
            for (size_t i = 0; i < got; ++i) {
              const float* f = proc.frames_.data() + i * ch;
              float sum = 0;
              for (uint32_t c = 0; c < ch; ++c)
                sum += f[c];
              proc.mix_[i] += sum * scale;
            }
          }
      proc.block_(AudioBufferView{mono, proc.mix_.data(), frames}, format_.channels);
      n -= frames;
    }
  };
  emit(plan.silence, true);
  for (auto* list : {&rings, &retiring})
    for (auto& r : *list)
      if (int64_t a = int64_t(r->availableFrames()); a > plan.keep)
        r->discard(size_t(a - plan.keep));
  emit(plan.take, false);
  rings.clear();
  retiring.clear();
  MutexLock hold(lock_);
  std::erase_if(retiring_, [](auto& r) { return r->availableFrames() == 0; });
}

}  // namespace vesko::platform
