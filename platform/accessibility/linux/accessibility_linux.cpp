// The accessibility layer on AT-SPI: the desktop's accessibility bus, found
// through org.a11y.Bus on the session bus (the same under X11 and Wayland).
// The attribute mapping is in docs/platform-linux.md.
//
// Direct D-Bus rather than libatspi: a synchronous libatspi walk of a large
// window costs one round trip per attribute (2 to 4 s for 4000 elements),
// and libatspi fills its cache only while its main loop runs. Here a walk
// takes one org.a11y.atspi.Cache.GetItems call (about 0.1 s), or pipelined
// calls, one round trip per level, for applications without that cache.
#include <atspi/atspi-constants.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/accessibility/accessibility.h"
#include "platform/accessibility/linux/atspi_bus.h"
#include "platform/common/thread_safety.h"
#include "platform/common/utf8.h"
#include "platform/loop/loop.h"

namespace vesko::platform {
namespace {

using atspi::Batch;
using atspi::Connection;
using atspi::Ref;
using atspi::Reply;

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kCollection = "org.a11y.atspi.Collection";
constexpr int kDefaultTimeoutMs = 1000;
constexpr size_t kMaxFocusWalk = 4000;
constexpr size_t kWholeListFactor = 4;
constexpr size_t kAloneFirst = 600;  // elements of a window read before its application is counted
constexpr size_t kBesidesWindow = 1000;  // objects outside the window a whole copy may carry
constexpr int kMaxFocusDepth = 32;
constexpr auto kFocusMemo = std::chrono::milliseconds(50);

const gio::Api& g() {
  return *gio::api();
}

bool has(uint64_t states, AtspiStateType s) {
  return (states >> unsigned(s)) & 1;
}

class AtspiElement final : public AXElementRef {
 public:
  enum class Kind { kApplication, kSystemWide, kObject };
  AtspiElement(Kind k, pid_t p, Ref r) : kind(k), pid(p), ref(std::move(r)) {}
  const Kind kind;
  const pid_t pid;  // kApplication
  Ref ref;          // kObject
  double timeout = 0;
};

// What a bulk fetch learnt about one object.
struct Cached {
  std::string name, description;
  uint64_t states = 0;
  uint32_t role = 0;
  size_t childCount = 0;
  std::vector<Ref> children;   // the first children, in order
  bool childrenKnown = false;  // children holds the first min(childCount, its size)
};

std::string roleName(uint32_t role, uint64_t states, bool searchBox) {
  switch (role) {
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_TEXT:
      if (searchBox)
        return "AXSearchField";
      return has(states, ATSPI_STATE_MULTI_LINE) ? "AXTextArea" : "AXTextField";
    case ATSPI_ROLE_PASSWORD_TEXT:
      return "AXTextField";
    case ATSPI_ROLE_COMBO_BOX:
      return "AXComboBox";
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_PUSH_BUTTON_MENU:
      return "AXButton";
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_CHECK_BOX:
      return "AXCheckBox";
    case ATSPI_ROLE_RADIO_BUTTON:
      return "AXRadioButton";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
      return "AXStaticText";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
      return "AXWindow";
    case ATSPI_ROLE_LINK:
      return "AXLink";
    case ATSPI_ROLE_MENU_ITEM:
      return "AXMenuItem";
    case ATSPI_ROLE_LIST:
      return "AXList";
    case ATSPI_ROLE_TABLE:
      return "AXTable";
    case ATSPI_ROLE_IMAGE:
      return "AXImage";
    case ATSPI_ROLE_SLIDER:
      return "AXSlider";
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_SECTION:
      return "AXGroup";
    case ATSPI_ROLE_SCROLL_PANE:
      return "AXScrollArea";
    case ATSPI_ROLE_APPLICATION:
      return "AXApplication";
    default:
      return "AXUnknown";
  }
}

// The arguments of Collection.GetMatches: the first count objects under
// the callee, in the tree's order, that have every one of states (none: any
// object).
GVariant* matchRule(uint64_t states, int count) {
  const int32_t words[2] = {int32_t(uint32_t(states)), int32_t(uint32_t(states >> 32))};
  GVariant* set = g().g_variant_new_fixed_array(reinterpret_cast<const GVariantType*>("i"), words,
                                                2, sizeof(int32_t));
  return g().g_variant_new("((@aiia{ss}iaiiasib)uib)", set, ATSPI_Collection_MATCH_ALL, nullptr,
                           ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL,
                           nullptr, ATSPI_Collection_MATCH_ALL, FALSE,
                           ATSPI_Collection_SORT_ORDER_CANONICAL, count, TRUE);
}

// The single value of a "(v)" reply (Properties.Get), owned by the caller.
GVariant* propertyValue(const Reply& r) {
  if (!atspi::isType(r.get(), "(v)"))
    return nullptr;
  GVariant* boxed = atspi::child(r.get(), 0);
  GVariant* inner = g().g_variant_get_variant(boxed);
  g().g_variant_unref(boxed);
  return inner;
}

std::vector<std::string> stringsOf(GVariant* as) {
  std::vector<std::string> out;
  if (!atspi::isType(as, "as"))
    return out;
  size_t n = g().g_variant_n_children(as);
  for (size_t i = 0; i < n; ++i)
    out.push_back(atspi::stringAt(as, i));
  return out;
}

class LinuxAccessibility final : public Accessibility {
 public:
  bool isProcessTrustedWithOptions(bool prompt) override {
    MutexLock hold(m_);
    Connection* s = Connection::session();
    if (!s)
      return false;
    if (prompt && !accessibilityEnabled(*s, true))
      (void)enableAccessibility(*s, true);
    return accessibilityEnabled(*s, prompt) && Connection::accessibility(prompt) != nullptr;
  }

  AXElement createApplication(pid_t pid) override {
    return std::make_shared<AtspiElement>(AtspiElement::Kind::kApplication, pid, Ref{});
  }

  AXElement createSystemWide() override {
    return std::make_shared<AtspiElement>(AtspiElement::Kind::kSystemWide, 0, Ref{});
  }

  AXError copyAttributeValue(const AXElement& element,
                             std::string_view attribute,
                             AXValue* out,
                             size_t maxItems) override {
    MutexLock hold(m_);
    auto* e = dynamic_cast<AtspiElement*>(element.get());
    if (!e)
      return AXError::kInvalidElement;
    Connection* c = Connection::accessibility(false);
    if (!c)
      return AXError::kAPIDisabled;
    const int t = timeoutMs(*e);
    switch (e->kind) {
      case AtspiElement::Kind::kSystemWide:
        if (attribute == "AXFocusedUIElement")
          return systemFocus(*c, t, out);
        return AXError::kAttributeUnsupported;
      case AtspiElement::Kind::kApplication: {
        Ref root;
        if (AXError err = applicationRoot(*c, e->pid, &root); err != AXError::kSuccess)
          return err;
        if (attribute == "AXFocusedUIElement")
          return applicationFocus(*c, root, t, out);
        if (attribute == "AXFocusedWindow")
          return focusedWindow(*c, root, t, out);
        if (attribute == "AXWindows" || attribute == "AXChildren")
          return children(*c, root, t, maxItems, out);
        if (attribute == "AXTitle")
          return objectAttribute(*c, root, attribute, t, maxItems, out);
        return AXError::kAttributeUnsupported;
      }
      case AtspiElement::Kind::kObject:
        return objectAttribute(*c, e->ref, attribute, t, maxItems, out);
    }
    return AXError::kFailure;
  }

  AXError setAttributeValue(const AXElement& element,
                            std::string_view attribute,
                            bool value) override {
    MutexLock hold(m_);
    auto* e = dynamic_cast<AtspiElement*>(element.get());
    if (!e || e->kind != AtspiElement::Kind::kApplication)
      return AXError::kAttributeUnsupported;
    if (attribute != "AXManualAccessibility" && attribute != "AXEnhancedUserInterface")
      return AXError::kAttributeUnsupported;
    // Browsers and Electron applications build their tree once the desktop
    // says accessibility is on.
    Connection* s = Connection::session();
    if (!s)
      return AXError::kAPIDisabled;
    if (!value || accessibilityEnabled(*s, false))
      return AXError::kSuccess;
    return enableAccessibility(*s, false);
  }

  AXError isAttributeSettable(const AXElement& element,
                              std::string_view attribute,
                              bool* settable) override {
    MutexLock hold(m_);
    auto* e = dynamic_cast<AtspiElement*>(element.get());
    if (!e)
      return AXError::kInvalidElement;
    Connection* c = Connection::accessibility(false);
    if (!c)
      return AXError::kAPIDisabled;
    if (e->kind != AtspiElement::Kind::kObject || attribute != "AXValue") {
      *settable = false;
      return AXError::kSuccess;
    }
    const int t = timeoutMs(*e);
    Batch b(*c);
    size_t ifaces = b.add(e->ref.bus, e->ref.path, kAccessible, "GetInterfaces", nullptr, t);
    size_t state = b.add(e->ref.bus, e->ref.path, kAccessible, "GetState", nullptr, t);
    b.wait();
    Reply ri = b.take(ifaces), rs = b.take(state);
    if (!ri || !atspi::isType(ri.get(), "(as)"))
      return ri ? AXError::kFailure : ri.error();
    if (!rs || !atspi::isType(rs.get(), "(au)"))
      return rs ? AXError::kFailure : rs.error();
    *settable = hasInterface(ri.get(), "org.a11y.atspi.EditableText") &&
                has(statesIn(rs.get()), ATSPI_STATE_EDITABLE);
    return AXError::kSuccess;
  }

  AXError getPid(const AXElement& element, pid_t* pid) override {
    MutexLock hold(m_);
    auto* e = dynamic_cast<AtspiElement*>(element.get());
    if (!e || e->kind == AtspiElement::Kind::kSystemWide)
      return AXError::kFailure;
    if (e->kind == AtspiElement::Kind::kApplication) {
      *pid = e->pid;
      return AXError::kSuccess;
    }
    Connection* c = Connection::accessibility(false);
    if (!c)
      return AXError::kAPIDisabled;
    pid_t p = busPid(*c, e->ref.bus, kDefaultTimeoutMs);
    if (p <= 0)
      return AXError::kFailure;
    *pid = p;
    return AXError::kSuccess;
  }

  AXError setMessagingTimeout(const AXElement& element, double seconds) override {
    auto* e = dynamic_cast<AtspiElement*>(element.get());
    if (!e || !(seconds >= 0) || !std::isfinite(seconds))
      return AXError::kFailure;
    e->timeout = seconds;
    return AXError::kSuccess;
  }

  void prefetchSubtree(const AXElement& root,
                       const AXWalkBounds& bounds,
                       Deadline deadline) override {
    MutexLock hold(m_);
    auto* e = dynamic_cast<AtspiElement*>(root.get());
    Connection* c = Connection::accessibility(false);
    if (!e || e->kind != AtspiElement::Kind::kObject || !c)
      return;
    // Without a cache the walk's own reads get the last fifth of the time,
    // so it reports how far it came.
    const auto start = platform::clock().monotonic();
    const Deadline walkBy = start + (deadline - start) * 4 / 5;
    // A window beside others may be a small part of its application: it is
    // read on its own first, as far as a few hundred elements.
    const std::vector<Ref> others = otherWindows(*c, e->ref);
    if (!others.empty() && pipelinedFetch(*c, e->ref, bounds, kAloneFirst, walkBy))
      return;
    // A copy of the whole application costs in proportion to all of it, and
    // counting objects as much again: the window and the others are counted
    // by the toolkit's own search, and only an application of about the
    // size the walk may examine is copied whole; a larger one gets the
    // window read level by level.
    bool small = true;
    int left = msUntil(deadline);
    if (auto inWindow = objectsUpTo(*c, e->ref, bounds.maxElements, left)) {
      size_t besides = 0;
      small = *inWindow <= bounds.maxElements;
      for (size_t i = 0; small && i < others.size(); ++i) {
        auto n = objectsUpTo(*c, others[i], kBesidesWindow, msUntil(deadline));
        besides += n ? *n + 1 : kBesidesWindow + 1;
        small = besides <= kBesidesWindow;
      }
    }
    left = msUntil(deadline);
    if (left <= 0)
      return;
    if (small && fetchItems(*c, e->ref.bus, left, &cache_[e->ref.bus]))
      return;
    (void)pipelinedFetch(*c, e->ref, bounds, bounds.maxElements, walkBy);
  }

  // The application's top-level windows other than window.
  static std::vector<Ref> otherWindows(Connection& c, const Ref& window) {
    Reply r = c.call(window.bus.c_str(), kRootPath, kAccessible, "GetChildren", nullptr,
                     kDefaultTimeoutMs);
    std::vector<Ref> others;
    if (atspi::isType(r.get(), "(a(so))"))
      for (auto& w : refsIn(r))
        if (w.bus == window.bus && w.path != window.path)
          others.push_back(std::move(w));
    return others;
  }

  // How many objects there are under root, counted by the toolkit's own
  // search up to limit + 1; nullopt when it cannot search.
  static std::optional<size_t> objectsUpTo(Connection& c, const Ref& root, size_t limit, int t) {
    if (t <= 0)
      return std::nullopt;
    Reply r = c.bulkCall(root.bus.c_str(), root.path.c_str(), kCollection, "GetMatches",
                         matchRule(0, int(std::min<size_t>(limit + 1, INT32_MAX))), t);
    if (!atspi::isType(r.get(), "(a(so))"))
      return std::nullopt;
    GVariant* found = atspi::child(r.get(), 0);
    size_t n = g().g_variant_n_children(found);
    g().g_variant_unref(found);
    return n;
  }

  static int timeoutMs(const AtspiElement& e) {
    if (e.timeout <= 0)
      return kDefaultTimeoutMs;
    return int(std::clamp(std::ceil(e.timeout * 1000.0), 1.0, 3600e3));
  }

  static int msUntil(Deadline deadline) {
    auto left = deadline - platform::clock().monotonic();
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
  }

  static uint64_t statesIn(GVariant* tupleOfAu) {
    GVariant* au = atspi::child(tupleOfAu, 0);
    uint64_t s = atspi::statesOf(au);
    if (au)
      g().g_variant_unref(au);
    return s;
  }

  static bool hasInterface(GVariant* tupleOfAs, const char* name) {
    GVariant* as = atspi::child(tupleOfAs, 0);
    auto names = stringsOf(as);
    if (as)
      g().g_variant_unref(as);
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  static std::vector<Ref> refsIn(const Reply& r) {
    GVariant* aso = atspi::child(r.get(), 0);
    auto refs = atspi::refsOf(aso);
    if (aso)
      g().g_variant_unref(aso);
    return refs;
  }

  static AXElement objectElement(Ref ref) {
    return std::make_shared<AtspiElement>(AtspiElement::Kind::kObject, 0, std::move(ref));
  }

  // The desktop's accessibility switch (org.a11y.Status.IsEnabled).
  static bool accessibilityEnabled(Connection& s, bool startLauncher) {
    Reply r = s.call("org.a11y.Bus", "/org/a11y/bus", kProperties, "Get",
                     g().g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"),
                     Connection::kLauncherMs, startLauncher);
    GVariant* v = propertyValue(r);
    bool on = atspi::isType(v, "b") && g().g_variant_get_boolean(v);
    if (v)
      g().g_variant_unref(v);
    return on;
  }

  static AXError enableAccessibility(Connection& s, bool startLauncher) {
    Reply r = s.call(
        "org.a11y.Bus", "/org/a11y/bus", kProperties, "Set",
        g().g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g().g_variant_new_boolean(TRUE)),
        Connection::kLauncherMs, startLauncher);
    return r ? AXError::kSuccess : r.error();
  }

  pid_t busPid(Connection& c, const std::string& bus, int t) VESKO_REQUIRES(m_) {
    auto it = busPids_.find(bus);
    if (it != busPids_.end())
      return it->second;
    Reply r = c.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "GetConnectionUnixProcessID", g().g_variant_new("(s)", bus.c_str()), t);
    if (!atspi::isType(r.get(), "(u)"))
      return 0;
    GVariant* u = atspi::child(r.get(), 0);
    pid_t pid = pid_t(g().g_variant_get_uint32(u));
    g().g_variant_unref(u);
    busPids_[bus] = pid;
    return pid;
  }

  // The applications registered on the desktop.
  static std::vector<Ref> applications(Connection& c, int t) {
    Reply r = c.call(kRegistry, kRootPath, kAccessible, "GetChildren", nullptr, t);
    return atspi::isType(r.get(), "(a(so))") ? refsIn(r) : std::vector<Ref>{};
  }

  AXError applicationRoot(Connection& c, pid_t pid, Ref* root) VESKO_REQUIRES(m_) {
    // The registry and the bus answer for the desktop, not for the target:
    // they keep the default timeout.
    auto apps = applications(c, kDefaultTimeoutMs);
    {
      Batch b(c, kDefaultTimeoutMs);  // the owners of all new names at once
      std::vector<std::pair<std::string, size_t>> asked;
      for (auto& a : apps)
        if (!busPids_.count(a.bus))
          asked.emplace_back(
              a.bus, b.add("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g().g_variant_new("(s)", a.bus.c_str()),
                           kDefaultTimeoutMs));
      b.wait();
      for (auto& [bus, i] : asked) {
        Reply r = b.take(i);
        if (!atspi::isType(r.get(), "(u)"))
          continue;
        GVariant* u = atspi::child(r.get(), 0);
        busPids_[bus] = pid_t(g().g_variant_get_uint32(u));
        g().g_variant_unref(u);
      }
    }
    for (auto& a : apps) {
      auto it = busPids_.find(a.bus);
      if (it != busPids_.end() && it->second == pid) {
        *root = a;
        return AXError::kSuccess;
      }
    }
    return AXError::kCannotComplete;  // no interface on the bus for that process
  }

  struct Frame {
    Ref ref;
    uint64_t states = 0;
  };

  // The top-level windows of an application, with their states, in two
  // round trips.
  static std::vector<Frame> framesOf(Connection& c, const Ref& root, int t) {
    std::vector<Frame> frames;
    Reply r = c.call(root.bus.c_str(), root.path.c_str(), kAccessible, "GetChildren", nullptr, t);
    if (atspi::isType(r.get(), "(a(so))"))
      for (auto& ref : refsIn(r))
        frames.push_back({ref, 0});
    Batch b(c, t);
    for (auto& f : frames)
      b.add(f.ref.bus, f.ref.path, kAccessible, "GetState", nullptr, t);
    b.wait();
    for (size_t i = 0; i < frames.size(); ++i) {
      Reply rs = b.take(i);
      if (atspi::isType(rs.get(), "(au)"))
        frames[i].states = statesIn(rs.get());
    }
    return frames;
  }

  static AXError focusedWindow(Connection& c, const Ref& root, int t, AXValue* out) {
    auto frames = framesOf(c, root, t);
    for (auto& f : frames)
      if (has(f.states, ATSPI_STATE_ACTIVE)) {
        *out = objectElement(f.ref);
        return AXError::kSuccess;
      }
    // An application in the background still shows the window it works in.
    for (auto& f : frames)
      if (has(f.states, ATSPI_STATE_SHOWING)) {
        *out = objectElement(f.ref);
        return AXError::kSuccess;
      }
    return AXError::kNoValue;
  }

  AXError applicationFocus(Connection& c, const Ref& root, int t, AXValue* out) VESKO_REQUIRES(m_) {
    for (auto& f : framesOf(c, root, t))
      if (has(f.states, ATSPI_STATE_ACTIVE))
        return focusedUnder(c, f, t, out);
    return AXError::kNoValue;
  }

  // One window at a time is active: the first application that shows it
  // answers, and the others, of which one may have stopped answering, are
  // not waited for.
  AXError systemFocus(Connection& c, int t, AXValue* out) VESKO_REQUIRES(m_) {
    auto roots = applications(c, kDefaultTimeoutMs);
    Frame active;
    {
      Batch b(c, t);
      std::vector<Ref> frameOf;  // by call: the window a state is asked for; none for a root
      for (auto& r : roots) {
        b.add(r.bus, r.path, kAccessible, "GetChildren", nullptr, t);
        frameOf.emplace_back();
      }
      while (active.ref.path.empty()) {
        size_t i = b.next();
        if (i == SIZE_MAX)
          break;
        Reply r = b.take(i);
        if (frameOf[i].path.empty()) {
          if (atspi::isType(r.get(), "(a(so))"))
            for (auto& frame : refsIn(r)) {
              b.add(frame.bus, frame.path, kAccessible, "GetState", nullptr, t);
              frameOf.push_back(frame);
            }
        } else if (atspi::isType(r.get(), "(au)")) {
          uint64_t states = statesIn(r.get());
          if (has(states, ATSPI_STATE_ACTIVE))
            active = {frameOf[i], states};
        }
      }
    }
    if (active.ref.path.empty())
      return AXError::kNoValue;
    return focusedUnder(c, active, t, out);
  }

  // The focused object inside an active window: from the application's
  // cache when it has one, else by a walk of the showing objects.
  AXError focusedUnder(Connection& c, const Frame& frame, int t, AXValue* out)
      VESKO_REQUIRES(m_) {
    if (has(frame.states, ATSPI_STATE_FOCUSED)) {
      *out = objectElement(frame.ref);
      return AXError::kSuccess;
    }
    // A lookup asks the application and the desktop in turn; both usually
    // land in the same window, which one fetch answers.
    auto now = platform::clock().monotonic();
    if (focusMemo_.frame.bus == frame.ref.bus && focusMemo_.frame.path == frame.ref.path &&
        now - focusMemo_.at < kFocusMemo) {
      if (focusMemo_.error == AXError::kSuccess)
        *out = objectElement(focusMemo_.focused);
      return focusMemo_.error;
    }
    AXError err = searchFocus(c, frame, t, out);
    focusMemo_ = {frame.ref, Ref{}, err, platform::clock().monotonic()};
    if (err == AXError::kSuccess)
      focusMemo_.focused = dynamic_cast<AtspiElement&>(*std::get<AXElement>(*out)).ref;
    return err;
  }

  AXError searchFocus(Connection& c, const Frame& frame, int t, AXValue* out) {
    // The toolkit searches its own tree in one call, however large the
    // window; without that search, a walk of the showing objects.
    Reply r = c.bulkCall(frame.ref.bus.c_str(), frame.ref.path.c_str(), kCollection, "GetMatches",
                         matchRule(uint64_t(1) << ATSPI_STATE_FOCUSED, 1), t);
    if (atspi::isType(r.get(), "(a(so))")) {
      auto found = refsIn(r);
      if (found.empty())
        return AXError::kNoValue;
      *out = objectElement(std::move(found[0]));
      return AXError::kSuccess;
    }
    std::vector<Ref> level = {frame.ref};
    size_t walked = 0;
    for (int depth = 0; depth < kMaxFocusDepth && !level.empty(); ++depth) {
      Batch b(c, t);
      for (auto& r : level) {
        b.add(r.bus, r.path, kAccessible, "GetState", nullptr, t);
        b.add(r.bus, r.path, kAccessible, "GetChildren", nullptr, t);
      }
      b.wait();
      std::vector<Ref> next;
      for (size_t i = 0; i < level.size(); ++i) {
        Reply rs = b.take(2 * i), rc = b.take(2 * i + 1);
        uint64_t s = atspi::isType(rs.get(), "(au)") ? statesIn(rs.get()) : 0;
        if (depth > 0 && has(s, ATSPI_STATE_FOCUSED)) {
          *out = objectElement(level[i]);
          return AXError::kSuccess;
        }
        if ((depth == 0 || has(s, ATSPI_STATE_SHOWING)) && atspi::isType(rc.get(), "(a(so))"))
          for (auto& child : refsIn(rc))
            if (walked++ < kMaxFocusWalk)
              next.push_back(child);
      }
      level = std::move(next);
    }
    return AXError::kNoValue;
  }

  // Every object of one application from its cache (org.a11y.atspi.Cache),
  // which toolkits build once some client listens for events.
  bool fetchItems(Connection& c,
                  const std::string& bus,
                  int t,
                  std::unordered_map<std::string, Cached>* into) VESKO_REQUIRES(m_) {
    auto start = platform::clock().monotonic();
    Reply r = c.bulkCall(bus.c_str(), "/org/a11y/atspi/cache", "org.a11y.atspi.Cache",
                         "GetItems", nullptr, t);
    if (!r && r.unknownMethod() && !listening_) {
      listening_ = true;  // for the life of this connection
      (void)c.call(kRegistry, "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
                   "RegisterEvent", g().g_variant_new("(s)", "object:children-changed"), t);
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                       platform::clock().monotonic() - start)
                       .count();
      if (t - spent > 0)
        r = c.bulkCall(bus.c_str(), "/org/a11y/atspi/cache", "org.a11y.atspi.Cache",
                       "GetItems", nullptr, int(t - spent));
    }
    if (!r)
      return false;
    GVariant* items = atspi::child(r.get(), 0);
    if (!items)
      return false;
    const char* type = g().g_variant_get_type_string(items);
    // 2.46 and later: index in parent and child count; earlier: the children.
    bool counted = !std::strcmp(type, "a((so)(so)(so)iiassusau)");
    bool listed = !std::strcmp(type, "a((so)(so)(so)a(so)assusau)");
    if (!counted && !listed) {
      g().g_variant_unref(items);
      return false;
    }
    // One unpacking per item, its strings borrowed from the reply while it
    // lives; the set of interfaces is not read.
    struct Placed {
      const char* path;
      const char* parent;
      int index;
    };
    std::vector<Placed> placed;
    size_t n = g().g_variant_n_children(items);
    placed.reserve(counted ? n : 0);
    into->reserve(into->size() + n);
    for (size_t i = 0; i < n; ++i) {
      const char *self, *parentBus, *parent, *name, *description, *ignored;
      int32_t index = 0, count = 0;
      uint32_t role = 0;
      GVariant *interfaces = nullptr, *states = nullptr, *kids = nullptr;
      if (counted)
        g().g_variant_get_child(items, i, "((&s&o)(&s&o)(&s&o)ii@as&su&s@au)", &ignored, &self,
                                &ignored, &ignored, &parentBus, &parent, &index, &count,
                                &interfaces, &name, &role, &description, &states);
      else
        g().g_variant_get_child(items, i, "((&s&o)(&s&o)(&s&o)@a(so)@as&su&s@au)", &ignored,
                                &self, &ignored, &ignored, &parentBus, &parent, &kids,
                                &interfaces, &name, &role, &description, &states);
      Cached& node = (*into)[self];
      const bool sameBus = bus == parentBus;
      node.name = utf8::makeValid(name);
      node.role = role;
      node.description = utf8::makeValid(description);
      node.states = atspi::statesOf(states);
      if (counted) {
        node.childCount = size_t(std::max(0, count));
        if (sameBus)
          placed.push_back({self, parent, index});
      } else {
        node.children = atspi::refsOf(kids);
        node.childCount = node.children.size();
        node.childrenKnown = true;
        g().g_variant_unref(kids);
      }
      g().g_variant_unref(interfaces), g().g_variant_unref(states);
    }
    if (counted) {
      // Children in their parent's order; a parent that manages its
      // descendants leaves them out of the cache, and is read live.
      std::stable_sort(placed.begin(), placed.end(),
                       [](auto& a, auto& b) { return a.index < b.index; });
      for (auto& [path, parent, index] : placed) {
        auto p = into->find(parent);
        if (p != into->end() && index == int(p->second.children.size()))
          p->second.children.push_back(Ref{bus, path});
      }
      for (auto& [path, node] : *into)
        node.childrenKnown = node.children.size() >= node.childCount;
    }
    g().g_variant_unref(items);
    return true;
  }

  // Level by level: every request of a level in flight at once.
  // True when the walk will find all it may examine here; false when the
  // deadline, or limit elements read, came first. What an earlier call read
  // is not asked again.
  bool pipelinedFetch(Connection& c,
                      const Ref& root,
                      const AXWalkBounds& bounds,
                      size_t limit,
                      Deadline deadline) VESKO_REQUIRES(m_) {
    const int quiet = bounds.messagingTimeout > 0 ? int(std::ceil(bounds.messagingTimeout * 1000))
                                                  : kDefaultTimeoutMs;
    auto& bucket = cache_[root.bus];
    std::vector<Ref> level = {root};
    size_t total = 0;
    // Sending thousands of calls takes a while: each one's timeout is what
    // is left when it goes.
    for (int depth = 0;; ++depth) {
      if (level.empty() || total >= bounds.maxElements)
        return true;
      if (total >= limit || msUntil(deadline) <= 0)
        return false;
      {
        Batch b(c, quiet);
        std::vector<const Ref*> asked;
        for (size_t i = 0; i < level.size() && total + i < limit; ++i) {
          const Ref& r = level[i];
          int left = msUntil(deadline);
          if (left <= 0)
            break;
          if (r.bus != root.bus || bucket.count(r.path))
            continue;
          b.add(r.bus, r.path, kProperties, "GetAll", g().g_variant_new("(s)", kAccessible), left);
          b.add(r.bus, r.path, kAccessible, "GetState", nullptr, left);
          asked.push_back(&r);
        }
        b.wait();
        for (size_t i = 0; i < asked.size(); ++i) {
          Reply all = b.take(2 * i), st = b.take(2 * i + 1);
          if (!atspi::isType(all.get(), "(a{sv})") || !atspi::isType(st.get(), "(au)"))
            continue;
          Cached& node = bucket[asked[i]->path];
          node.states = statesIn(st.get());
          GVariant* dict = atspi::child(all.get(), 0);
          size_t n = g().g_variant_n_children(dict);
          // Only the three values the walk reads are unpacked.
          for (size_t k = 0; k < n; ++k) {
            GVariant* entry = g().g_variant_get_child_value(dict, k);
            const char* key = nullptr;
            g().g_variant_get_child(entry, 0, "&s", &key);
            const bool name = !std::strcmp(key, "Name"),
                       description = !std::strcmp(key, "Description"),
                       count = !std::strcmp(key, "ChildCount");
            if (name || description || count) {
              GVariant* v = nullptr;
              g().g_variant_get_child(entry, 1, "v", &v);
              if ((name || description) && atspi::isType(v, "s"))
                (name ? node.name : node.description) =
                    utf8::makeValid(g().g_variant_get_string(v, nullptr));
              else if (count && atspi::isType(v, "i"))
                node.childCount = size_t(std::max(0, g().g_variant_get_int32(v)));
              g().g_variant_unref(v);
            }
            g().g_variant_unref(entry);
          }
          g().g_variant_unref(dict);
          node.childrenKnown = node.childCount == 0;
        }
      }
      if (total + level.size() > limit)
        return false;  // read in part
      total += level.size();
      if (depth >= bounds.maxDepth || total >= bounds.maxElements)
        return true;
      // Children of what the walk will expand: showing objects only, and no
      // more of them than it may still examine.
      Batch b(c, quiet);
      struct Asked {
        Cached* node;
        bool whole;  // one GetChildren, else GetChildAtIndex for each call
        std::vector<size_t> calls;
      };
      std::vector<Asked> asked;
      size_t room = bounds.maxElements - total;
      for (auto& r : level) {
        int left = msUntil(deadline);
        if (room == 0 || left <= 0)
          break;
        auto& objects = cache_[r.bus];
        auto it = objects.find(r.path);
        if (it == objects.end() || !has(it->second.states, ATSPI_STATE_SHOWING) ||
            it->second.childCount == 0)
          continue;
        Cached& node = it->second;
        const size_t wanted = std::min({node.childCount, bounds.maxChildren, room});
        room -= wanted;
        // A list a few times longer than needed still costs less whole than
        // by one call per child.
        Asked a{&node, node.childCount <= kWholeListFactor * wanted, {}};
        const bool readBefore = node.childrenKnown && node.children.size() >= wanted;
        if (!readBefore && a.whole) {
          a.calls.push_back(b.add(r.bus, r.path, kAccessible, "GetChildren", nullptr, left));
        } else if (!readBefore) {
          for (size_t k = 0; k < wanted; ++k)
            a.calls.push_back(b.add(r.bus, r.path, kAccessible, "GetChildAtIndex",
                                    g().g_variant_new("(i)", int(k)), left));
        }
        asked.push_back(std::move(a));  // no calls: its children as read before
      }
      b.wait();
      std::vector<Ref> next;
      for (auto& [node, whole, calls] : asked) {
        std::vector<Ref> kids;
        if (calls.empty())
          kids = node->children;
        bool complete = !calls.empty();
        for (size_t i : calls) {
          Reply r = b.take(i);
          if (whole && atspi::isType(r.get(), "(a(so))")) {
            kids = refsIn(r);
          } else if (!whole && atspi::isType(r.get(), "((so))")) {
            GVariant* so = atspi::child(r.get(), 0);
            kids.push_back(atspi::refOf(so));
            g().g_variant_unref(so);
          } else {
            complete = false;
            break;
          }
        }
        if (complete) {
          node->children = kids;
          node->childrenKnown = true;
          if (whole)
            node->childCount = kids.size();
        }
        // The walk queues no more than its first children.
        for (size_t k = 0; k < kids.size() && k < bounds.maxChildren; ++k)
          if (total + next.size() < bounds.maxElements)
            next.push_back(kids[k]);
      }
      level = std::move(next);
    }
  }

  const Cached* cached(const Ref& ref) const VESKO_REQUIRES(m_) {
    auto bucket = cache_.find(ref.bus);
    if (bucket == cache_.end())
      return nullptr;
    auto it = bucket->second.find(ref.path);
    return it == bucket->second.end() ? nullptr : &it->second;
  }

  static AXError elementsOut(const std::vector<Ref>& refs,
                             size_t count,
                             size_t maxItems,
                             AXValue* out) {
    AXElementArray a;
    a.count = count;
    for (size_t i = 0; i < refs.size() && i < maxItems; ++i)
      a.first.push_back(objectElement(refs[i]));
    *out = std::move(a);
    return AXError::kSuccess;
  }

  AXError children(Connection& c, const Ref& ref, int t, size_t maxItems, AXValue* out)
      VESKO_REQUIRES(m_) {
    const Cached* n = cached(ref);
    if (n) {
      if (n->childrenKnown && (n->children.size() >= std::min(maxItems, n->childCount)))
        return elementsOut(n->children, n->childCount, maxItems, out);
      if (maxItems == 0)
        return elementsOut({}, n->childCount, 0, out);
    }
    Reply rc = c.call(ref.bus.c_str(), ref.path.c_str(), kProperties, "Get",
                      g().g_variant_new("(ss)", kAccessible, "ChildCount"), t);
    GVariant* v = propertyValue(rc);
    size_t count = 0;
    if (atspi::isType(v, "i")) {
      count = size_t(std::max(0, g().g_variant_get_int32(v)));
    } else if (n && !rc && rc.error() == AXError::kCannotComplete && n->childCount > maxItems) {
      // A busy application let the read run out; the count it gave this
      // walk's prefetch still says the container is too big to list whole.
      count = n->childCount;
    } else {
      if (v)
        g().g_variant_unref(v);
      return rc ? AXError::kFailure : rc.error();
    }
    if (v)
      g().g_variant_unref(v);
    if (count == 0 || maxItems == 0)
      return elementsOut({}, count, 0, out);
    if (count <= maxItems) {
      Reply r = c.call(ref.bus.c_str(), ref.path.c_str(), kAccessible, "GetChildren", nullptr, t);
      if (!atspi::isType(r.get(), "(a(so))"))
        return r ? AXError::kFailure : r.error();
      auto refs = refsIn(r);
      return elementsOut(refs, refs.size(), maxItems, out);
    }
    // A huge container: only the children asked for.
    Batch b(c, t);
    for (size_t i = 0; i < maxItems; ++i)
      b.add(ref.bus, ref.path, kAccessible, "GetChildAtIndex", g().g_variant_new("(i)", int(i)), t);
    b.wait();
    std::vector<Ref> refs;
    for (size_t i = 0; i < maxItems; ++i) {
      Reply r = b.take(i);
      if (!atspi::isType(r.get(), "((so))")) {
        // The count is known: the children that came in time, in order,
        // with it, so the caller still sees a container it cannot list whole.
        if (!r && r.error() == AXError::kCannotComplete)
          break;
        return r ? AXError::kFailure : r.error();
      }
      GVariant* so = atspi::child(r.get(), 0);
      refs.push_back(atspi::refOf(so));
      g().g_variant_unref(so);
    }
    return elementsOut(refs, count, maxItems, out);
  }

  // A property of ref's of GVariant type `type`, owned by the caller; null
  // when it has none of that type, with the reason in *error.
  static GVariant* property(Connection& c,
                            const Ref& ref,
                            const char* iface,
                            const char* name,
                            const char* type,
                            int t,
                            AXError* error) {
    Reply r = c.call(ref.bus.c_str(), ref.path.c_str(), kProperties, "Get",
                     g().g_variant_new("(ss)", iface, name), t);
    GVariant* v = propertyValue(r);
    if (atspi::isType(v, type))
      return v;
    if (v)
      g().g_variant_unref(v);
    *error = r ? AXError::kFailure : r.error();
    return nullptr;
  }

  static AXError stringProperty(Connection& c,
                                const Ref& ref,
                                const char* name,
                                int t,
                                AXValue* out) {
    AXError error;
    GVariant* v = property(c, ref, kAccessible, name, "s", t, &error);
    if (!v)
      return error;
    *out = utf8::makeValid(g().g_variant_get_string(v, nullptr));
    g().g_variant_unref(v);
    return AXError::kSuccess;
  }

  static AXError text(Connection& c, const Ref& ref, int start, int end, int t, AXValue* out) {
    Reply r = c.call(ref.bus.c_str(), ref.path.c_str(), "org.a11y.atspi.Text", "GetText",
                     g().g_variant_new("(ii)", start, end), t);
    if (!atspi::isType(r.get(), "(s)"))
      return r ? AXError::kFailure : r.error();
    *out = utf8::makeValid(atspi::stringAt(r.get(), 0));
    return AXError::kSuccess;
  }

  // The number of characters of a Text object, or -1 when it cannot be read.
  static int characterCount(Connection& c, const Ref& ref, int t) {
    AXError ignored;
    GVariant* v = property(c, ref, "org.a11y.atspi.Text", "CharacterCount", "i", t, &ignored);
    if (!v)
      return -1;
    int count = g().g_variant_get_int32(v);
    g().g_variant_unref(v);
    return count;
  }

  static AXError value(Connection& c,
                       const Ref& ref,
                       bool selected,
                       int t,
                       size_t maxChars,
                       AXValue* out) {
    Reply ri = c.call(ref.bus.c_str(), ref.path.c_str(), kAccessible, "GetInterfaces", nullptr, t);
    if (!atspi::isType(ri.get(), "(as)"))
      return ri ? AXError::kFailure : ri.error();
    // A large document costs the target time and this process memory for
    // every character sent; no more than maxChars are asked for.
    const int most = int(std::min<size_t>(maxChars, INT32_MAX));
    if (hasInterface(ri.get(), "org.a11y.atspi.Text")) {
      if (!selected) {
        int end = -1;
        if (most < INT32_MAX && characterCount(c, ref, t) > most)
          end = most;
        return text(c, ref, 0, end, t, out);
      }
      Reply rn = c.call(ref.bus.c_str(), ref.path.c_str(), "org.a11y.atspi.Text", "GetNSelections",
                        nullptr, t);
      if (!atspi::isType(rn.get(), "(i)"))
        return rn ? AXError::kFailure : rn.error();
      GVariant* n = atspi::child(rn.get(), 0);
      int count = g().g_variant_get_int32(n);
      g().g_variant_unref(n);
      if (count <= 0) {
        *out = std::string();
        return AXError::kSuccess;
      }
      Reply rs = c.call(ref.bus.c_str(), ref.path.c_str(), "org.a11y.atspi.Text", "GetSelection",
                        g().g_variant_new("(i)", 0), t);
      if (!atspi::isType(rs.get(), "(ii)"))
        return rs ? AXError::kFailure : rs.error();
      GVariant* s = atspi::child(rs.get(), 0);
      GVariant* e = atspi::child(rs.get(), 1);
      int start = g().g_variant_get_int32(s), end = g().g_variant_get_int32(e);
      g().g_variant_unref(s), g().g_variant_unref(e);
      if (start >= 0 && end > start && end - start > most)
        end = start + most;
      return text(c, ref, start, end, t, out);
    }
    if (selected)
      return AXError::kAttributeUnsupported;
    if (!hasInterface(ri.get(), "org.a11y.atspi.Value"))
      return AXError::kAttributeUnsupported;
    AXError error;
    GVariant* v = property(c, ref, "org.a11y.atspi.Value", "CurrentValue", "d", t, &error);
    if (!v)
      return error;
    *out = g().g_variant_get_double(v);
    g().g_variant_unref(v);
    return AXError::kSuccess;
  }

  static AXError role(Connection& c, const Ref& ref, int t, AXValue* out) {
    Batch b(c);
    b.add(ref.bus, ref.path, kAccessible, "GetRole", nullptr, t);
    b.add(ref.bus, ref.path, kAccessible, "GetState", nullptr, t);
    b.add(ref.bus, ref.path, kAccessible, "GetAttributes", nullptr, t);
    b.wait();
    Reply rr = b.take(0), rs = b.take(1), ra = b.take(2);
    if (!atspi::isType(rr.get(), "(u)"))
      return rr ? AXError::kFailure : rr.error();
    GVariant* u = atspi::child(rr.get(), 0);
    uint32_t r = g().g_variant_get_uint32(u);
    g().g_variant_unref(u);
    uint64_t states = atspi::isType(rs.get(), "(au)") ? statesIn(rs.get()) : 0;
    // Web content marks search boxes with an ARIA role.
    bool search = false;
    if (atspi::isType(ra.get(), "(a{ss})")) {
      GVariant* dict = atspi::child(ra.get(), 0);
      for (size_t i = 0; i < g().g_variant_n_children(dict); ++i) {
        GVariant* kv = g().g_variant_get_child_value(dict, i);
        search = search ||
                 (atspi::stringAt(kv, 0) == "xml-roles" && atspi::stringAt(kv, 1) == "searchbox");
        g().g_variant_unref(kv);
      }
      g().g_variant_unref(dict);
    }
    *out = roleName(r, states, search);
    return AXError::kSuccess;
  }

  AXError objectAttribute(Connection& c,
                          const Ref& ref,
                          std::string_view attribute,
                          int t,
                          size_t maxItems,
                          AXValue* out) VESKO_REQUIRES(m_) {
    const Cached* n = cached(ref);
    if (attribute == "AXTitle" || attribute == "AXDescription") {
      if (n) {
        *out = attribute == "AXTitle" ? n->name : n->description;
        return AXError::kSuccess;
      }
      return stringProperty(c, ref, attribute == "AXTitle" ? "Name" : "Description", t, out);
    }
    if (attribute == "AXHidden") {
      if (n) {
        *out = !has(n->states, ATSPI_STATE_SHOWING);
        return AXError::kSuccess;
      }
      Reply r = c.call(ref.bus.c_str(), ref.path.c_str(), kAccessible, "GetState", nullptr, t);
      if (!atspi::isType(r.get(), "(au)"))
        return r ? AXError::kFailure : r.error();
      *out = !has(statesIn(r.get()), ATSPI_STATE_SHOWING);
      return AXError::kSuccess;
    }
    if (attribute == "AXChildren")
      return children(c, ref, t, maxItems, out);
    if (attribute == "AXValue" || attribute == "AXSelectedText")
      return value(c, ref, attribute == "AXSelectedText", t, maxItems, out);
    if (attribute == "AXRole")
      return role(c, ref, t, out);
    return AXError::kAttributeUnsupported;
  }

  // One call at a time, from whichever thread asks.
  Mutex m_;
  std::map<std::string, pid_t> busPids_ VESKO_GUARDED_BY(m_);
  // By bus, then path.
  std::map<std::string, std::unordered_map<std::string, Cached>> cache_ VESKO_GUARDED_BY(m_);
  bool listening_ VESKO_GUARDED_BY(m_) = false;
  struct {
    Ref frame, focused;
    AXError error = AXError::kNoValue;
    Deadline at{};
  } focusMemo_ VESKO_GUARDED_BY(m_);
};

}  // namespace

Accessibility& accessibility() {
  static LinuxAccessibility* a = new LinuxAccessibility();
  return *a;
}

}  // namespace vesko::platform
