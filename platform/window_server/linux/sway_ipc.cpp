#include "platform/window_server/linux/sway_ipc.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <rapidjson/document.h>

#include "platform/common/utf8.h"

namespace vesko::platform::sway {
namespace {

// RapidJSON rather than nlohmann's parser, which the rest uses: a tree of
// 200 windows is 170 KB, read in 0.6 ms instead of 2.2 ms. Iterative, so no
// nesting runs the stack out.
using Value = rapidjson::Value;
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag;

constexpr uint32_t kGetOutputs = 3, kGetTree = 4;
constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr size_t kHeader = sizeof kMagic + 8;
// A tree of thousands of windows is a few MiB; a reply beyond this is no
// compositor's.
constexpr uint32_t kMaxReply = 64u << 20;
constexpr int kMaxDepth = 64;

std::optional<double> number(const Value& j, const char* key) {
  auto it = j.FindMember(key);
  if (it == j.MemberEnd() || !it->value.IsNumber())
    return std::nullopt;
  return it->value.GetDouble();
}

std::optional<Rect> rectOf(const Value& j, const char* key) {
  auto it = j.FindMember(key);
  if (it == j.MemberEnd() || !it->value.IsObject())
    return std::nullopt;
  auto x = number(it->value, "x"), y = number(it->value, "y"), w = number(it->value, "width"),
       h = number(it->value, "height");
  if (!x || !y || !w || !h)
    return std::nullopt;
  return Rect{*x, *y, *w, *h};
}

std::string textOf(const Value& j, const char* key) {
  auto it = j.FindMember(key);
  if (it == j.MemberEnd() || !it->value.IsString())
    return "";
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

bool flag(const Value& j, const char* key) {
  auto it = j.FindMember(key);
  return it != j.MemberEnd() && it->value.IsBool() && it->value.GetBool();
}

struct Ranked {
  int rank;  // 0 fullscreen on every output, 1 fullscreen, 2 floating, 3 tiled
  desktop::Window window;
};

desktop::Window viewOf(const Value& n) {
  desktop::Window w;
  if (auto id = number(n, "id"); id && *id >= 0)
    w.number = desktop::waylandWindowNumber(uint64_t(*id));
  if (auto p = number(n, "pid"); p && *p > 0 && *p < (1 << 30))
    w.pid = pid_t(*p);
  if (textOf(n, "shell") == "xwayland")
    if (auto x = number(n, "window"); x && *x > 0 && *x < 4294967296.0)
      w.xid = uint32_t(*x);
  w.onScreen = flag(n, "visible");
  w.fullscreen = number(n, "fullscreen_mode").value_or(0) != 0;
  w.inhibitsIdle = flag(n, "inhibit_idle");
  w.layer = 0;  // every view is an application's window; panels are no views
  // rect leaves out the title bar, which deco_rect holds above it.
  if (auto r = rectOf(n, "rect"); r && r->width > 0 && r->height > 0) {
    if (auto deco = rectOf(n, "deco_rect"); deco && deco->height > 0) {
      r->y -= deco->height;
      r->height += deco->height;
    }
    w.bounds = r;
  }
  w.appId = textOf(n, "app_id");
  if (w.appId.empty())
    if (auto p = n.FindMember("window_properties"); p != n.MemberEnd() && p->value.IsObject())
      w.appId = textOf(p->value, "class");
  w.appId = utf8::makeValid(w.appId);  // sway passes on what clients set
  return w;
}

void collect(const Value& n, bool floating, int depth, std::vector<Ranked>* out) {
  if (!n.IsObject() || depth > kMaxDepth)
    return;
  if (n.HasMember("pid")) {
    auto mode = number(n, "fullscreen_mode").value_or(0);
    out->push_back({mode == 2 ? 0 : mode == 1 ? 1 : floating ? 2 : 3, viewOf(n)});
  }
  if (auto it = n.FindMember("nodes"); it != n.MemberEnd() && it->value.IsArray())
    for (const auto& c : it->value.GetArray())
      collect(c, floating, depth + 1, out);
  // Drawn in list order: the last is in front.
  if (auto it = n.FindMember("floating_nodes"); it != n.MemberEnd() && it->value.IsArray()) {
    const auto& list = it->value;
    for (auto i = list.Size(); i-- > 0;)
      collect(list[i], true, depth + 1, out);
  }
}

int64_t monotonicMs() {
  timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// One wait for fd to be ready for events, until deadline; false on timeout.
bool await(int fd, short events, int64_t deadline) {
  while (true) {
    int64_t left = deadline - monotonicMs();
    if (left <= 0)
      return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, int(left));
    if (n > 0)
      return true;
    if (n < 0 && errno != EINTR)
      return false;
  }
}

class Socket {
 public:
  ~Socket() {
    if (fd_ >= 0)
      ::close(fd_);
  }

  bool connect(const std::string& path, int64_t deadline, std::string* error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
      *error = "no usable sway socket path";
      return false;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
      *error = std::string("socket: ") + std::strerror(errno);
      return false;
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno != EAGAIN && errno != EINPROGRESS) {
        *error = "cannot connect to sway: " + std::string(std::strerror(errno));
        return false;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (!await(fd_, POLLOUT, deadline) ||
          ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        *error = "cannot connect to sway";
        return false;
      }
    }
    return true;
  }

  bool send(uint32_t type, int64_t deadline) {
    char m[kHeader];
    std::memcpy(m, kMagic, sizeof kMagic);
    uint32_t length = 0;
    std::memcpy(m + sizeof kMagic, &length, 4);
    std::memcpy(m + sizeof kMagic + 4, &type, 4);
    return write(m, sizeof m, deadline);
  }

  // The next reply's payload, which must be of that type.
  bool receive(uint32_t type, int64_t deadline, std::string* payload) {
    char h[kHeader];
    if (!readAll(h, sizeof h, deadline) || std::memcmp(h, kMagic, sizeof kMagic) != 0)
      return false;
    uint32_t length, got;
    std::memcpy(&length, h + sizeof kMagic, 4);
    std::memcpy(&got, h + sizeof kMagic + 4, 4);
    if (got != type || length > kMaxReply)
      return false;
    payload->resize(length);
    return readAll(payload->data(), length, deadline);
  }

 private:
  bool write(const char* p, size_t n, int64_t deadline) {
    return whole(n, POLLOUT, deadline,
                 [&](size_t at) { return ::send(fd_, p + at, n - at, MSG_NOSIGNAL); });
  }

  bool readAll(char* p, size_t n, int64_t deadline) {
    return whole(n, POLLIN, deadline, [&](size_t at) { return ::recv(fd_, p + at, n - at, 0); });
  }

  // Calls io (a send or recv of the bytes from its offset on) until all n
  // have gone, waiting for events where the socket is full or empty; false
  // once it fails, closes or the deadline has passed.
  template <typename Io>
  bool whole(size_t n, short events, int64_t deadline, const Io& io) {
    size_t at = 0;
    while (at < n) {
      ssize_t k = io(at);
      if (k > 0) {
        at += size_t(k);
      } else if (k < 0 && errno == EINTR) {
        continue;
      } else if (k < 0 && errno == EAGAIN) {
        if (!await(fd_, events, deadline))
          return false;
      } else {
        return false;  // closed or failed
      }
    }
    return true;
  }

  int fd_ = -1;
};

}  // namespace

bool parseTree(std::string_view text, std::vector<desktop::Window>* windows) {
  // In place, in a copy: a third less time than copying every string out.
  std::string buffer(text);
  rapidjson::Document tree;
  tree.ParseInsitu<kParseFlags>(buffer.data());
  if (tree.HasParseError() || !tree.IsObject())
    return false;
  std::vector<Ranked> views;
  collect(tree, false, 0, &views);
  std::stable_sort(views.begin(), views.end(), [](const Ranked& a, const Ranked& b) {
    if (a.window.onScreen != b.window.onScreen)
      return a.window.onScreen;
    return a.rank < b.rank;
  });
  windows->clear();
  for (auto& v : views)
    windows->push_back(std::move(v.window));
  return true;
}

bool parseOutputs(std::string_view text, std::vector<desktop::Output>* outputs) {
  rapidjson::Document list;
  list.Parse<kParseFlags>(text.data(), text.size());
  if (list.HasParseError() || !list.IsArray())
    return false;
  std::vector<desktop::Output> out;
  for (const auto& o : list.GetArray()) {
    if (!o.IsObject() || !flag(o, "active"))
      continue;
    auto r = rectOf(o, "rect");
    std::string name = textOf(o, "name");
    if (r && r->width > 0 && r->height > 0 && !name.empty())
      out.push_back({name, *r});
  }
  *outputs = std::move(out);
  return true;
}

bool read(const std::string& socketPath,
          int timeoutMs,
          int budgetMs,
          const WindowQuery& query,
          std::vector<desktop::Window>* windows,
          std::vector<desktop::Output>* outputs,
          std::string* error) {
  // The whole tree whatever is asked: sway has no smaller list of views.
  // Numbers alone need no outputs.
  bool withOutputs = query.fields == WindowFields::kAll;
  int64_t start = monotonicMs(), end = start + budgetMs;
  auto deadline = [&] { return std::min(end, monotonicMs() + timeoutMs); };
  Socket s;
  if (!s.connect(socketPath, deadline(), error))
    return false;
  // Both asked at once; sway answers in order.
  std::string tree, list = "[]";
  if (!s.send(kGetTree, deadline()) || (withOutputs && !s.send(kGetOutputs, deadline())) ||
      !s.receive(kGetTree, deadline(), &tree) ||
      (withOutputs && !s.receive(kGetOutputs, deadline(), &list))) {
    *error = "sway does not answer";
    return false;
  }
  std::vector<desktop::Window> w;
  std::vector<desktop::Output> o;
  if (!parseTree(tree, &w) || !parseOutputs(list, &o)) {
    *error = "sway's answer is no tree";
    return false;
  }
  *windows = std::move(w);
  *outputs = std::move(o);
  return true;
}

}  // namespace vesko::platform::sway
