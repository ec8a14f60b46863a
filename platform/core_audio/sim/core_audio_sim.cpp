// The simulated audio hardware: devices and process objects from the
// scenario's "core_audio" section, changed by timeline events that notify
// the listeners watching them.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "platform/common/thread_safety.h"
#include "platform/common/utf8.h"
#include "platform/core_audio/core_audio.h"
#include "platform/loop/loop.h"
#include "platform/sim/runtime.h"

namespace vesko::platform {
namespace {

using nlohmann::json;

// Unpacks the code highest byte first, so 0x61626364 becomes "abcd". failing() compares this text
// with the "failReads" entries, and describe() puts it in the journal.
std::string selectorName(uint32_t s) {
  std::string n(4, ' ');
  for (int i = 0; i < 4; i++)
    n[i] = char((s >> (24 - 8 * i)) & 0xff);
  return n;
}

// A scope other than input and output comes out as "global".
std::string scopeName(AudioScope s) {
  switch (s) {
    case AudioScope::kInput:
      return "input";
    case AudioScope::kOutput:
      return "output";
    default:
      return "global";
  }
}

// Serves properties straight out of the scenario's JSON, with no copy of its own. A getter goes
// through read(), which finds the object and takes the value from lookup(); the getter then checks
// the JSON type before it converts. Timeline events and setFloat32() edit the same JSON under m_,
// release it, and then call notify(), which posts the matching listeners to their queues.
class SimCoreAudio final : public CoreAudio {
 public:
  // The event handlers capture this and are not unregistered here, so the object has to outlive
  // them; coreAudio() keeps it for the whole process.
  SimCoreAudio() {
    auto& rt = sim::Runtime::get();
    w_ = &rt.world("core_audio");
    rt.onEvent("audio-default-device", [this](const json& e) {
      // A missing direction, or one other than "input", means output. A missing "device" stores 0.
      bool input = e.value("direction", "output") == "input";
      std::string key = input ? "defaultInputDevice" : "defaultOutputDevice";
      uint32_t sel = input ? kAudioHardwarePropertyDefaultInputDevice
                           : kAudioHardwarePropertyDefaultOutputDevice;
      {
        RecursiveMutexLock hold(m_);
        (*w_)[key] = e.value("device", 0u);
      }
      notify(kAudioObjectSystemObject, sel, AudioScope::kGlobal);
    });
    rt.onEvent("audio-device", [this](const json& e) {
      uint32_t id = e.value("id", 0u);
      // Collected under the lock and sent after it, so a listener that reads back finds the whole
      // event applied. An event with "runningOutput" and "volume" stores both and then sends two
      // notifications.
      std::vector<std::pair<uint32_t, AudioScope>> changed;
      {
        RecursiveMutexLock hold(m_);
        // An id not seen before becomes a new device here, holding just its id until the loop
        // below copies the event's keys.
        json& d = findOrAdd("devices", id);
        for (auto& [k, v] : e.items()) {
          if (k == "type" || k == "atMs" || k == "id")
            continue;
          // Copied whatever the key is, so an event can also set "failReads" or "volumeSettleMs",
          // which failing() and setFloat32() read.
          d[k] = v;
          // The presence of the key decides, not a comparison with the old value: an event that
          // repeats the same value still notifies.
          if (k == "runningOutput")
            changed.push_back({kAudioDevicePropertyDeviceIsRunningSomewhere, AudioScope::kOutput});
          if (k == "runningInput")
            changed.push_back({kAudioDevicePropertyDeviceIsRunningSomewhere, AudioScope::kInput});
          if (k == "volume")
            changed.push_back({kAudioDevicePropertyVirtualMainVolume, AudioScope::kOutput});
        }
      }
      for (auto& [sel, scope] : changed)
        notify(id, sel, scope);
    });
    rt.onEvent("audio-process", [this](const json& e) {
      uint32_t id = e.value("id", 0u);
      bool removed = e.value("gone", false);
      std::vector<uint32_t> changed;
      {
        RecursiveMutexLock hold(m_);
        auto& list = (*w_)["processes"];
        // A missing section comes back from operator[] as null. As an array it can be indexed and
        // erased from below, and the object list then reads as empty.
        if (!list.is_array())
          list = json::array();
        if (removed) {
          // Erasing moves the next entry into slot i, so the index steps back to look at that slot
          // again. At i == 0 it wraps to the largest size_t, and the loop's i++ brings it back to
          // 0.
          for (size_t i = 0; i < list.size(); i++)
            if (list[i].value("id", 0u) == id)
              list.erase(i--);
        } else {
          // The reference points into the array and holds only until entries are added or removed,
          // so its whole use stays inside the lock.
          json& p = findOrAdd("processes", id);
          for (auto& [k, v] : e.items()) {
            if (k == "type" || k == "atMs" || k == "id")
              continue;
            p[k] = v;
            if (k == "runningOutput")
              changed.push_back(kAudioProcessPropertyIsRunningOutput);
            if (k == "runningInput")
              changed.push_back(kAudioProcessPropertyIsRunningInput);
          }
        }
      }
      // Sent for each audio-process event, also when only a flag of a known process changed and
      // the list of ids is the same.
      notify(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList,
             AudioScope::kGlobal);
      // Empty when the process is gone: its removal shows only in the object list.
      for (uint32_t sel : changed)
        notify(id, sel, AudioScope::kGlobal);
    });
    // A notification without a change, as the hardware layer may send.
    rt.onEvent("audio-notify", [this](const json& e) {
      std::string sel = e.value("selector", "    ");
      // Pads or cuts the text to exactly four characters, so "abc" becomes "abc " and the loop
      // below fills all four bytes, the reverse of selectorName().
      sel.resize(4, ' ');
      std::string scope = e.value("scope", "global");
      uint32_t code = 0;
      for (char c : sel)
        code = (code << 8) | uint8_t(c);
      notify(e.value("object", 0u), code,
             scope == "input"    ? AudioScope::kInput
             : scope == "output" ? AudioScope::kOutput
                                 : AudioScope::kGlobal);
    });
  }

  // Asks lookup() and not read(), so a property named in "failReads" still exists here although
  // reading it fails.
  bool hasProperty(AudioObjectID object, const AudioPropertyAddress& a) override {
    RecursiveMutexLock hold(m_);
    return lookup(object, a).has_value();
  }

  AudioStatus getPropertyDataSize(AudioObjectID object,
                                  const AudioPropertyAddress& a,
                                  uint32_t* size) override {
    RecursiveMutexLock hold(m_);
    json v;
    if (AudioStatus s = read(object, a, &v); s != kAudioOK)
      return s;
    // Object ids take 4 bytes each, so a list of three processes is 12. A string counts its bytes
    // as stored, and everything else, booleans and null included, counts as 4.
    if (v.is_array())
      *size = uint32_t(4 * v.size());
    else if (v.is_string())
      *size = uint32_t(v.get<std::string>().size());
    else
      *size = 4;
    return kAudioOK;
  }

  AudioStatus getUInt32(AudioObjectID object,
                        const AudioPropertyAddress& a,
                        uint32_t* value) override {
    RecursiveMutexLock hold(m_);
    json v;
    if (AudioStatus s = read(object, a, &v); s != kAudioOK)
      return s;
    // The running flags are JSON booleans and read as 1 or 0. A number with a fraction is refused,
    // and *value is then left as it was.
    if (v.is_boolean())
      *value = v.get<bool>() ? 1 : 0;
    else if (v.is_number_integer())
      *value = v.get<uint32_t>();
    else
      return kAudioBadPropertySizeError;
    return kAudioOK;
  }

  AudioStatus getFloat32(AudioObjectID object,
                         const AudioPropertyAddress& a,
                         float* value) override {
    RecursiveMutexLock hold(m_);
    json v;
    if (AudioStatus s = read(object, a, &v); s != kAudioOK)
      return s;
    // Integers pass as well: a scenario volume written as 1 reads as 1.0.
    if (!v.is_number())
      return kAudioBadPropertySizeError;
    *value = v.get<float>();
    return kAudioOK;
  }

  AudioStatus getString(AudioObjectID object,
                        const AudioPropertyAddress& a,
                        std::optional<std::string>* value) override {
    RecursiveMutexLock hold(m_);
    json v;
    if (AudioStatus s = read(object, a, &v); s != kAudioOK)
      return s;
    // Null is a successful read without a value. lookup() supplies it for a process that has no
    // "bundleID".
    if (v.is_null())
      *value = std::nullopt;
    else if (v.is_string())
      *value = utf8::makeValid(v.get<std::string>());
    else
      return kAudioBadPropertySizeError;
    return kAudioOK;
  }

  AudioStatus getObjectList(AudioObjectID object,
                            const AudioPropertyAddress& a,
                            std::vector<AudioObjectID>* value) override {
    RecursiveMutexLock hold(m_);
    json v;
    if (AudioStatus s = read(object, a, &v); s != kAudioOK)
      return s;
    if (!v.is_array())
      return kAudioBadPropertySizeError;
    // Cleared only after the checks, so a failed read leaves the caller's list untouched.
    value->clear();
    for (auto& id : v)
      value->push_back(id.get<uint32_t>());
    return kAudioOK;
  }

  // Writes a device's output volume, the one writable property, and may block the caller for the
  // device's settle time. The checks run from the property to the object to the value, and each
  // has its own status.
  AudioStatus setFloat32(AudioObjectID object,
                         const AudioPropertyAddress& a,
                         float value) override {
    double settleMs = 0;
    {
      RecursiveMutexLock hold(m_);
      if (a.selector != kAudioDevicePropertyVirtualMainVolume || a.scope != AudioScope::kOutput)
        return kAudioUnsupportedOperationError;
      json* d = find("devices", object);
      if (!d)
        return kAudioBadObjectError;
      if (!d->contains("volume"))
        return kAudioUnknownPropertyError;
      // An entry in "failReads" refuses writes too, with another status than the one read() gives.
      if (failing(*d, a.selector))
        return kAudioUnsupportedOperationError;
      (*d)["volume"] = value;
      sim::Runtime::get().journal("core_audio", "set-volume",
                                  {{"device", object}, {"volume", double(value)}});
      // Taken under the lock but slept on after it, so other threads can read the new volume while
      // this call is still waiting.
      settleMs = d->value("volumeSettleMs", 0.0);
    }
    // Sent before the sleep: listeners may hear of the change before the writer's call returns.
    notify(object, a.selector, a.scope);
    // A server that answers a write only once the new volume shows.
    if (settleMs > 0)
      sim::Runtime::get().sleep(std::chrono::duration_cast<Duration>(
          std::chrono::duration<double, std::milli>(settleMs)));
    return kAudioOK;
  }

  // Each read goes to the scenario's JSON directly, so a batch has nothing to prepare or drop.
  void beginReadBatch() override {}
  void endReadBatch() override {}

  // The object is not looked up, so a listener can wait for one that a later event adds. Ids count
  // up from 1 and are not reused.
  AudioStatus addPropertyListener(AudioObjectID object,
                                  const AudioPropertyAddress& a,
                                  SerialQueue* queue,
                                  Listener listener,
                                  ListenerID* id) override {
    RecursiveMutexLock hold(m_);
    ListenerID lid = nextId_++;
    listeners_[lid] = Entry{object, a, queue, std::make_shared<Live>(std::move(listener))};
    *id = lid;
    sim::Runtime::get().journal("core_audio", "add-listener", describe(object, a));
    return kAudioOK;
  }

  AudioStatus removePropertyListener(ListenerID id) override {
    RecursiveMutexLock hold(m_);
    auto it = listeners_.find(id);
    if (it == listeners_.end())
      return kAudioBadObjectError;
    sim::Runtime::get().journal("core_audio", "remove-listener",
                                describe(it->second.object, it->second.address));
    // Tasks already posted hold their own reference to the Live and outlast the entry. The flag
    // stops those that have not started yet.
    it->second.listener->active = false;
    listeners_.erase(it);
    return kAudioOK;
  }

 private:
  // Shared by the registry entry and the tasks posted for it. The flag is atomic because the tasks
  // read it without m_.
  struct Live {
    explicit Live(Listener l) : listener(std::move(l)) {}
    std::atomic<bool> active{true};
    Listener listener;
  };
  struct Entry {
    AudioObjectID object;
    AudioPropertyAddress address;
    // Not owned; null means the main loop.
    SerialQueue* queue;
    std::shared_ptr<Live> listener;
  };

  static json describe(AudioObjectID object, const AudioPropertyAddress& a) {
    return {
        {"object", object}, {"selector", selectorName(a.selector)}, {"scope", scopeName(a.scope)}};
  }

  // Returns the first entry with this id, or null when there is none or the section is no array.
  // The pointer goes stale once the array gains or loses entries.
  json* find(const char* list, uint32_t id) VESKO_REQUIRES(m_) {
    auto it = w_->find(list);
    if (it == w_->end() || !it->is_array())
      return nullptr;
    for (auto& o : *it)
      if (o.value("id", 0u) == id)
        return &o;
    return nullptr;
  }

  json& findOrAdd(const char* list, uint32_t id) VESKO_REQUIRES(m_) {
    if (json* o = find(list, id))
      return *o;
    auto& l = (*w_)[list];
    if (!l.is_array())
      l = json::array();
    l.push_back({{"id", id}});
    return l.back();
  }

  // Matches the selector alone and not the scope, so naming the running selector makes both the
  // input and the output flag fail.
  static bool failing(const json& o, uint32_t selector) {
    auto it = o.find("failReads");
    if (it == o.end() || !it->is_array())
      return false;
    for (auto& s : *it)
      if (s.is_string() && s.get<std::string>() == selectorName(selector))
        return true;
    return false;
  }

  // The property's value, or nullopt when the object lacks it.
  std::optional<json> lookup(AudioObjectID object, const AudioPropertyAddress& a)
      VESKO_REQUIRES(m_) {
    if (object == kAudioObjectSystemObject) {
      if (a.scope != AudioScope::kGlobal)
        return std::nullopt;
      // 0 stands for no default device when the scenario names none.
      if (a.selector == kAudioHardwarePropertyDefaultOutputDevice)
        return w_->value("defaultOutputDevice", json(0));
      if (a.selector == kAudioHardwarePropertyDefaultInputDevice)
        return w_->value("defaultInputDevice", json(0));
      if (a.selector == kAudioHardwarePropertyProcessObjectList) {
        // With "processList" set to false the property is absent, not empty: hasProperty() says no
        // and a read reports an unknown property.
        if (!w_->value("processList", true))
          return std::nullopt;
        json ids = json::array();
        if (auto it = w_->find("processes"); it != w_->end() && it->is_array())
          for (auto& p : *it)
            ids.push_back(p.value("id", 0u));
        return ids;
      }
      return std::nullopt;
    }
    // Devices are searched before processes, so an id used in both lists acts as the device.
    if (json* d = find("devices", object)) {
      const char* key = nullptr;
      if (a.selector == kAudioDevicePropertyDeviceIsRunningSomewhere)
        key = a.scope == AudioScope::kInput    ? "runningInput"
              : a.scope == AudioScope::kOutput ? "runningOutput"
                                               : nullptr;
      if (a.selector == kAudioDevicePropertyVirtualMainVolume && a.scope == AudioScope::kOutput)
        key = "volume";
      // A device has only the properties its entry spells out, and the global scope leaves key
      // null. Processes differ: their missing keys get defaults below.
      if (!key || !d->contains(key))
        return std::nullopt;
      return (*d)[key];
    }
    if (json* p = find("processes", object)) {
      if (a.scope != AudioScope::kGlobal)
        return std::nullopt;
      switch (a.selector) {
        case kAudioProcessPropertyPID:
          return p->value("pid", json(0));
        case kAudioProcessPropertyBundleID:
          return p->value("bundleID", json(nullptr));
        case kAudioProcessPropertyIsRunningOutput:
          return p->value("runningOutput", json(false));
        case kAudioProcessPropertyIsRunningInput:
          return p->value("runningInput", json(false));
      }
    }
    return std::nullopt;
  }

  AudioStatus read(AudioObjectID object, const AudioPropertyAddress& a, json* out)
      VESKO_REQUIRES(m_) {
    // For the system object the section itself is the owner, so a "failReads" at its top level
    // applies to the default devices and the process list.
    const json* owner = object == kAudioObjectSystemObject ? w_ : find("devices", object);
    if (!owner)
      owner = find("processes", object);
    if (!owner)
      return kAudioBadObjectError;
    // The owner was looked for first so that an unknown object and a known object lacking the
    // property give different statuses. *out is written only on success.
    auto v = lookup(object, a);
    if (!v)
      return kAudioUnknownPropertyError;
    if (failing(*owner, a.selector))
      return kAudioUnknownPropertyError;
    *out = std::move(*v);
    return kAudioOK;
  }

  // Copies the matching entries under the lock and posts them after it is released. Object,
  // selector and scope must all be equal: a listener on the global scope does not hear an output
  // change.
  void notify(AudioObjectID object, uint32_t selector, AudioScope scope) {
    std::vector<Entry> due;
    {
      RecursiveMutexLock hold(m_);
      for (auto& [id, e] : listeners_)
        if (e.object == object && e.address.selector == selector && e.address.scope == scope)
          due.push_back(e);
    }
    for (auto& e : due) {
      // Holds the Live itself, and checks the flag when the task runs, not when it is posted, so a
      // removal in between still counts.
      auto fire = [l = e.listener] {
        if (l->active)
          l->listener();
      };
      if (e.queue)
        e.queue->post(fire);
      else
        mainLoop().post(fire);
    }
  }

  RecursiveMutex m_;
  // Points into the runtime's own world, not at a copy. The pointer is set once; what it points to
  // needs m_.
  json* w_ VESKO_PT_GUARDED_BY(m_);
  std::map<ListenerID, Entry> listeners_ VESKO_GUARDED_BY(m_);
  ListenerID nextId_ VESKO_GUARDED_BY(m_) = 1;
};

}  // namespace

// Created on first use and not deleted, so the handlers and tasks that point at it do not meet a
// destroyed object at exit.
CoreAudio& coreAudio() {
  static SimCoreAudio* ca = new SimCoreAudio();
  return *ca;
}

}  // namespace vesko::platform
