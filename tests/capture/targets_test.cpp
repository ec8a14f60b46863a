// The call-audio rules: flags, bundle-root matching and resolution over a
// fake audio layer and process table.
#include <gtest/gtest.h>

#include <map>

#include "helper/capture/call_audio.h"

namespace vesko {
namespace {

TEST(CallAudioFlag, AcceptsAndRefuses) {
  struct Case {
    const char* flag;
    const char* value;
    bool accepted;
  };
  const Case cases[] = {
      {"--system-app", "a.b", true},        {"--system-app", " \ta.b\xC2\xA0 ", true},
      {"--system-app", "   ", false},       {"--system-app", "", false},
      {"--system-app", "\na.b", true},      {"--system-pid", "12", true},
      {"--system-pid", "+12", true},        {"--system-pid", "0", false},
      {"--system-pid", "-5", false},        {"--system-pid", "12x", false},
      {"--system-pid", " 12", false},       {"--system-pid", "4294967296", false},
      {"--system-pid", "2147483647", true}, {"--mic", "x", false},
  };
  for (const auto& c : cases) {
    CallAudioTarget t;
    EXPECT_EQ(parseCallAudioFlag(c.flag, c.value, t), c.accepted) << c.flag << " " << c.value;
    EXPECT_EQ(t.isEmpty(), !c.accepted);
  }
  CallAudioTarget t;
  parseCallAudioFlag("--system-app", " \ta.b\xC2\xA0 ", t);
  parseCallAudioFlag("--system-app", "\na.b", t);
  parseCallAudioFlag("--system-pid", "+12", t);
  EXPECT_EQ(t.bundleRoots, (std::vector<std::string>{"a.b", "\na.b"}));
  EXPECT_EQ(t.pids, (std::vector<int32_t>{12}));
}

TEST(BundleMatch, FamilyOfTheRoot) {
  const std::vector<std::string> roots{"a.b"};
  for (const char* id : {"a.b", "A.B", "a.b.tab", "A.b.Helper (GPU)"})
    EXPECT_TRUE(bundleMatchesRoot(id, roots)) << id;
  for (const char* id : {"a.bc", "x.a.b", "", "a"})
    EXPECT_FALSE(bundleMatchesRoot(id, roots)) << id;
  EXPECT_FALSE(bundleMatchesRoot("a.b", {""}));
}

TEST(BundleMatch, FullUnicodeLowerCasing) {
  struct Case {
    const char* id;
    const char* root;
    bool matches;
  } cases[] = {
      {"\xC3\x89TE.app", "\xC3\xA9te", true},            // ÉTE.app, été
      {"\xC4\xB0X.APP", "i\xCC\x87x.app", true},         // İX.APP, i̇x.app: İ lowers to two
      {"i\xCC\x87x.app.helper", "\xC4\xB0X.APP", true},  // code points,
      {"\xC4\xB0X.APP", "ix.app", false},                // not to a plain i
      {"IX.APP", "\xC4\xB1x.app", false},                // root locale: I is not dotless ı
      // ΟΔΟΣ, οδος: a final capital sigma lowers to ς.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", true},
      {"\xE2\x84\xAA.app", "k", true},         // KELVIN SIGN
      {"\xE1\xBA\x9E.app", "\xC3\x9F", true},  // ẞ, ß
      {"a.b\xFF", "A.B\xFF", true},            // invalid bytes alike on both sides
  };
  for (const auto& c : cases)
    EXPECT_EQ(bundleMatchesRoot(c.id, {c.root}), c.matches) << c.id << " " << c.root;
}

// A process table: pid to parent and executable; audio objects to pids.
struct FakeSystem {
  std::map<int32_t, int32_t> parent;
  std::map<int32_t, std::string> exe;
  std::vector<std::tuple<uint32_t, int32_t, std::string>> audio;  // object, pid, bundle id
  std::vector<CallAudioWorld::RunningApp> apps;
  int reads = 0;

  CallAudioWorld world() {
    CallAudioWorld w;
    w.audioProcessObjectList = [this] {
      ++reads;
      std::vector<uint32_t> ids;
      for (auto& [o, p, b] : audio)
        ids.push_back(o);
      return ids;
    };
    w.audioProcessPID = [this](uint32_t o) {
      for (auto& [obj, p, b] : audio)
        if (obj == o)
          return p;
      return 0;
    };
    w.audioProcessBundleID = [this](uint32_t o) {
      for (auto& [obj, p, b] : audio)
        if (obj == o)
          return b;
      return std::string();
    };
    w.runningApplications = [this] {
      ++reads;
      return apps;
    };
    w.parentProcessID = [this](int32_t pid) -> std::optional<int32_t> {
      auto it = parent.find(pid);
      if (it == parent.end())
        return std::nullopt;
      return it->second;
    };
    w.executablePath = [this](int32_t pid) -> std::optional<std::string> {
      auto it = exe.find(pid);
      if (it == exe.end())
        return std::nullopt;
      return it->second;
    };
    w.ownPid = 999;
    return w;
  }
};

std::vector<uint32_t> objects(const std::vector<CallAudioProcess>& list) {
  std::vector<uint32_t> out;
  for (auto& p : list)
    out.push_back(p.object);
  return out;
}

TEST(Resolve, EmptyTargetReadsNothing) {
  FakeSystem s;
  s.audio = {{1, 10, "a.b"}};
  auto w = s.world();
  EXPECT_TRUE(resolveCallAudioProcesses(CallAudioTarget{}, w).empty());
  EXPECT_EQ(s.reads, 0);
}

TEST(Resolve, RootsPidsDescendantsAndBundleFolder) {
  FakeSystem s;
  // 100 is the app (its bundle at /opt/X.app); 101 its child, 102 a
  // grandchild; 200 runs from inside the bundle; 300 from a look-alike
  // folder; 999 is the helper itself.
  s.parent = {{101, 100}, {102, 101}, {200, 1}, {300, 1}, {999, 100}};
  s.exe = {{200, "/opt/X.app/Contents/MacOS/X Helper"}, {300, "/opt/X.app2/Contents/MacOS/X"}};
  s.apps = {{std::string("com.x"), 100, std::string("/opt/X.app")},
            {std::nullopt, 400, std::string("/opt/Nameless")}};
  s.exe[401] = "/opt/Nameless/bin/n";
  s.audio = {{1, 100, "com.x"}, {2, 101, ""},      {3, 102, ""},    {4, 200, ""},
             {5, 300, ""},      {6, 999, "com.x"}, {7, 0, "com.x"}, {8, 500, "com.x.tab"},
             {9, 400, ""},      {10, 401, ""}};
  auto w = s.world();
  EXPECT_EQ(objects(resolveCallAudioProcesses(CallAudioTarget({}, {100}), w)),
            (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(objects(resolveCallAudioProcesses(CallAudioTarget({"COM.X"}, {}), w)),
            (std::vector<uint32_t>{1, 4, 8}));
  // No identifier: no bundle folder, but its own process by pid.
  EXPECT_EQ(objects(resolveCallAudioProcesses(CallAudioTarget({}, {400}), w)),
            (std::vector<uint32_t>{9}));
}

TEST(Resolve, AncestorWalkStopsAfter32) {
  FakeSystem s;
  // Chain 1000 <- 1001 <- ... <- 1040: 1001+k has the given pid as its
  // (k+1)-th ancestor.
  for (int32_t p = 1001; p <= 1040; ++p)
    s.parent[p] = p - 1;
  s.audio = {{32, 1032, ""}, {33, 1033, ""}};
  auto w = s.world();
  EXPECT_EQ(objects(resolveCallAudioProcesses(CallAudioTarget({}, {1000}), w)),
            (std::vector<uint32_t>{32}));
}

}  // namespace
}  // namespace vesko
