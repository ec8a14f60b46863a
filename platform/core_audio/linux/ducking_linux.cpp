// Ducking on the audio server's role-ducking module. One instance of the
// module (it loads only once) carries a group per level: while a playback
// stream with that group's media.role is uncorked, every other stream is
// attenuated by the group's volume. The helper holds such a stream on its
// own connection, so the ducking ends with the connection: on exit, on
// SIGKILL, or when the server drops the client. The last helper to stop
// unloads the module, so that others can load it with their own settings;
// one left behind by a killed helper (ours by its arguments, with no
// trigger stream) is unloaded by the next start.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core_audio/ducking.h"
#include "platform/core_audio/linux/ducking_backends.h"
#include "platform/loop/loop.h"
#include "platform/pulse/connection.h"

namespace vesko::platform {
namespace {

using pulse::Connection;

constexpr const char* kModule = "module-role-ducking";
// Groups in level order: default, min, mid, max.
constexpr const char* kModuleArgs =
    "trigger_roles=com.kestrovane.vesko.duck-default/com.kestrovane.vesko.duck-min/"
    "com.kestrovane.vesko.duck-mid/com.kestrovane.vesko.duck-max "
    "ducking_roles=any_role/any_role/any_role/any_role global=true "
    "volume=-20dB/-10dB/-20dB/-30dB";

const char* roleFor(int level) {
  switch (level) {
    case 10:
      return "com.kestrovane.vesko.duck-min";
    case 20:
      return "com.kestrovane.vesko.duck-mid";
    case 30:
      return "com.kestrovane.vesko.duck-max";
    default:
      return "com.kestrovane.vesko.duck-default";
  }
}

constexpr std::string_view kRolePrefix = "com.kestrovane.vesko.duck-";

// What the server holds of ours, in one round trip.
struct ServerDucking {
  std::vector<uint32_t> ours;      // module indexes
  bool other = false;              // the module, loaded with other settings
  std::vector<uint32_t> triggers;  // playback streams of our roles
};

bool fetchDucking(Connection& c, ServerDucking& found) VESKO_REQUIRES(c) {
  const pulse::Api& a = c.api();
  return c.waitAll({
      a.pa_context_get_module_info_list(
          c.context(),
          [](pa_context*, const pa_module_info* i, int eol, void* u) {
            if (eol || !i || !i->name || std::strcmp(i->name, kModule) != 0)
              return;
            auto* f = static_cast<ServerDucking*>(u);
            if (i->argument && std::strcmp(i->argument, kModuleArgs) == 0)
              f->ours.push_back(i->index);
            else
              f->other = true;
          },
          &found),
      a.pa_context_get_sink_input_info_list(
          c.context(),
          [](pa_context*, const pa_sink_input_info* i, int eol, void* u) {
            if (eol || !i)
              return;
            const char* role = pulse::api()->pa_proplist_gets(i->proplist, PA_PROP_MEDIA_ROLE);
            if (role && std::string_view(role).substr(0, kRolePrefix.size()) == kRolePrefix)
              static_cast<ServerDucking*>(u)->triggers.push_back(i->index);
          },
          &found),
  });
}

void unload(Connection& c, const std::vector<uint32_t>& modules) VESKO_REQUIRES(c) {
  const pulse::Api& a = c.api();
  for (uint32_t index : modules)
    (void)c.wait(a.pa_context_unload_module(c.context(), index, nullptr, nullptr));
}

class LinuxDucking final : public OtherAudioDucking {
 public:
  DuckingStart start(int level, std::function<void()> ended) override {
    Connection* c = Connection::shared();
    if (!c)
      return {DuckingStart::Result::kUnavailable, "no audio server"};
    const pulse::Api& a = c->api();
    Connection::Lock lock(*c);
    if (!c->alive())
      return {DuckingStart::Result::kUnavailable, "no audio server"};

    ServerDucking found;
    if (!fetchDucking(*c, found))
      return {DuckingStart::Result::kUnavailable, c->lastError()};
    if (!found.ours.empty() && found.triggers.empty()) {
      // Left by a helper that was killed: nobody ducks with it.
      unload(*c, found.ours);
      found.ours.clear();
    }
    if (found.ours.empty()) {
      if (found.other)
        return {DuckingStart::Result::kUnavailable,
                std::string(kModule) + " is already loaded with other settings"};
      struct Loaded {
        bool done = false;
        uint32_t index = PA_INVALID_INDEX;
      } loaded;
      bool ok = c->wait(a.pa_context_load_module(
          c->context(), kModule, kModuleArgs,
          [](pa_context*, uint32_t idx, void* u) {
            auto* l = static_cast<Loaded*>(u);
            l->done = true;
            l->index = idx;
          },
          &loaded));
      if (!ok || loaded.index == PA_INVALID_INDEX)
        return {
            DuckingStart::Result::kUnavailable,
            "the audio server cannot load " + std::string(kModule) + " (" + c->lastError() + ")"};
    }

    pa_sample_spec spec{PA_SAMPLE_S16LE, 8000, 1};
    pa_proplist* props = a.pa_proplist_new();
    a.pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, roleFor(level));
    a.pa_proplist_sets(props, PA_PROP_MEDIA_NAME, "Vesko ducking");
    state_ = State::kStarting;
    stream_ = a.pa_stream_new_with_proplist(c->context(), "Vesko ducking", &spec, nullptr, props);
    a.pa_proplist_free(props);
    if (!stream_)
      return {DuckingStart::Result::kFailed, c->lastError()};
    ended_ = std::move(ended);
    a.pa_stream_set_state_callback(stream_, &LinuxDucking::onStreamState, this);
    // Uncorked, unmuted whatever was saved for the role, and never written:
    // the trigger needs a live stream, not sound.
    if (a.pa_stream_connect_playback(stream_, nullptr, nullptr, PA_STREAM_START_UNMUTED, nullptr,
                                     nullptr) != 0)
      return {DuckingStart::Result::kFailed, c->lastError()};
    bool ready = c->waitUntil([&] {
      auto s = a.pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!ready || a.pa_stream_get_state(stream_) != PA_STREAM_READY)
      return {DuckingStart::Result::kFailed, c->lastError()};
    state_ = State::kDucking;
    c->onFailure([this] { stopped(); });
    return {DuckingStart::Result::kDucking, ""};
  }

  void stop() override {
    Connection* c = Connection::shared();
    if (!c)
      return;
    Connection::Lock lock(*c);
    if (state_ == State::kIdle)
      return;
    state_ = State::kIdle;
    const pulse::Api& a = c->api();
    uint32_t own = PA_INVALID_INDEX;
    if (stream_) {
      own = a.pa_stream_get_index(stream_);
      a.pa_stream_set_state_callback(stream_, nullptr, nullptr);
      a.pa_stream_disconnect(stream_);
      a.pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    ServerDucking found;
    if (!c->alive() || !fetchDucking(*c, found))
      return;  // a server that has gone took the module with it
    found.triggers.erase(std::remove(found.triggers.begin(), found.triggers.end(), own),
                         found.triggers.end());
    if (found.triggers.empty())
      unload(*c, found.ours);
  }

 private:
  static void onStreamState(pa_stream* s, void* self) {
    auto* d = static_cast<LinuxDucking*>(self);
    Connection* c = Connection::shared();
    c->lockHeld();
    c->signal();
    if (!PA_STREAM_IS_GOOD(pulse::api()->pa_stream_get_state(s)))
      d->stopped();
  }

  // On the connection's thread.
  void stopped() {
    if (state_ != State::kDucking)
      return;
    state_ = State::kEnded;
    if (ended_)
      mainLoop().post(ended_);
  }

  // Under the connection's lock.
  pa_stream* stream_ = nullptr;
  std::function<void()> ended_;
  // kStarting until the trigger stream runs; kEnded once the server ended
  // it, until stop().
  enum class State { kIdle, kStarting, kDucking, kEnded } state_ = State::kIdle;
};

}  // namespace

OtherAudioDucking* createPulseDucking() {
  return new LinuxDucking();
}

}  // namespace vesko::platform
