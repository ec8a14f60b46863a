// The camera on V4L2: the default device is the first /dev/video node that
// can capture; another process uses it while one of its descriptors points
// at the node. inotify reports every open and close of the node.
#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/camera/camera.h"
#include "platform/common/thread_safety.h"
#include "platform/loop/loop.h"

namespace vesko::platform {
namespace {

constexpr unsigned kVideoMajor = 81;

// Whether a node can capture. The udev database answers without opening the
// node; opening it would show up as a use to every other observer.
bool canCapture(const std::string& path, dev_t rdev) {
  static Mutex m;
  static std::map<dev_t, bool> known;
  MutexLock hold(m);
  if (auto it = known.find(rdev); it != known.end())
    return it->second;
  bool capture = false;
  bool answered = false;
  std::string db =
      "/run/udev/data/c" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
  if (FILE* f = ::fopen(db.c_str(), "re")) {
    char line[512];
    while (::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "E:ID_V4L_CAPABILITIES=", 22) == 0) {
        answered = true;
        capture = std::strstr(line, ":capture:") != nullptr;
      }
    }
    ::fclose(f);
  }
  if (!answered) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      v4l2_capability cap{};
      if (::ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
        uint32_t caps =
            (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
        capture = (caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) != 0;
      }
      ::close(fd);
    }
  }
  known[rdev] = capture;
  return capture;
}

std::optional<std::string> defaultDevice() {
  std::vector<std::pair<long, std::string>> nodes;
  DIR* d = ::opendir("/dev");
  if (!d)
    return std::nullopt;
  while (dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, "video", 5) != 0)
      continue;
    char* end = nullptr;
    long n = std::strtol(e->d_name + 5, &end, 10);
    if (end == e->d_name + 5 || *end)
      continue;
    nodes.push_back({n, std::string("/dev/") + e->d_name});
  }
  ::closedir(d);
  std::sort(nodes.begin(), nodes.end());
  for (auto& [n, path] : nodes) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || major(st.st_rdev) != kVideoMajor)
      continue;
    if (canCapture(path, st.st_rdev))
      return path;
  }
  return std::nullopt;
}

bool heldByAnotherProcess(const std::string& node) {
  pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc)
    return false;
  bool held = false;
  while (!held) {
    dirent* e = ::readdir(proc);
    if (!e)
      break;
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end || pid <= 0 || pid == self)
      continue;
    std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds)
      continue;  // another user's process, or gone
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.')
        continue;
      char target[256];
      ssize_t n = ::readlinkat(::dirfd(fds), f->d_name, target, sizeof target - 1);
      if (n <= 0)
        continue;
      target[n] = 0;
      if (node == target) {
        held = true;
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return held;
}

class InotifyObservation final : public CameraObservation {
 public:
  InotifyObservation(int fd, std::function<void()> changed) : fd_(fd) {
    auto live = alive_;
    id_ = mainLoop().watchFd(fd_, [fd, live, changed = std::move(changed)] {
      alignas(inotify_event) char buf[4096];
      bool any = false;
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
          break;
        any = true;
      }
      if (any && *live)
        changed();
    });
  }
  ~InotifyObservation() override {
    *alive_ = false;
    mainLoop().removeFd(id_);
    ::close(fd_);
  }

 private:
  int fd_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  MainLoop::Id id_ = 0;
};

class LinuxCamera final : public Camera {
 public:
  std::optional<bool> defaultDeviceInUseByAnotherApplication() override {
    auto node = defaultDevice();
    if (!node)
      return std::nullopt;
    return heldByAnotherProcess(*node);
  }

  std::unique_ptr<CameraObservation> observeDefaultDevice(std::function<void()> changed) override {
    auto node = defaultDevice();
    if (!node)
      return nullptr;
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
      return nullptr;
    if (::inotify_add_watch(fd, node->c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
      ::close(fd);
      return nullptr;
    }
    return std::make_unique<InotifyObservation>(fd, std::move(changed));
  }
};

}  // namespace

Camera& camera() {
  static LinuxCamera* c = new LinuxCamera();
  return *c;
}

}  // namespace vesko::platform
