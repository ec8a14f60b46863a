// Test windows on an X display, driven one command a line on stdin; each
// command answers one line on stdout once the server has it.
//
//   create W H          a window with this process's pid hint; prints its id
//   map ID | unmap ID | move ID X Y
//   destroy ID...
//   fullscreen ID       asks the window manager for the fullscreen state (once mapped)
//   iconify ID          asks the window manager to minimise it
//   pid ID N            sets the pid hint (0 removes it)
//   icon ID W H         a W x H icon hint: A=255-x, R=x*7, G=y*5, B=x^y (mod 256)
//   rawicon ID N...     an icon hint of raw items
//   stacking ID...      sets the root's stacking list, bottom to top
//   many N              N small mapped windows; prints the first id
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

Display* d;

Atom atom(const char* name) {
  return XInternAtom(d, name, False);
}

void setCardinals(Window w, const char* name, const std::vector<long>& v) {
  XChangeProperty(d, w, atom(name), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(v.data()), int(v.size()));
}

Window create(int w, int h, bool map) {
  Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, unsigned(w), unsigned(h), 0, 0,
                                   0xffffff);
  XClassHint cls{const_cast<char*>("xwin-fixture"), const_cast<char*>("XwinFixture")};
  XSetClassHint(d, win, &cls);
  XStoreName(d, win, "fixture");
  setCardinals(win, "_NET_WM_PID", {long(getpid())});
  if (map)
    XMapWindow(d, win);
  return win;
}

}  // namespace

int main() {
  d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    unsigned long id = 0;
    in >> cmd;
    std::string answer = "ok";
    if (cmd == "create") {
      int w = 0, h = 0;
      in >> w >> h;
      answer = std::to_string(create(w, h, false));
    } else if (cmd == "many") {
      int n = 0;
      in >> n;
      Window first = 0;
      for (int i = 0; i < n; ++i) {
        Window w = create(40, 30, true);
        if (!first)
          first = w;
      }
      answer = std::to_string(first);
    } else if (in >> id; cmd == "map") {
      XMapWindow(d, id);
    } else if (cmd == "unmap") {
      XUnmapWindow(d, id);
    } else if (cmd == "move") {
      int x = 0, y = 0;
      in >> x >> y;
      XMoveWindow(d, id, x, y);
    } else if (cmd == "destroy") {
      do
        XDestroyWindow(d, id);
      while (in >> id);
    } else if (cmd == "fullscreen") {
      Atom state = atom("_NET_WM_STATE"), fs = atom("_NET_WM_STATE_FULLSCREEN");
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = id;
      e.xclient.message_type = state;
      e.xclient.format = 32;
      e.xclient.data.l[0] = 1;  // add
      e.xclient.data.l[1] = long(fs);
      e.xclient.data.l[3] = 1;
      XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
                 &e);
    } else if (cmd == "iconify") {
      XIconifyWindow(d, id, DefaultScreen(d));
    } else if (cmd == "pid") {
      long pid = 0;
      in >> pid;
      if (pid)
        setCardinals(id, "_NET_WM_PID", {pid});
      else
        XDeleteProperty(d, id, atom("_NET_WM_PID"));
    } else if (cmd == "icon") {
      long w = 0, h = 0;
      in >> w >> h;
      std::vector<long> v{w, h};
      for (long y = 0; y < h; ++y)
        for (long x = 0; x < w; ++x)
          v.push_back(((255 - x) & 255) << 24 | ((x * 7) & 255) << 16 | ((y * 5) & 255) << 8 |
                      ((x ^ y) & 255));
      setCardinals(id, "_NET_WM_ICON", v);
    } else if (cmd == "stacking") {  // as a window manager would, bottom to top
      std::vector<long> v{long(id)};
      for (long n; in >> n;)
        v.push_back(n);
      XChangeProperty(d, DefaultRootWindow(d), atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW, 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(v.data()),
                      int(v.size()));
    } else if (cmd == "rawicon") {
      std::vector<long> v;
      for (long n; in >> n;)
        v.push_back(n);
      setCardinals(id, "_NET_WM_ICON", v);
    } else {
      answer = "unknown";
    }
    XSync(d, False);
    std::cout << answer << std::endl;
  }
  return 0;
}
