// What the loops of both platforms share.
#include "platform/loop/loop.h"

#include <future>

namespace vesko::platform {

void MainLoop::postAndWait(Task task) {
  if (onMainThread()) {
    task();
    return;
  }
  std::promise<void> done;
  auto f = done.get_future();
  post([&] {
    task();
    done.set_value();
  });
  f.wait();
}

}  // namespace vesko::platform
