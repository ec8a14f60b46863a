/*
 * Checks how control group text and a tree of cgroup folders are turned into launch units. The
 * first test works on strings alone: lines of a process's cgroup file and of a mount table go in,
 * and mount points paired with unit paths come out. The second builds a small tree under the
 * temporary directory, reads it in one pass, and holds the result against what the same paths give
 * as cgroup lines, so the two routes cannot drift apart.
 */
#include "platform/applications/linux/cgroup_tree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vesko::platform::desktop {
namespace {

namespace fs = std::filesystem;

TEST(CgroupTree, UnitHierarchiesAndTheirMounts) {
  // The memory and tmpfs mounts are there to be passed over. Only the name=systemd mount and the
  // cgroup2 mount belong to hierarchies that hold units.
  const std::string hybridMounts =
      "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
      "41 32 0:38 / /sys/fs/cgroup/systemd rw,relatime shared:9 - cgroup cgroup "
      "rw,xattr,name=systemd\n"
      "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  const std::string user = "/user.slice/user-1000.slice/user@1000.service/app.slice/x.scope";
  // An empty list and nullopt differ: the list is empty when no line names a unit hierarchy, while
  // nullopt means one is named but cannot be reached. One unreachable hierarchy is enough for
  // nullopt, even if another is mounted, and so is a mount whose root is not "/". In the escaped
  // row, \040 is the octal form of a space.
  struct Case {
    const char* name;
    std::string cgroup, mounts;
    std::optional<std::vector<UnitHierarchy>> hierarchies;
  } cases[] = {
      {"unified only", "0::" + user + "\n",
       "25 21 0:22 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n",
       std::vector<UnitHierarchy>{{"/sys/fs/cgroup", user}}},
      // In the order of the lines, as a process's own file is read.
      {"hybrid", "9:name=systemd:" + user + "\n4:memory:/m\n0::" + user + "\n", hybridMounts,
       std::vector<UnitHierarchy>{{"/sys/fs/cgroup/systemd", user},
                                  {"/sys/fs/cgroup/unified", user}}},
      {"escaped mount point", "0::/\n", "25 21 0:22 / /run/my\\040cgroups rw - cgroup2 none rw\n",
       std::vector<UnitHierarchy>{{"/run/my cgroups", "/"}}},
      {"not mounted", "9:name=systemd:/\n0::/\n",
       "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n", std::nullopt},
      {"mounted from a folder of it", "0::/\n",
       "25 21 0:22 /lxc/box /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", std::nullopt},
      {"no unit hierarchy", "4:memory:/m\n", hybridMounts, std::vector<UnitHierarchy>{}},
  };
  for (auto& c : cases)
    EXPECT_EQ(unitHierarchies(c.cgroup, c.mounts), c.hierarchies) << c.name;
}

class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders.
    root_ = fs::temp_directory_path() / ("vesko-cgroups-" + std::to_string(::getpid()));
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The leading slash has to go, because joining an absolute path to root_ would replace root_. A
  // second call for the same path overwrites the process list.
  void folder(const std::string& path, const std::string& procs) {
    fs::create_directories(root_ / path.substr(1));
    // The unnamed stream closes at the end of the statement, so the text is written before the
    // tree is read.
    std::ofstream(root_ / path.substr(1) / "cgroup.procs") << procs;
    std::ofstream(root_ / path.substr(1) / "cgroup.type") << "domain\n";
  }

  fs::path root_;
};

TEST_F(Tree, EveryFolderGivesWhatItsPathGivesInAProcessFile) {
  const std::string apps = "/user.slice/user-1000.slice/user@1000.service/app.slice/";
  const std::string snap =
      "snap.zoom-client.zoom-client-0b4a0c39-5a0d-4f0e-9d5c-2f6a3e1b7c8d.scope";
  struct Case {
    std::string path;
    pid_t pid;
    std::string id;  // "" when the process is in no launch unit
  } cases[] = {
      {apps + "app-gnome-firefox-12.scope", 100, "firefox"},
      {apps + "app-gnome-firefox-12.scope/app-gnome-zoom-5.scope", 101, "zoom"},
      {apps + "app-gnome-slack-3.scope/inner", 102, "slack"},
      {apps + snap, 103, "zoom-client_zoom-client"},
      {apps + "app-org.gnome.Terminal.slice/vte-spawn-1.scope", 104, ""},
      {apps + "app-gnome-google\\x2dchrome-9.scope", 105, "google-chrome"},
      {"/system.slice/cron.service", 106, ""},
      {"/init.scope", 1, ""},
  };
  for (auto& c : cases)
    folder(c.path, std::to_string(c.pid) + "\n");
  // Replaces the first row's list, so that one folder holds two processes.
  folder(apps + "app-gnome-firefox-12.scope", "100\n107\n");

  auto units = launchUnitsInTree(root_.string());
  for (auto& c : cases) {
    auto fromFile = launchUnitFromCgroup("0::" + c.path + "\n");
    EXPECT_EQ(fromFile.id, c.id) << c.path;
    auto it = units.find(c.pid);
    // A process outside a launch unit must be absent from the map, and its end iterator must not
    // reach the reads below.
    if (c.id.empty()) {
      EXPECT_EQ(it, units.end()) << c.path;
      continue;
    }
    ASSERT_NE(it, units.end()) << c.path;
    EXPECT_EQ(it->second.id, fromFile.id) << c.path;
    EXPECT_EQ(it->second.snap, fromFile.snap) << c.path;
  }
  EXPECT_EQ(units.at(107).id, "firefox");
  // Five rows have an ID, and process 107 makes six.
  EXPECT_EQ(units.size(), 6u);
  EXPECT_TRUE(launchUnitsInTree((root_ / "missing").string()).empty());
}

}  // namespace
}  // namespace vesko::platform::desktop
