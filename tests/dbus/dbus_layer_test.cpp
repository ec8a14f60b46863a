// The D-Bus layer against real buses: dbus_layer_e2e.py starts a private
// bus (VESKO_TEST_BUS), one that takes the socket but is stopped
// (VESKO_TEST_FROZEN_BUS) and one for the test to end (VESKO_TEST_DOOMED_BUS). Bounds on time are generous: they tell "answered
// by its deadline" from "hung", on however loaded a machine.
#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/dbus/address.h"
#include "platform/dbus/connection.h"
#include "platform/dbus/gio_api.h"

namespace vesko::dbus {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Passing the socket check in as a function lets the table run without a bus or a file system. A
// set address wins over the runtime directory, and autolaunch entries are cut from the
// semicolon-separated list: unix, autolaunch and tcp in, unix and tcp out. If only autolaunch was
// given, the answer is empty even where /run/user/1 has a socket; there is no fallback then.
TEST(DbusAddress, SessionLookupNeverAutolaunches) {
  auto yes = [](const std::string&) { return true; };
  auto no = [](const std::string&) { return false; };
  struct Case {
    const char* env;
    const char* runtime;
    bool socket;
    // An empty string is how the lookup says there is no bus to connect to.
    const char* want;
  } cases[] = {
      {"unix:path=/tmp/b", "/run/user/1", true, "unix:path=/tmp/b"},
      {nullptr, "/run/user/1", true, "unix:path=/run/user/1/bus"},
      {"", "/run/user/1", true, "unix:path=/run/user/1/bus"},  // empty counts as unset
      {nullptr, "/run/user/1", false, ""},                     // no socket there: no bus
      {nullptr, nullptr, true, ""},
      {nullptr, "/tmp/a b", true, "unix:path=/tmp/a%20b/bus"},
      {"autolaunch:", "/run/user/1", true, ""},
      {"unix:path=/a;autolaunch:scope=x;tcp:host=h", nullptr, false, "unix:path=/a;tcp:host=h"},
  };
  // The two lambdas have different types, so both are wrapped in std::function to give the
  // conditional one common type.
  for (const auto& c : cases)
    EXPECT_EQ(sessionAddress(c.env, c.runtime, c.socket ? std::function(yes) : std::function(no)),
              c.want)
        << (c.env ? c.env : "(unset)") << " " << (c.runtime ? c.runtime : "(unset)");
  // With nothing set, the system bus has a fixed path and needs no socket check. Autolaunch is
  // refused here as well.
  EXPECT_EQ(systemAddress(nullptr), "unix:path=/run/dbus/system_bus_socket");
  EXPECT_EQ(systemAddress("autolaunch:"), "");
}

// An empty variable reads as unset, so callers test for null alone. The pointer goes into the
// process environment and is not to be freed.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

class RealBus : public ::testing::Test {
 protected:
  // Both the skip and a failed assertion leave SetUp early, and gtest then does not run the test
  // body, so tests can use bus_ without a null check.
  void SetUp() override {
    if (!env("VESKO_TEST_BUS"))
      GTEST_SKIP() << "run from dbus_layer_e2e.py, which starts the buses";
    Error error;
    bus_ = Connection::atAddress(env("VESKO_TEST_BUS"), after(20s), &error);
    ASSERT_NE(bus_, nullptr) << error.message;
  }
  const gio::Api& g() { return *gio::api(); }
  Method dbusMethod(const char* member) {
    return {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", member};
  }
  // Not owned: the layer hands the same connection to each caller of an address, so it outlives
  // the fixture. What a test registers on it would still be there for the next test, hence the
  // unwatch, unsubscribe and unexport calls.
  Connection* bus_ = nullptr;
};

TEST_F(RealBus, OneConnectionPerAddressAndCallsWithErrors) {
  Error error;
  EXPECT_EQ(Connection::atAddress(env("VESKO_TEST_BUS"), after(20s), &error), bus_);
  // rfind with position 0 can match only at the start, so this is a prefix test: the bus gives
  // unique names such as ":1.5".
  EXPECT_EQ(bus_->uniqueName().rfind(":", 0), 0u);

  Variant id = bus_->call(dbusMethod("GetId"), nullptr, after(20s), &error);
  ASSERT_TRUE(id) << error.message;
  // A reply body is a tuple, even for a single string.
  EXPECT_TRUE(id.is("(s)"));

  struct Case {
    Method m;
    Status status;
    const char* name;
  } cases[] = {
      {{"org.example.Nobody", "/", "org.example.X", "Y"}, Status::kRemoteError,
       "org.freedesktop.DBus.Error.NameHasNoOwner"},  // not started: no owner
      {{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NoSuch"},
       Status::kRemoteError, "org.freedesktop.DBus.Error.UnknownMethod"},
      {{"", "not a path", "org.example.X", "Y"}, Status::kFailed, ""},
  };
  for (const auto& c : cases) {
    Error e;
    // Without the no-auto-start flag the bus would look for a service to start for
    // org.example.Nobody and answer with a different error name.
    Variant r = bus_->call(c.m, nullptr, after(20s), &e, G_DBUS_CALL_FLAGS_NO_AUTO_START);
    EXPECT_FALSE(r) << c.m.member;
    EXPECT_EQ(e.status, c.status) << c.m.member << ": " << e.message;
    // The name tells who refused: errors from the bus carry their D-Bus name, while the call with
    // the malformed path ends as kFailed with a message and no name.
    EXPECT_EQ(e.name, c.name) << c.m.member;
    EXPECT_FALSE(e.message.empty()) << c.m.member;
  }
}

// A name taken and given up again: its watcher and a subscription to the
// bus's NameOwnerChanged both see it, on the layer's thread.
TEST_F(RealBus, SignalsAndNameOwnersArriveOnTheLayersThread) {
  const std::string name = "org.example.VeskoLayerTest";
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> owners, changes;
  bool offThread = false;
  // Both callbacks run on another thread than the test, so they touch the vectors and offThread
  // only under m. offThread is sticky: one call on the wrong thread is enough to fail at the end.
  auto watch = bus_->watchName(name, [&](const std::string& owner) {
    std::lock_guard<std::mutex> hold(m);
    offThread |= !Connection::onLayerThread();
    owners.push_back(owner);
    cv.notify_all();
  });
  // The bus sends NameOwnerChanged for each connection that comes or goes. Narrowing the
  // subscription to this name is what allows exact counts in changes below.
  auto sub = bus_->subscribe(
      {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
       "NameOwnerChanged", name},
      [&](const Signal& s) {
        const char *n = nullptr, *from = nullptr, *to = nullptr;
        // "&s" borrows the string from the variant instead of copying it, so old and new owner are
        // put into a std::string before the callback returns.
        g().g_variant_get_child(s.params, 0, "&s", &n);
        g().g_variant_get_child(s.params, 1, "&s", &from);
        g().g_variant_get_child(s.params, 2, "&s", &to);
        std::lock_guard<std::mutex> hold(m);
        offThread |= !Connection::onLayerThread();
        // Recorded as old>new, with an empty side for no owner: ">:1.5" when :1.5 takes the name,
        // ":1.5>" when it gives it up.
        changes.push_back(std::string(from) + ">" + to);
        cv.notify_all();
      });
  auto waitFor = [&](auto done) {
    std::unique_lock<std::mutex> hold(m);
    return cv.wait_for(hold, 20s, done);
  };
  // A new watcher is first told the present owner, here none. Waiting for that before RequestName
  // fixes the order: owners[0] is empty, owners[1] is this connection.
  ASSERT_TRUE(waitFor([&] { return owners.size() == 1; }));
  EXPECT_EQ(owners[0], "");

  Error error;
  ASSERT_TRUE(bus_->call(dbusMethod("RequestName"), g().g_variant_new("(su)", name.c_str(), 0u),
                         after(20s), &error))
      << error.message;
  ASSERT_TRUE(waitFor([&] { return owners.size() == 2 && changes.size() == 1; }));
  EXPECT_EQ(owners[1], bus_->uniqueName());
  EXPECT_EQ(changes[0], ">" + bus_->uniqueName());

  // The watcher goes before the name is released, while the subscription stays as a witness. Once
  // changes has its second entry the release has been delivered, so owners still holding two
  // entries shows that the watcher was silent.
  bus_->unwatchName(watch);
  ASSERT_TRUE(bus_->call(dbusMethod("ReleaseName"), g().g_variant_new("(s)", name.c_str()),
                         after(20s), &error))
      << error.message;
  ASSERT_TRUE(waitFor([&] { return changes.size() == 2; }));
  bus_->unsubscribe(sub);
  std::lock_guard<std::mutex> hold(m);
  EXPECT_EQ(changes[1], bus_->uniqueName() + ">");
  EXPECT_EQ(owners.size(), 2u);  // nothing after unwatchName
  EXPECT_FALSE(offThread);
}

// An exported method, called over the bus: answered at once, later from
// another thread, never (the caller's deadline ends the wait) or not at all
// (dropping the Responder answers an error).
TEST_F(RealBus, ExportedMethodsAnswerThroughTheirResponder) {
  const char* xml =
      "<node><interface name='org.example.Callback'>"
      "<method name='Echo'><arg type='s' direction='in'/><arg type='s' direction='out'/></method>"
      "<method name='Later'/><method name='Never'/><method name='Drop'/>"
      "</interface></node>";
  std::mutex m;
  // Keeps the Responder of "Never" alive. Were it destroyed when the handler returns, the caller
  // would get an error at once, as with "Drop", and not run into its deadline.
  std::optional<Responder> held;
  std::vector<std::thread> threads;
  Error error;
  auto id = bus_->exportObject(
      "/org/example/Callback", xml,
      [&](const MethodCall& call, Responder r) {
        std::string member = call.member;
        if (member == "Echo") {
          const char* s = nullptr;
          g().g_variant_get_child(call.params, 0, "&s", &s);
          r.reply(g().g_variant_new("(s)", s));
        } else if (member == "Later") {
          // The Responder is moved into the thread, so the handler's return no longer drops it.
          // The lambda is mutable so that reply() can be called on the captured object.
          threads.emplace_back([r = std::move(r)]() mutable {
            std::this_thread::sleep_for(50ms);
            r.reply();
          });
        } else if (member == "Never") {
          std::lock_guard<std::mutex> hold(m);
          held = std::move(r);
        }
      },
      &error);
  ASSERT_NE(id, 0u) << error.message;
  Method echo{bus_->uniqueName(), "/org/example/Callback", "org.example.Callback", "Echo"};
  Variant r = bus_->call(echo, g().g_variant_new("(s)", "hi"), after(20s), &error);
  ASSERT_TRUE(r) << error.message;
  const char* back = nullptr;
  g().g_variant_get_child(r.get(), 0, "&s", &back);
  EXPECT_STREQ(back, "hi");

  Method later = echo, never = echo, drop = echo;
  later.member = "Later", never.member = "Never", drop.member = "Drop";
  EXPECT_TRUE(bus_->call(later, nullptr, after(20s), &error)) << error.message;

  // The lower bound shows that the call really waited and did not fail at once; 250 ms leaves some
  // slack below the 300 ms deadline.
  auto start = Clock::now();
  Error e;
  EXPECT_FALSE(bus_->call(never, nullptr, after(300ms), &e));
  EXPECT_EQ(e.status, Status::kTimedOut) << e.message;
  EXPECT_GE(Clock::now() - start, 250ms);

  EXPECT_FALSE(bus_->call(drop, nullptr, after(20s), &e));
  EXPECT_EQ(e.name, "org.freedesktop.DBus.Error.Failed");

  // Arguments are checked against the declaration before the handler runs.
  EXPECT_FALSE(bus_->call(echo, g().g_variant_new("(u)", 7u), after(20s), &e));
  EXPECT_EQ(e.name, "org.freedesktop.DBus.Error.InvalidArgs");

  // After unexport the same call that worked above must find no method.
  bus_->unexport(id);
  EXPECT_FALSE(bus_->call(echo, g().g_variant_new("(s)", "hi"), after(20s), &e));
  EXPECT_EQ(e.name, "org.freedesktop.DBus.Error.UnknownMethod");
  for (auto& t : threads)
    t.join();
  std::lock_guard<std::mutex> hold(m);
  // Its caller gave up long ago, so the error that dropping the Responder answers has nobody
  // waiting for it.
  held.reset();
}

// Twenty good calls and one malformed one are in flight together. The malformed one must also
// report through its callback on the layer's thread; answering it inside callAsync would set
// offThread.
TEST_F(RealBus, AsyncCallsReplyOnTheLayersThread) {
  std::mutex m;
  std::condition_variable cv;
  int replies = 0, errors = 0;
  bool offThread = false;
  auto done = [&](bool ok) {
    std::lock_guard<std::mutex> hold(m);
    offThread |= !Connection::onLayerThread();
    (ok ? replies : errors)++;
    // Notified with m still held, so the test cannot leave its wait and destroy cv while this call
    // is using it.
    cv.notify_all();
  };
  for (int i = 0; i < 20; ++i)
    bus_->callAsync(dbusMethod("GetId"), nullptr, after(20s),
                    [&](Variant r, const Error&) { done(bool(r)); });
  // Counts as an error only if there is no reply and the status is kFailed. Any other outcome is
  // counted as a reply, which makes replies 21 and fails the check below.
  bus_->callAsync({"", "bad path", "", "X"}, nullptr, after(20s),
                  [&](Variant r, const Error& e) { done(bool(r) || e.status != Status::kFailed); });
  std::unique_lock<std::mutex> hold(m);
  // Waiting for all 21 also matters for lifetime: the callbacks refer to locals of this test.
  ASSERT_TRUE(cv.wait_for(hold, 20s, [&] { return replies + errors == 21; }));
  EXPECT_EQ(replies, 20);
  EXPECT_FALSE(offThread);
}

// A stopped bus still has a listening socket, so connecting to it can succeed while nobody answers
// the handshake. The deadline therefore has to cover the whole set-up and not just the socket.
TEST(DbusFrozenBus, ConnectingEndsAtTheDeadlineAndLaterCallersAreToldAtOnce) {
  if (!env("VESKO_TEST_FROZEN_BUS"))
    GTEST_SKIP() << "run from dbus_layer_e2e.py, which starts the buses";
  Error error;
  auto start = Clock::now();
  EXPECT_EQ(Connection::atAddress(env("VESKO_TEST_FROZEN_BUS"), after(300ms), &error), nullptr);
  auto took = Clock::now() - start;
  EXPECT_EQ(error.status, Status::kTimedOut) << error.message;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 10s);

  // The second caller allows 30 s but must get the first attempt's timeout within 10 s, so one
  // stuck bus does not hold up each caller in turn.
  start = Clock::now();
  Error again;
  EXPECT_EQ(Connection::atAddress(env("VESKO_TEST_FROZEN_BUS"), after(30s), &again), nullptr);
  EXPECT_EQ(again.status, Status::kTimedOut);
  EXPECT_LT(Clock::now() - start, 10s);  // not the 30 s it would wait for a live attempt
}

// The bus goes away: the closed handler runs, calls fail as closed, and the
// next caller connects afresh (here: to nothing).
TEST(DbusClosingBus, ClosedHandlersRunAndTheNextCallerConnectsAgain) {
  if (!env("VESKO_TEST_DOOMED_BUS"))
    GTEST_SKIP() << "run from dbus_layer_e2e.py, which starts the buses";
  Error error;
  Connection* bus = Connection::atAddress(env("VESKO_TEST_DOOMED_BUS"), after(20s), &error);
  ASSERT_NE(bus, nullptr) << error.message;
  std::mutex m;
  std::condition_variable cv;
  bool closed = false, offThread = false;
  // Registered before the signal is sent, so the handler is in place when the connection drops.
  bus->onClosed([&] {
    std::lock_guard<std::mutex> hold(m);
    closed = true;
    offThread = !Connection::onLayerThread();
    cv.notify_all();
  });
  ASSERT_EQ(::kill(std::atoi(env("VESKO_TEST_DOOMED_BUS_PID")), SIGTERM), 0);
  {
    std::unique_lock<std::mutex> hold(m);
    ASSERT_TRUE(cv.wait_for(hold, 20s, [&] { return closed; }));
    EXPECT_FALSE(offThread);
  }
  // The old pointer stays usable after the close: it reports closed() and its calls fail with
  // kClosed rather than time out.
  EXPECT_TRUE(bus->closed());
  Error e;
  EXPECT_FALSE(bus->call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "GetId"},
                         nullptr, after(20s), &e));
  EXPECT_EQ(e.status, Status::kClosed) << e.message;
  // kNoBus, not kClosed, shows that a new attempt was made and the dead connection was not handed
  // out again.
  EXPECT_EQ(Connection::atAddress(env("VESKO_TEST_DOOMED_BUS"), after(20s), &e), nullptr);
  EXPECT_EQ(e.status, Status::kNoBus) << e.message;
}

// A path without a listener and an address with nothing but autolaunch end alike, as kNoBus with
// no connection. The second must not start a bus.
TEST(DbusMissingBus, NothingListensOrOnlyAutolaunch) {
  for (const char* address : {"unix:path=/nonexistent/vesko-bus", "autolaunch:"}) {
    Error error;
    EXPECT_EQ(Connection::atAddress(address, after(20s), &error), nullptr) << address;
    EXPECT_EQ(error.status, Status::kNoBus) << address << ": " << error.message;
  }
}

}  // namespace
}  // namespace vesko::dbus
