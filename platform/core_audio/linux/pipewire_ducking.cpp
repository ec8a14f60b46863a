// Ducking on PipeWire's own protocol: every other playback stream's node is
// asked to apply its channel volumes times the level's factor in software
// (its softVolumes), and its channel volumes, which the session manager
// stores, are left as they are. New streams are ducked as they come, and a
// stream whose volume the user changes meanwhile is ducked again from its
// new volume. Stopping gives each node back its own volumes.
//
// A node keeps what it was told when this process is killed, so a guardian,
// forked before this process has any thread, waits for the end of a pipe
// from it: when the process is gone without having taken the ducking away,
// the guardian connects and does, then exits. It learns which nodes were
// ducked (their object.serial, never reused) through that pipe.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "platform/core_audio/ducking.h"
#include "platform/core_audio/linux/ducking_backends.h"
#include "platform/loop/loop.h"
#include "platform/pipewire/connection.h"
#include "platform/pipewire/stream_nodes.h"

namespace vesko::platform {
namespace {

using pipewire::Connection;

// Written by a process that took the ducking away itself.
constexpr uint64_t kReleased = 0;
constexpr int kSettleTries = 50;
constexpr auto kSettlePoll = std::chrono::milliseconds(10);

uint64_t serialOf(const pipewire::Node& n) {
  const char* v = n.prop(PW_KEY_OBJECT_SERIAL);
  return v ? std::strtoull(v, nullptr, 10) : 0;
}

bool near(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::fabs(a[i] - b[i]) > 1e-4f * std::max(1.0f, std::fabs(b[i])))
      return false;
  return true;
}

std::vector<float> scaled(const std::vector<float>& v, float factor) {
  std::vector<float> out(v);
  for (float& x : out)
    x *= factor;
  return out;
}

// Connection lock held. Gives a ducked node its own volumes back, unless
// what it applies is no longer what ducking set (its volume changed since).
void undo(Connection& c, uint32_t id, const pipewire::Node& n, float factor) VESKO_REQUIRES(c) {
  if (!n.channelVolumes.empty() && near(n.softVolumes, scaled(n.channelVolumes, factor)))
    (void)c.setSoftVolumes(id, n.channelVolumes);
}

// The guardian's whole life, in the forked child: never returns.
[[noreturn]] void guard(int from, float factor) {
  ::setsid();
  sigset_t all;
  sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE})
    ::signal(s, SIG_DFL);
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3; ++fd)
    ::dup2(null, fd);
  // Holding the host's pipes open would keep it waiting for our end.
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != from)
      ::close(fd);
  ::prctl(PR_SET_NAME, "vesko-duck-guard");
  std::set<uint64_t> serials;
  bool released = false;
  uint64_t serial;
  for (;;) {
    ssize_t n = ::read(from, &serial, sizeof serial);
    if (n == ssize_t(sizeof serial)) {
      released = serial == kReleased;
      serials.insert(serial);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    break;  // the end: the process is gone
  }
  if (released || serials.empty())
    ::_exit(0);
  if (Connection* c = Connection::shared()) {
    Connection::Lock lock(*c);
    if (c->roundTrip()) {
      for (auto& [id, n] : c->graph().nodes)
        if (serials.count(serialOf(n)))
          undo(*c, id, n, factor);
      (void)c->roundTrip();
    }
  }
  ::_exit(0);
}

class PipeWireDucking final : public OtherAudioDucking {
 public:
  DuckingStart start(int level, std::function<void()> ended) override {
    factor_ = duckingFactor(level);
    // Before anything makes a thread in this process: the child is then a
    // whole copy of it, free to connect on its own.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      return {DuckingStart::Result::kFailed, "cannot make the ducking guardian's pipe"};
    pid_t pid = ::fork();
    if (pid < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return {DuckingStart::Result::kFailed, "cannot start the ducking guardian"};
    }
    if (pid == 0) {
      ::close(fds[1]);
      guard(fds[0], factor_);
    }
    ::close(fds[0]);
    guardian_ = fds[1];
    (void)::fcntl(guardian_, F_SETFL, O_NONBLOCK);

    c_ = Connection::shared();
    if (!c_)
      return {DuckingStart::Result::kUnavailable, "no audio server"};
    Connection::Lock lock(*c_);
    if (!c_->roundTrip())
      return {DuckingStart::Result::kUnavailable, "no audio server"};
    ended_ = std::move(ended);
    state_ = State::kStarting;
    duckAll();
    // Ducking is on once every stream there is applies it, a little while
    // at most.
    for (int i = 0; i < kSettleTries && !allDucked(); ++i) {
      lock.unlock();
      clock().sleepFor(kSettlePoll);
      lock.lock();
      if (!c_->roundTrip())
        return {DuckingStart::Result::kFailed, "the audio server went away"};
    }
    subscription_ = c_->subscribe([this] {
      c_->lockHeld();
      duckAll();
    });
    c_->onFailure([this] { stopped(); });
    state_ = State::kDucking;
    return {DuckingStart::Result::kDucking, ""};
  }

  void stop() override {
    if (c_) {
      Connection::Lock lock(*c_);
      if (state_ == State::kIdle)
        return release();
      state_ = State::kIdle;
      if (c_->alive()) {
        for (auto& [id, n] : c_->graph().nodes)
          if (ducked_.count(serialOf(n)))
            undo(*c_, id, n, factor_);
        (void)c_->roundTrip();
      }
      ducked_.clear();
    }
    if (c_)
      c_->unsubscribe(subscription_);
    release();
  }

 private:
  // Connection lock held: ducks every other playback stream that does not
  // apply the ducking now.
  void duckAll() VESKO_REQUIRES(c_) {
    if (state_ == State::kIdle)
      return;
    const pid_t self = ::getpid();
    const pipewire::Graph& g = c_->graph();
    for (auto& [id, s] : pipewire::streamNodes(g)) {
      const pipewire::Node& n = g.nodes.at(id);
      if (!s.output || s.pid == self || n.channelVolumes.empty())
        continue;
      auto want = scaled(n.channelVolumes, factor_);
      if (near(n.softVolumes, want))
        continue;
      if (!c_->setSoftVolumes(id, want))
        continue;
      uint64_t serial = serialOf(n);
      if (serial != kReleased && ducked_.insert(serial).second && guardian_ >= 0)
        (void)::write(guardian_, &serial, sizeof serial);  // 8 bytes: whole or not at all
    }
  }

  bool allDucked() VESKO_REQUIRES(c_) {
    const pid_t self = ::getpid();
    const pipewire::Graph& g = c_->graph();
    for (auto& [id, s] : pipewire::streamNodes(g)) {
      const pipewire::Node& n = g.nodes.at(id);
      if (s.output && s.pid != self && !n.channelVolumes.empty() &&
          !near(n.softVolumes, scaled(n.channelVolumes, factor_)))
        return false;
    }
    return true;
  }

  // The guardian has nothing left to do.
  void release() {
    if (guardian_ < 0)
      return;
    uint64_t released = kReleased;
    (void)::write(guardian_, &released, sizeof released);
    ::close(guardian_);
    guardian_ = -1;
  }

  // On the connection's thread, lock held.
  void stopped() {
    if (state_ != State::kDucking)
      return;
    state_ = State::kEnded;
    if (ended_)
      mainLoop().post(ended_);
  }

  Connection* c_ = nullptr;
  float factor_ = 1;
  int guardian_ = -1;
  Connection::SubscriptionId subscription_ = 0;
  std::set<uint64_t> ducked_ VESKO_GUARDED_BY(c_);
  std::function<void()> ended_;
  // Streams are ducked from kStarting until stop(); kEnded: the server
  // went away under a running ducking.
  enum class State { kIdle, kStarting, kDucking, kEnded } state_ = State::kIdle;
};

}  // namespace

float duckingFactor(int level) {
  switch (level) {
    case 10:
      return 0.31622777f;  // -10 dB
    case 30:
      return 0.031622777f;  // -30 dB
    default:
      return 0.1f;  // default and mid: -20 dB
  }
}

OtherAudioDucking* createPipeWireDucking() {
  return new PipeWireDucking();
}

}  // namespace vesko::platform
