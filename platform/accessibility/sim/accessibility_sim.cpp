// The simulated accessibility layer: the scenario's "accessibility" section
// (docs/simulation.md). Element trees per process, focus, failing, slow and
// hanging reads, elements that go away, and the trust answer.
#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>

#include "platform/accessibility/accessibility.h"
#include "platform/common/thread_safety.h"
#include "platform/common/utf8.h"
#include "platform/loop/loop.h"
#include "platform/sim/runtime.h"

namespace vesko::platform {
namespace {

using nlohmann::json;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Applies while a handle's own timeout is zero, which is its state until setMessagingTimeout gives
// it a positive one.
constexpr double kDefaultTimeoutSeconds = 1.0;
// Marks "no node": nodeOf returns it when a handle resolves to nothing, and a Slot holding it must
// be looked up by its ref instead.
constexpr size_t kNone = SIZE_MAX;

// Reads of one element: how long they take and whether they answer.
struct Timing {
  int64_t slowMs = 0;
  bool hang = false;
  // A negative value means the element never goes away, and 0 means reads fail from the start.
  int64_t goneAfterMs = -1;  // reads fail from this virtual time on
};

// An element named in the scenario: a nested object, or a reference to one
// by id that is looked up when read (so trees may hold cycles).
struct Slot {
  // Index into nodes_; kNone means ref holds the id to look up.
  size_t node = kNone;
  std::string ref;
};

// One scripted answer, built by parseValue at load time and turned into an AXValue by evaluate at
// each read. The kind decides which of the other fields count. A kFail answer still spends its
// read time first, because answer runs before the error is returned.
struct Scripted {
  enum class Kind { kNull, kBool, kNumber, kString, kElement, kArray, kFail };
  Kind kind = Kind::kNull;
  bool b = false;
  double n = 0;
  std::string s;
  std::vector<Slot> items;  // kElement: one
  // Counts on top of items, not including them: two items and a generated count of 3 make an array
  // of five.
  size_t generated = 0;     // kArray: children made from a template
  size_t templateNode = kNone;
  AXError error = AXError::kFailure;
  Timing timing;  // of this one read, added to the element's
  // Set only for values written with "delayMs" or "hangs"; answer ignores timing while it is
  // false.
  bool timed = false;
};

// Handles and slots refer to a node by its index in nodes_, so nodes are only ever appended, never
// removed or reordered.
struct Node {
  pid_t pid = 0;
  // False when the scenario gives a "pid" that is not an integer, such as null; getPid then fails
  // for this node, though pid still holds the inherited value.
  bool pidKnown = true;
  Timing timing;
  std::map<std::string, Scripted, std::less<>> attributes;
  std::map<std::string, Scripted, std::less<>> settable;
};

// An application whose tree can change once a client asks for it: after the wake moment, the
// attributes in wake take precedence over those of the node, and names missing from wake still
// come from the node.
struct App {
  size_t node = kNone;
  // Negative when the scenario has no "wake" object, in which case asking for a wake has no
  // effect.
  int64_t wakeAfterMs = -1;
  std::map<std::string, Scripted, std::less<>> wake;
  // The virtual time at which wake starts to apply, not the time of the request; it may lie in the
  // future. Negative until a wake is requested.
  int64_t wokenAtMs = -1;
};

// An unknown name becomes kFailure, so a misspelt error in a scenario still makes the read fail.
AXError errorNamed(const std::string& name) {
  static const std::map<std::string, AXError> kNames = {
      {"failure", AXError::kFailure},        {"unsupported", AXError::kAttributeUnsupported},
      {"no-value", AXError::kNoValue},       {"cannot-complete", AXError::kCannotComplete},
      {"invalid", AXError::kInvalidElement}, {"disabled", AXError::kAPIDisabled}};
  auto it = kNames.find(name);
  return it == kNames.end() ? AXError::kFailure : it->second;
}

// Takes two digits per byte and drops an odd last digit: "41427" gives "AB". The bytes need not be
// valid UTF-8; evaluate repairs them when the value is read.
std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A handle as clients hold it. Only kNode uses the node index; application and system-wide handles
// are resolved anew by nodeOf on each call, so they can be created for a pid the scenario does not
// know and fail only when read.
class SimElement final : public AXElementRef {
 public:
  enum class Kind { kApplication, kSystemWide, kNode };
  SimElement(Kind k, pid_t p, size_t n) : kind(k), pid(p), node(n) {}
  const Kind kind;
  const pid_t pid;
  const size_t node;
  // Belongs to this handle, not to the node, so two handles to the same element can have different
  // timeouts.
  double timeout = 0;
};

// Answers accessibility calls from the loaded scenario. A read resolves its handle to a node
// (nodeOf), finds the scripted answer (attributeScript), spends virtual time (answer) and only
// then builds the value (evaluate). Loading turns the JSON into nodes_, ids_ and apps_; afterwards
// nodes_ grows only through generated array children, and the one change to apps_ is the wake
// time.
class SimAccessibility final : public Accessibility {
 public:
  SimAccessibility() : rt_(sim::Runtime::get()) { load(rt_.world("accessibility")); }

  bool isProcessTrustedWithOptions(bool prompt) override {
    MutexLock hold(m_);
    // A grant lasts: once a prompt has been accepted, later checks without a prompt also report
    // trust.
    if (prompt && promptGrants_)
      trusted_ = true;
    rt_.journal("accessibility", "trust-check", {{"prompt", prompt}, {"trusted", trusted_}});
    return trusted_;
  }

  AXElement createApplication(pid_t pid) override {
    return std::make_shared<SimElement>(SimElement::Kind::kApplication, pid, kNone);
  }

  AXElement createSystemWide() override {
    return std::make_shared<SimElement>(SimElement::Kind::kSystemWide, 0, kNone);
  }

  AXError copyAttributeValue(const AXElement& element,
                             std::string_view attribute,
                             AXValue* out,
                             size_t maxItems) override {
    MutexLock hold(m_);
    const SimElement* e = sim(element);
    size_t n = nodeOf(e);
    // An application handle with no scripted application reads as one that does not respond, while
    // a null, foreign or dangling element is invalid.
    if (n == kNone)
      return e && e->kind == SimElement::Kind::kApplication ? AXError::kCannotComplete
                                                            : AXError::kInvalidElement;
    const Scripted* scripted = attributeScript(e, n, attribute);
    // Runs before the check for a missing script, so the element's own timing also applies to
    // unsupported attributes: on a hanging element, any name gives kCannotComplete.
    if (AXError err = answer(e, n, scripted); err != AXError::kSuccess)
      return err;
    if (!scripted)
      return AXError::kAttributeUnsupported;
    return evaluate(*scripted, nodes_[n].pid, out, maxItems);
  }

  AXError setAttributeValue(const AXElement& element,
                            std::string_view attribute,
                            bool value) override {
    MutexLock hold(m_);
    const SimElement* e = sim(element);
    size_t n = nodeOf(e);
    // Journalled before any check, so attempts that fail are recorded too.
    rt_.journal("accessibility", "set-attribute",
                {{"pid", e ? e->pid : 0}, {"attribute", attribute}, {"value", value}});
    if (n == kNone)
      return AXError::kInvalidElement;
    // A write has no script of its own, so only the element's timing counts.
    if (AXError err = answer(e, n, nullptr); err != AXError::kSuccess)
      return err;
    if (e->kind != SimElement::Kind::kApplication)
      return AXError::kAttributeUnsupported;
    auto it = apps_.find(e->pid);
    // Only the first request sets the wake time; repeating it does not push the moment back. With
    // afterMs 200 and a request at 1000 ms, the wake attributes appear from 1200 ms. Other
    // attributes, and a value of false, succeed without effect.
    if (value && (attribute == "AXManualAccessibility" || attribute == "AXEnhancedUserInterface") &&
        it != apps_.end() && it->second.wakeAfterMs >= 0 && it->second.wokenAtMs < 0)
      it->second.wokenAtMs = nowMs() + it->second.wakeAfterMs;
    return AXError::kSuccess;
  }

  AXError isAttributeSettable(const AXElement& element,
                              std::string_view attribute,
                              bool* settable) override {
    MutexLock hold(m_);
    const SimElement* e = sim(element);
    size_t n = nodeOf(e);
    if (n == kNone)
      return AXError::kInvalidElement;
    // An attribute not listed under "settable", or listed with something other than a boolean or a
    // failure, is reported as not settable, with success.
    auto it = nodes_[n].settable.find(attribute);
    const Scripted* scripted = it == nodes_[n].settable.end() ? nullptr : &it->second;
    if (AXError err = answer(e, n, scripted); err != AXError::kSuccess)
      return err;
    if (scripted && scripted->kind == Scripted::Kind::kFail)
      return scripted->error;
    *settable = scripted && scripted->kind == Scripted::Kind::kBool && scripted->b;
    return AXError::kSuccess;
  }

  AXError getPid(const AXElement& element, pid_t* pid) override {
    MutexLock hold(m_);
    const SimElement* e = sim(element);
    if (!e || e->kind == SimElement::Kind::kSystemWide)
      return AXError::kFailure;
    // The pid comes from the handle itself, so this works even for a process the scenario does not
    // describe, and no virtual time passes.
    if (e->kind == SimElement::Kind::kApplication) {
      *pid = e->pid;
      return AXError::kSuccess;
    }
    // A dangling reference carries an index beyond the end of nodes_ and is caught here.
    if (e->node >= nodes_.size() || !nodes_[e->node].pidKnown)
      return AXError::kFailure;
    *pid = nodes_[e->node].pid;
    return AXError::kSuccess;
  }

  AXError setMessagingTimeout(const AXElement& element, double seconds) override {
    auto* e = const_cast<SimElement*>(sim(element));
    // Written as a negated comparison so that NaN is refused along with negative values. Zero is
    // accepted and brings back the default timeout.
    if (!e || !(seconds >= 0))
      return AXError::kFailure;
    e->timeout = seconds;
    return AXError::kSuccess;
  }

 private:
  static const SimElement* sim(const AXElement& e) {
    return dynamic_cast<const SimElement*>(e.get());
  }

  int64_t nowMs() { return duration_cast<milliseconds>(rt_.now()).count(); }

  // Every access to nodes_ through a handle depends on this check: the result is either kNone or a
  // valid index.
  size_t nodeOf(const SimElement* e) VESKO_REQUIRES(m_) {
    if (!e)
      return kNone;
    switch (e->kind) {
      case SimElement::Kind::kNode:
        return e->node < nodes_.size() ? e->node : kNone;
      case SimElement::Kind::kSystemWide:
        return systemNode_;
      case SimElement::Kind::kApplication: {
        auto it = apps_.find(e->pid);
        return it == apps_.end() ? kNone : it->second.node;
      }
    }
    return kNone;
  }

  // Returns null when the attribute is not scripted. The pointer leads into apps_ or nodes_ and is
  // still used after answer has released the lock. The caller must have resolved n through nodeOf,
  // which also ensures that the pid lookup below finds an existing application.
  const Scripted* attributeScript(const SimElement* e, size_t n, std::string_view attribute)
      VESKO_REQUIRES(m_) {
    if (e->kind == SimElement::Kind::kApplication) {
      auto& app = apps_[e->pid];
      if (app.wokenAtMs >= 0 && nowMs() >= app.wokenAtMs) {
        auto w = app.wake.find(attribute);
        if (w != app.wake.end())
          return &w->second;
      }
    }
    auto it = nodes_[n].attributes.find(attribute);
    return it == nodes_[n].attributes.end() ? nullptr : &it->second;
  }

  // Spends the virtual time a read takes; kCannotComplete once it would
  // outlast the element's messaging timeout.
  AXError answer(const SimElement* e, size_t n, const Scripted* scripted) VESKO_REQUIRES(m_) {
    Timing t = nodes_[n].timing;
    // The read's own delay adds to the element's. With slowMs 300 and delayMs 800 the read needs
    // 1100 ms, so under the default timeout it fails after 1000 ms.
    if (scripted && scripted->timed) {
      t.slowMs += scripted->timing.slowMs;
      t.hang = t.hang || scripted->timing.hang;
    }
    // Checked before the wait, so an element whose time comes during a slow read still answers
    // that read.
    if (t.goneAfterMs >= 0 && nowMs() >= t.goneAfterMs)
      return AXError::kInvalidElement;
    double timeout = e->timeout > 0 ? e->timeout : kDefaultTimeoutSeconds;
    auto limit = duration_cast<nanoseconds>(std::chrono::duration<double>(timeout));
    // A hanging read is made one nanosecond longer than the limit, so it always times out,
    // whatever the timeout is. A read that needs exactly the limit still succeeds.
    auto need = t.hang ? limit + nanoseconds(1) : nanoseconds(milliseconds(t.slowMs));
    if (need > limit) {
      sleep(limit);
      return AXError::kCannotComplete;
    }
    sleep(need);
    return AXError::kSuccess;
  }

  // Releases the lock so that other threads can make calls meanwhile. Callers keep pointers to
  // scripted values across this, which holds because deque appends leave existing elements in
  // place and no map entry is removed.
  void sleep(nanoseconds d) VESKO_REQUIRES(m_) {
    if (d.count() <= 0)
      return;
    // Sleeping may run timeline events, which never touch this section.
    m_.unlock();
    rt_.sleep(d);
    m_.lock();
  }

  AXElement handle(const Slot& slot) VESKO_REQUIRES(m_) {
    size_t n = slot.node;
    if (n == kNone) {
      auto it = ids_.find(slot.ref);
      // The made-up index lies far past the end, so the handle can be created but nodeOf rejects
      // it and reads give kInvalidElement.
      n = it == ids_.end() ? nodes_.size() + (1u << 30) : it->second;  // a dangling reference
    }
    pid_t pid = n < nodes_.size() ? nodes_[n].pid : 0;
    return std::make_shared<SimElement>(SimElement::Kind::kNode, pid, n);
  }

  AXError evaluate(const Scripted& s, pid_t owner, AXValue* out, size_t maxItems)
      VESKO_REQUIRES(m_) {
    switch (s.kind) {
      case Scripted::Kind::kFail:
        return s.error;
      case Scripted::Kind::kNull:
        *out = std::monostate{};
        return AXError::kSuccess;
      case Scripted::Kind::kBool:
        *out = s.b;
        return AXError::kSuccess;
      case Scripted::Kind::kNumber:
        *out = s.n;
        return AXError::kSuccess;
      case Scripted::Kind::kString:
        *out = utf8::makeValid(s.s);
        return AXError::kSuccess;
      case Scripted::Kind::kElement:
        *out = handle(s.items.at(0));
        return AXError::kSuccess;
      case Scripted::Kind::kArray: {
        AXElementArray a;
        // The count reports the full size even when fewer elements are handed out. With 2 items,
        // 1000 generated children and maxItems 5, count is 1002 and first holds the 2 items and 3
        // generated children.
        a.count = s.items.size() + s.generated;
        size_t take = std::min(a.count, maxItems);
        for (size_t i = 0; i < take && i < s.items.size(); ++i)
          a.first.push_back(handle(s.items[i]));
        // Continues where the items stopped; when maxItems already cut the items short, nothing is
        // generated.
        for (size_t i = a.first.size(); i < take; ++i)
          a.first.push_back(generate(s.templateNode, owner));
        *out = std::move(a);
        return AXError::kSuccess;
      }
    }
    return AXError::kFailure;
  }

  // One more child made from a template: a copy of the template's node.
  AXElement generate(size_t templ, pid_t owner) VESKO_REQUIRES(m_) {
    Node copy = nodes_[templ];
    copy.pid = owner;
    nodes_.push_back(std::move(copy));
    return std::make_shared<SimElement>(SimElement::Kind::kNode, owner, nodes_.size() - 1);
  }

  // Scenario loading.

  void load(const json& w) VESKO_REQUIRES(m_) {
    trusted_ = w.value("trusted", false);
    promptGrants_ = w.value("promptGrants", false);
    Timing none;
    if (auto it = w.find("elements"); it != w.end() && it->is_array())
      for (auto& e : *it)
        (void)parseNode(e, 0, none);
    if (auto it = w.find("applications"); it != w.end() && it->is_object())
      for (auto& [key, scripted] : it->items())
        loadApp(pid_t(std::stol(key)), scripted);
    json system = w.value("systemWide", json::object());
    // Parsed even when the scenario has no "systemWide" object, so the system-wide element has a
    // node to read from.
    systemNode_ = parseNode(system, 0, none);
    if (auto f = system.find("focused"); f != system.end()) {
      Scripted v = parseValue(*f, 0, none);
      // emplace keeps an AXFocusedUIElement already given under "attributes".
      nodes_[systemNode_].attributes.emplace("AXFocusedUIElement", std::move(v));
    }
    // The short form of window titles: {"<pid>": ["Title", null, 7]}.
    if (auto it = w.find("windows"); it != w.end() && it->is_object())
      for (auto& [key, titles] : it->items()) {
        pid_t pid = pid_t(std::stol(key));
        if (apps_.count(pid) || !titles.is_array())
          continue;
        json windows = json::array();
        // Each title becomes a window whose AXTitle goes through parseValue, so null reads as an
        // empty value and 7 as a number.
        for (auto& t : titles)
          windows.push_back({{"attributes", {{"AXTitle", t}}}});
        loadApp(pid, {{"windows", windows}});
      }
  }

  void loadApp(pid_t pid, const json& scripted) VESKO_REQUIRES(m_) {
    App app;
    Timing none;
    app.node = parseNode(scripted, pid, none);
    for (auto [key, attr] :
         {std::pair{"windows", "AXWindows"}, std::pair{"focusedWindow", "AXFocusedWindow"},
          std::pair{"focused", "AXFocusedUIElement"}}) {
      auto it = scripted.find(key);
      // The full attribute name under "attributes" wins over its short key.
      if (it == scripted.end() || nodes_[app.node].attributes.count(attr))
        continue;
      Scripted v = parseValue(*it, pid, nodes_[app.node].timing);
      nodes_[app.node].attributes[attr] = std::move(v);
    }
    if (auto it = scripted.find("wake"); it != scripted.end() && it->is_object()) {
      app.wakeAfterMs = it->value("afterMs", int64_t(0));
      Timing t = nodes_[app.node].timing;
      if (auto f = it->find("focused"); f != it->end())
        app.wake["AXFocusedUIElement"] = parseValue(*f, pid, t);
      // Read after "focused", so an AXFocusedUIElement listed here replaces the short form.
      if (auto a = it->find("attributes"); a != it->end() && a->is_object())
        for (auto& [name, v] : a->items())
          app.wake[name] = parseValue(v, pid, t);
    }
    apps_[pid] = std::move(app);
  }

  // Each key given replaces the inherited value rather than adding to it: a child with slowMs 50
  // under a parent with slowMs 200 takes 50 ms.
  static Timing timingOf(const json& scripted, Timing inherited) {
    Timing t = inherited;
    t.slowMs = scripted.value("slowMs", t.slowMs);
    t.hang = scripted.value("hang", t.hang);
    t.goneAfterMs = scripted.value("goneAfterMs", t.goneAfterMs);
    return t;
  }

  // An element object: "id", "pid", "attributes", "children", "settable",
  // "slowMs", "hang", "goneAfterMs". Children inherit pid and timing.
  size_t parseNode(const json& scripted, pid_t pid, Timing inherited) VESKO_REQUIRES(m_) {
    // Claims the index before parsing anything nested, because nested elements append nodes of
    // their own. The node is built aside and stored in its place at the end.
    size_t index = nodes_.size();
    nodes_.emplace_back();
    Node n;
    if (auto p = scripted.find("pid"); p != scripted.end()) {
      n.pidKnown = p->is_number_integer();
      // An unusable pid leaves the inherited one in force, for this node and for its children.
      pid = n.pidKnown ? pid_t(p->get<int64_t>()) : pid;
    }
    n.pid = pid;
    n.timing = timingOf(scripted, inherited);
    if (auto id = scripted.find("id"); id != scripted.end() && id->is_string())
      ids_[id->get<std::string>()] = index;
    if (auto a = scripted.find("attributes"); a != scripted.end() && a->is_object())
      for (auto& [name, v] : a->items())
        n.attributes[name] = parseValue(v, pid, n.timing);
    // An explicit AXChildren attribute takes precedence over the "children" short form.
    if (auto c = scripted.find("children");
        c != scripted.end() && !n.attributes.count("AXChildren"))
      n.attributes["AXChildren"] = parseValue(*c, pid, n.timing);
    if (auto s = scripted.find("settable"); s != scripted.end() && s->is_object())
      for (auto& [name, v] : s->items())
        n.settable[name] = parseValue(v, pid, n.timing);
    nodes_[index] = std::move(n);
    return index;
  }

  // Inside an array a string is an element's id, whereas parseValue takes a string on its own as
  // text.
  Slot parseSlot(const json& v, pid_t pid, Timing inherited) VESKO_REQUIRES(m_) {
    if (v.is_string())
      return Slot{kNone, v.get<std::string>()};
    if (v.is_object() && v.contains("ref"))
      return Slot{kNone, v["ref"].get<std::string>()};
    return Slot{parseNode(v, pid, inherited), {}};
  }

  // A value: JSON scalars as they are; {"ref": id}, {"element": {...}} or
  // any other object an element; an array, or {"count": n, "template": {...}}
  // beside "items", an element array; {"hex": "..."} bytes; {"repeat": "ab",
  // "times": n} long text; {"fail": "cannot-complete"}; {"delayMs": n,
  // "value": v} and {"hangs": true} one slow or hanging read.
  Scripted parseValue(const json& v, pid_t pid, Timing inherited) VESKO_REQUIRES(m_) {
    Scripted s;
    if (v.is_boolean()) {
      s.kind = Scripted::Kind::kBool, s.b = v.get<bool>();
    } else if (v.is_number()) {
      s.kind = Scripted::Kind::kNumber, s.n = v.get<double>();
    } else if (v.is_string()) {
      s.kind = Scripted::Kind::kString, s.s = v.get<std::string>();
    } else if (v.is_array()) {
      s.kind = Scripted::Kind::kArray;
      for (auto& item : v)
        s.items.push_back(parseSlot(item, pid, inherited));
    } else if (v.is_object()) {
      // The keys are tested in this order and the first match decides, so an element object that
      // itself carries one of them is not read as a plain element. The delay comes first because
      // it wraps any other form of value.
      if (v.contains("delayMs") || v.contains("hangs")) {
        // Without "value" the read yields null once its delay has passed.
        json inner = v.value("value", json());
        s = parseValue(inner, pid, inherited);
        s.timed = true;
        s.timing.slowMs = v.value("delayMs", int64_t(0));
        s.timing.hang = v.value("hangs", false);
      } else if (v.contains("fail")) {
        s.kind = Scripted::Kind::kFail, s.error = errorNamed(v["fail"].get<std::string>());
      } else if (v.contains("hex")) {
        s.kind = Scripted::Kind::kString, s.s = fromHex(v["hex"].get<std::string>());
      } else if (v.contains("repeat")) {
        s.kind = Scripted::Kind::kString;
        std::string unit = v["repeat"].get<std::string>();
        size_t times = v.value("times", size_t(1));
        s.s.reserve(unit.size() * times);
        for (size_t i = 0; i < times; ++i)
          s.s += unit;
      } else if (v.contains("ref")) {
        s.kind = Scripted::Kind::kElement, s.items.push_back(parseSlot(v, pid, inherited));
      } else if (v.contains("element")) {
        s.kind = Scripted::Kind::kElement,
        s.items.push_back(parseSlot(v["element"], pid, inherited));
      } else if (v.contains("count")) {
        s.kind = Scripted::Kind::kArray;
        for (auto& item : v.value("items", json::array()))
          s.items.push_back(parseSlot(item, pid, inherited));
        s.generated = v["count"].get<size_t>();
        // The template is parsed once into a node of its own, which generate copies; it is not
        // itself among the children.
        s.templateNode = parseNode(v.value("template", json::object()), pid, inherited);
      } else {
        s.kind = Scripted::Kind::kElement, s.items.push_back(parseSlot(v, pid, inherited));
      }
    }
    return s;
  }

  Mutex m_;
  sim::Runtime& rt_;
  bool trusted_ VESKO_GUARDED_BY(m_) = false;
  bool promptGrants_ VESKO_GUARDED_BY(m_) = false;
  // References stay valid as nodes are added.
  std::deque<Node> nodes_ VESKO_GUARDED_BY(m_);
  std::map<std::string, size_t> ids_ VESKO_GUARDED_BY(m_);
  std::map<pid_t, App> apps_ VESKO_GUARDED_BY(m_);
  size_t systemNode_ VESKO_GUARDED_BY(m_) = kNone;
};

}  // namespace

// The scenario is loaded on the first call. The object is never deleted, so the reference stays
// valid until the process ends.
Accessibility& accessibility() {
  static SimAccessibility* a = new SimAccessibility();
  return *a;
}

}  // namespace vesko::platform
