// The audio hardware layer on Linux: the core-audio objects and properties
// over the state an audio server backend fetches (audio_server.h), read
// batches and property listeners. docs/platform-linux.md gives the mapping
// of objects and properties.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "platform/applications/applications.h"
#include "platform/common/thread_safety.h"
#include "platform/common/utf8.h"
#include "platform/core_audio/core_audio.h"
#include "platform/core_audio/linux/audio_server.h"
#include "platform/loop/loop.h"
#include "platform/pulse/object_ids.h"

namespace vesko::platform {
namespace {

using State = ServerState;

// A property value as the listeners compare it.
using Value = std::optional<std::string>;

// Reads go through withState(), which picks a server state (the open batch's or a fresh one) and
// runs the getter's lambda on it; kind() then says whether the property exists and of which type
// it is. Listeners take another path: a change on the server posts refresh(), which compares
// values as text. m_ guards the batch and listenersM_ the listeners, and no method here takes
// both.
class LinuxCoreAudio final : public CoreAudio {
 public:
  bool hasProperty(AudioObjectID object, const AudioPropertyAddress& a) override {
    return withState(object, a, [&](State& st) {
             // The 1 is only a value other than kAudioOK. A failed fetch also ends as false,
             // through the status withState() returns.
             return kind(st, object, a) != Kind::kNone ? kAudioOK : 1;
           }) == kAudioOK;
  }

  AudioStatus getPropertyDataSize(AudioObjectID object,
                                  const AudioPropertyAddress& a,
                                  uint32_t* size) override {
    return withState(object, a, [&](State& st) -> AudioStatus {
      switch (kind(st, object, a)) {
        case Kind::kNone:
          return missing(st, object);
        case Kind::kList:
          *size = uint32_t(4 * objectList(st, a).size());
          return kAudioOK;
        case Kind::kString:
          *size = uint32_t(stringValue(st, object).size());
          return kAudioOK;
        default:
          *size = 4;
          return kAudioOK;
      }
    });
  }

  AudioStatus getUInt32(AudioObjectID object,
                        const AudioPropertyAddress& a,
                        uint32_t* value) override {
    return withState(object, a, [&](State& st) -> AudioStatus {
      Kind k = kind(st, object, a);
      if (k == Kind::kNone)
        return missing(st, object);
      if (k != Kind::kUInt32)
        return kAudioBadPropertySizeError;
      *value = uint32Value(st, object, a);
      return kAudioOK;
    });
  }

  AudioStatus getFloat32(AudioObjectID object,
                         const AudioPropertyAddress& a,
                         float* value) override {
    return withState(object, a, [&](State& st) -> AudioStatus {
      // kind() gives kFloat32 only for a device that has a volume, so both dereferences below are
      // valid.
      Kind k = kind(st, object, a);
      if (k == Kind::kNone)
        return missing(st, object);
      if (k != Kind::kFloat32)
        return kAudioBadPropertySizeError;
      *value = *st.device(object)->volume;
      return kAudioOK;
    });
  }

  AudioStatus getString(AudioObjectID object,
                        const AudioPropertyAddress& a,
                        std::optional<std::string>* value) override {
    return withState(object, a, [&](State& st) -> AudioStatus {
      Kind k = kind(st, object, a);
      if (k == Kind::kNone)
        return missing(st, object);
      if (k != Kind::kString)
        return kAudioBadPropertySizeError;
      *value = stringValue(st, object);
      return kAudioOK;
    });
  }

  AudioStatus getObjectList(AudioObjectID object,
                            const AudioPropertyAddress& a,
                            std::vector<AudioObjectID>* value) override {
    return withState(object, a, [&](State& st) -> AudioStatus {
      Kind k = kind(st, object, a);
      if (k == Kind::kNone)
        return missing(st, object);
      if (k != Kind::kList)
        return kAudioBadPropertySizeError;
      *value = objectList(st, a);
      return kAudioOK;
    });
  }

  AudioStatus setFloat32(AudioObjectID object,
                         const AudioPropertyAddress& a,
                         float value) override {
    // No state is fetched for a write: the id alone is tested. A sink with another property or
    // scope gets the unsupported status, any other object the unknown-property one.
    if (a.selector != kAudioDevicePropertyVirtualMainVolume || a.scope != AudioScope::kOutput)
      return pulse_ids::sinkIndex(object) ? kAudioUnsupportedOperationError
                                          : kAudioUnknownPropertyError;
    if (!pulse_ids::sinkIndex(object))
      return kAudioBadObjectError;
    // NaN fails every comparison, so the negated test rejects it along with negative values. There
    // is no upper bound here: 1.5 is passed on.
    if (!(value >= 0.0f))
      return kAudioUnsupportedOperationError;  // NaN too
    return server().setVolume(object, value);
  }

  void beginReadBatch() override {
    MutexLock hold(m_);
    // Only the outermost begin drops the old state. A nested one takes the depth from 1 to 2 and
    // keeps batch_, so its reads see the same state. Nothing is fetched until the first read.
    if (batchDepth_++ == 0)
      batch_.reset();
  }

  void endReadBatch() override {
    MutexLock hold(m_);
    // The inner end takes the depth from 2 to 1 and keeps the state, the outer one from 1 to 0 and
    // drops it. An end without a begin changes nothing.
    if (batchDepth_ > 0 && --batchDepth_ == 0)
      batch_.reset();
  }

  AudioStatus addPropertyListener(AudioObjectID object,
                                  const AudioPropertyAddress& a,
                                  SerialQueue* queue,
                                  Listener listener,
                                  ListenerID* id) override {
    MutexLock hold(listenersM_);
    if (!watching_) {
      // The queue has to exist before watch() is called, because the callback posts to it and may
      // run on another thread at once.
      refresher_ = createSerialQueue("vesko.audio-listeners");
      if (!server().watch([this](bool back) {
            if (back)
              reconnected_ = true;
            scheduleRefresh();
          })) {
        // watching_ stays false, so a later call makes a new queue and asks again.
        refresher_.reset();
        return kAudioNotRunningError;
      }
      watching_ = true;
    }
    // The fetch may wait for the server, so it runs without the lock; refresh() and
    // removePropertyListener() are not held up meanwhile.
    hold.unlock();
    // A watcher hears of the server whenever it comes, also one that is
    // away now: the system object is always there to watch.
    State st;
    // Asks the server directly and not through fetch(), because addSelf() must also run on the
    // empty state that stands for an absent server. There a default device reads as "0", so the
    // first real default counts as a change.
    if (!server().fetch(st, true)) {
      if (object != kAudioObjectSystemObject)
        return kAudioNotRunningError;
      st = State();
    }
    addSelf(st);
    if (kind(st, object, a) == Kind::kNone)
      return missing(st, object);
    // refresh() compares against this value, which is why the listener does not run for what was
    // there when it was added.
    Value initial = valueOf(st, object, a);
    hold.lock();
    ListenerID lid = nextListener_++;
    listeners_[lid] =
        Watch{object, a, queue, std::make_shared<Live>(std::move(listener)), std::move(initial)};
    *id = lid;
    return kAudioOK;
  }

  AudioStatus removePropertyListener(ListenerID id) override {
    MutexLock hold(listenersM_);
    auto it = listeners_.find(id);
    if (it == listeners_.end())
      return kAudioBadObjectError;
    // A call may already be posted with its own share of the Live object. Erasing the entry stops
    // later comparisons; clearing the flag makes the posted call do nothing.
    it->second.live->active = false;
    listeners_.erase(it);
    return kAudioOK;
  }

 private:
  enum class Kind { kNone, kUInt32, kFloat32, kString, kList };

  // Shared by the listeners_ entry and the calls posted for it, so a posted call can still read
  // the flag after the entry is gone.
  struct Live {
    explicit Live(Listener l) : listener(std::move(l)) {}
    std::atomic<bool> active{true};
    Listener listener;
  };
  struct Watch {
    AudioObjectID object;
    AudioPropertyAddress address;
    // Not owned. refresh() posts to it after releasing the lock, so the queue must outlive the
    // registration and any refresh under way.
    SerialQueue* queue;
    std::shared_ptr<Live> live;
    // The value at registration or at the last report, never nullopt. It is kept while the object
    // is gone, so a device that returns with the same value causes no call.
    Value last;
  };

  static AudioServer& server() {
    // PipeWire's own protocol where a PipeWire server answers: it shows every
    // stream and client without a compatibility server in between.
    static AudioServer* s = [] {
      auto native = createPipeWireAudioServer();
      // The choice holds for the life of the process. release() leaves the backend without an
      // owner, so no destructor runs at exit while other threads may still use it.
      return native ? native.release() : createPulseAudioServer().release();
    }();
    return *s;
  }

  // This process is a client of the server too, as every user of the audio
  // layer is one of its process objects.
  static void addSelf(State& st) {
    pid_t self = ::getpid();
    // Creates the entry when the server did not list this process; an existing entry keeps its
    // running flags and stream id.
    st.processes[pulse_ids::process(self)].pid = self;
  }

  static bool fetch(State& st, bool full) {
    if (!server().fetch(st, full))
      return false;
    addSelf(st);
    return true;
  }

  // Whether answering about object needs every device of the server.
  static bool needsFull(const State& st, AudioObjectID object, const AudioPropertyAddress& a) {
    if (st.full)
      return false;
    // The defaults and the process list are answered from a fetch without full; only the device
    // list needs more.
    if (object == kAudioObjectSystemObject)
      return a.selector == kAudioHardwarePropertyDevices;
    // A device id that is not in the state may belong to a device other than the defaults, and
    // only a full fetch can tell that from one that is gone.
    if (pulse_ids::sinkIndex(object) || pulse_ids::sourceIndex(object))
      return !st.device(object);
    return false;
  }

  // Runs f on a state that can answer about object, and returns f's status, or
  // kAudioNotRunningError when a fetch fails. In a batch m_ stays held through the fetch and f, so
  // other reads wait; outside one the state is local and the lock is released first. f must not
  // call the public reads: m_ is not recursive.
  template <class F>
  AudioStatus withState(AudioObjectID object, const AudioPropertyAddress& a, F&& f) {
    MutexLock hold(m_);
    if (batchDepth_ > 0) {
      if (!batch_ || needsFull(*batch_, object, a)) {
        // A batch state that is already there but lacks the device is replaced by a full fetch at
        // once. The first read of a batch tries the smaller fetch before that.
        bool upgrade = batch_ != nullptr;
        auto st = std::make_shared<State>();
        if (!fetch(*st, upgrade))
          return kAudioNotRunningError;
        if (!upgrade && needsFull(*st, object, a)) {
          st = std::make_shared<State>();
          if (!fetch(*st, true))
            return kAudioNotRunningError;
        }
        // Stored only after the fetches have succeeded, so a failure leaves the earlier state in
        // place and the next read can try again.
        batch_ = st;
      }
      return f(*batch_);
    }
    hold.unlock();
    State st;
    if (!fetch(st, false))
      return kAudioNotRunningError;
    if (needsFull(st, object, a)) {
      // Cleared so that nothing from the first fetch remains in the full state.
      st = State();
      if (!fetch(st, true))
        return kAudioNotRunningError;
    }
    return f(st);
  }

  // Decides which properties an object has and their type. The getters and valueOf() rely on its
  // answer before they touch a value, so a new property has to be added here as well as where its
  // value is read.
  static Kind kind(State& st, AudioObjectID object, const AudioPropertyAddress& a) {
    if (object == kAudioObjectSystemObject) {
      if (a.scope != AudioScope::kGlobal)
        return Kind::kNone;
      switch (a.selector) {
        case kAudioHardwarePropertyDefaultOutputDevice:
        case kAudioHardwarePropertyDefaultInputDevice:
          return Kind::kUInt32;
        case kAudioHardwarePropertyProcessObjectList:
        case kAudioHardwarePropertyDevices:
          return Kind::kList;
      }
      return Kind::kNone;
    }
    if (const ServerDevice* d = st.device(object)) {
      // The UID is tested before the scope check because it is global, while the other device
      // properties exist only in the device's own direction: an output has no running flag in
      // kInput or kGlobal.
      if (a.selector == kAudioDevicePropertyDeviceUID)
        return a.scope == AudioScope::kGlobal ? Kind::kString : Kind::kNone;
      if (a.scope != (d->output ? AudioScope::kOutput : AudioScope::kInput))
        return Kind::kNone;
      if (a.selector == kAudioDevicePropertyDeviceIsRunningSomewhere)
        return Kind::kUInt32;
      // A device without a known volume has no volume property at all, rather than one that reads
      // 0.
      if (a.selector == kAudioDevicePropertyVirtualMainVolume && d->volume)
        return Kind::kFloat32;
      return Kind::kNone;
    }
    if (ServerProcess* p = st.process(object)) {
      if (a.scope != AudioScope::kGlobal)
        return Kind::kNone;
      switch (a.selector) {
        case kAudioProcessPropertyPID:
          // A sandboxed process whose host pid nobody can tell has none.
          return p->pid > 0 ? Kind::kUInt32 : Kind::kNone;
        case kAudioProcessPropertyIsRunningOutput:
        case kAudioProcessPropertyIsRunningInput:
          return Kind::kUInt32;
        case kAudioProcessPropertyBundleID:
          return Kind::kString;
      }
    }
    return Kind::kNone;
  }

  // Splits Kind::kNone into its two causes. A device outside the defaults is not mistaken for a
  // vanished one, because withState() has fetched every device before this is asked.
  static AudioStatus missing(State& st, AudioObjectID object) {
    bool exists = object == kAudioObjectSystemObject || st.device(object) || st.process(object);
    return exists ? kAudioUnknownPropertyError : kAudioBadObjectError;
  }

  // Call only after kind() gave kUInt32 for the same arguments: the last branch of each choice
  // takes whatever is left, and p is used without a null check.
  static uint32_t uint32Value(State& st, AudioObjectID object, const AudioPropertyAddress& a) {
    if (object == kAudioObjectSystemObject)
      return a.selector == kAudioHardwarePropertyDefaultOutputDevice ? st.defaultOutput
                                                                     : st.defaultInput;
    if (const ServerDevice* d = st.device(object))
      return d->running ? 1 : 0;
    ServerProcess* p = st.process(object);
    switch (a.selector) {
      case kAudioProcessPropertyPID:
        return uint32_t(p->pid);
      case kAudioProcessPropertyIsRunningOutput:
        return p->runningOutput ? 1 : 0;
      default:
        return p->runningInput ? 1 : 0;
    }
  }

  static std::string bundleID(State& st, AudioObjectID object) {
    ServerProcess* p = st.process(object);
    if (!p)
      return "";
    // Kept in the state, so a batch looks up each process once. The id its stream gave is used
    // when the pid is unknown or the lookup finds nothing.
    if (!p->bundleID) {
      std::string id = p->pid > 0 ? applications().identifierOfProcess(p->pid) : "";
      p->bundleID = utf8::makeValid(id.empty() ? p->streamAppId : id);
    }
    return *p->bundleID;
  }

  static std::vector<AudioObjectID> objectList(State& st, const AudioPropertyAddress& a) {
    std::vector<AudioObjectID> ids;
    if (a.selector == kAudioHardwarePropertyDevices) {
      for (auto& d : st.devices)
        ids.push_back(d.id);
      return ids;
    }
    // The map yields ids in ascending order, so the same set of processes always gives the same
    // text in valueOf().
    for (auto& [id, p] : st.processes)
      ids.push_back(id);
    return ids;
  }

  static std::string stringValue(State& st, AudioObjectID object) {
    if (const ServerDevice* d = st.device(object))
      return utf8::makeValid(d->uid);
    return bundleID(st, object);
  }

  // Turns a value into text so that one comparison serves all types. Processes 7 and 9 give
  // "7,9,"; an empty list gives "", which differs from the nullopt of a missing property.
  static Value valueOf(State& st, AudioObjectID object, const AudioPropertyAddress& a) {
    switch (kind(st, object, a)) {
      case Kind::kNone:
        return std::nullopt;
      case Kind::kUInt32:
        return std::to_string(uint32Value(st, object, a));
      case Kind::kFloat32: {
        char text[32];
        // Nine significant digits tell any two float values apart, so even the smallest volume
        // step shows as a change.
        std::snprintf(text, sizeof text, "%.9g", double(*st.device(object)->volume));
        return std::string(text);
      }
      case Kind::kString:
        return stringValue(st, object);
      case Kind::kList: {
        std::string ids;
        for (AudioObjectID id : objectList(st, a))
          ids += std::to_string(id) + ",";
        return ids;
      }
    }
    return std::nullopt;
  }

  // Any thread: one refresh covers every change until it runs.
  void scheduleRefresh() {
    // exchange() returns the old flag: the first change finds false and posts, and those after it
    // find true and leave.
    if (refreshPending_.exchange(true))
      return;
    refresher_->post([this] { refresh(); });
  }

  void refresh() {
    // Cleared before the fetch, so that a change arriving during it posts another refresh. Cleared
    // afterwards, that change could go unnoticed.
    refreshPending_ = false;
    State st;
    // Leaves reconnected_ and the stored values alone, so the next fetch that works still reports
    // what changed.
    if (!fetch(st, true))
      return;
    // A new server: whoever watches the system object hears of it even when
    // its defaults look the same, and re-reads the rest.
    bool back = reconnected_.exchange(false);
    // Calls are gathered under the lock and posted after it, so no foreign queue runs code while
    // listenersM_ is held.
    std::vector<std::pair<SerialQueue*, std::shared_ptr<Live>>> due;
    {
      MutexLock hold(listenersM_);
      for (auto& [id, w] : listeners_) {
        Value now = valueOf(st, w.object, w.address);
        // A vanished object sends nothing; its listener waits for it.
        if (!now || (now == w.last && !(back && w.object == kAudioObjectSystemObject)))
          continue;
        // Only the values found by two refreshes are compared: a volume going from 0.5 to 0.75 and
        // back in between causes no call.
        w.last = now;
        due.push_back({w.queue, w.live});
      }
    }
    for (auto& [queue, live] : due) {
      auto fire = [live = live] {
        if (live->active)
          live->listener();
      };
      if (queue)
        queue->post(fire);
      else
        mainLoop().post(fire);
    }
  }

  Mutex m_;
  // One count for the whole process, not one per thread: a read on any thread uses the batch that
  // another has open.
  int batchDepth_ VESKO_GUARDED_BY(m_) = 0;
  std::shared_ptr<State> batch_ VESKO_GUARDED_BY(m_);

  Mutex listenersM_;
  bool watching_ VESKO_GUARDED_BY(listenersM_) = false;
  // Made once, under listenersM_, before the server can call back.
  std::unique_ptr<SerialQueue> refresher_;
  std::atomic<bool> refreshPending_{false};
  // Set when the server comes back and taken by the next refresh whose fetch succeeds.
  std::atomic<bool> reconnected_{false};
  std::map<ListenerID, Watch> listeners_ VESKO_GUARDED_BY(listenersM_);
  ListenerID nextListener_ VESKO_GUARDED_BY(listenersM_) = 1;
};

}  // namespace

CoreAudio& coreAudio() {
  // Never deleted, so the pointer that the watch callback holds stays valid until the process
  // ends.
  static LinuxCoreAudio* ca = new LinuxCoreAudio();
  return *ca;
}

}  // namespace vesko::platform
