// The yardstick of the accessibility benchmark: the breadth-first walk of
// ax-active-speaker done the plain way, with libatspi's synchronous calls
// (name, description, states, children of every element, one round trip
// each), under the same bounds.
//
//   atspi_walk <pid>   prints the elements walked and the seconds taken
#include <atspi/atspi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <utility>

int main(int argc, char** argv) {
  if (argc != 2)
    return 2;
  int pid = std::atoi(argv[1]);
  auto start = std::chrono::steady_clock::now();
  if (atspi_init() > 1)
    return 3;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  AtspiAccessible* window = nullptr;
  for (int i = 0; !window && i < atspi_accessible_get_child_count(desktop, nullptr); ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (app && int(atspi_accessible_get_process_id(app, nullptr)) == pid)
      for (int k = 0; !window && k < atspi_accessible_get_child_count(app, nullptr); ++k) {
        AtspiAccessible* frame = atspi_accessible_get_child_at_index(app, k, nullptr);
        AtspiStateSet* s = atspi_accessible_get_state_set(frame);
        if (atspi_state_set_contains(s, ATSPI_STATE_ACTIVE))
          window = frame;
        g_object_unref(s);
      }
  }
  if (!window)
    return 4;
  std::deque<std::pair<AtspiAccessible*, int>> queue{{window, 0}};
  size_t walked = 0;
  while (!queue.empty() && walked < 4000) {
    auto [e, depth] = queue.front();
    queue.pop_front();
    ++walked;
    AtspiStateSet* s = atspi_accessible_get_state_set(e);
    bool showing = atspi_state_set_contains(s, ATSPI_STATE_SHOWING);
    g_object_unref(s);
    if (!showing)
      continue;
    g_free(atspi_accessible_get_description(e, nullptr));
    g_free(atspi_accessible_get_name(e, nullptr));
    int n = atspi_accessible_get_child_count(e, nullptr);
    for (int i = 0; depth < 14 && i < n && i < 500; ++i)
      if (AtspiAccessible* c = atspi_accessible_get_child_at_index(e, i, nullptr))
        queue.emplace_back(c, depth + 1);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu %.3f\n", walked, seconds);
  return 0;
}
