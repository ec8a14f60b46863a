// What the loops of both platforms share.
#include "platform/loop/loop.h"

#include <future>

namespace vesko::platform {
namespace {

// The queued lambda refers to this stack frame, which stays valid because wait() returns only
// after the task has run.
template <typename Queue>
void postThenWait(Queue& q, Task& task) {
  std::promise<void> done;
  auto f = done.get_future();
  q.post([&] {
    task();
    done.set_value();
  });
  f.wait();
}

}  // namespace

void MainLoop::postAndWait(Task task) {
  // Waiting here would block the very thread that must run the task.
  if (onMainThread()) {
    task();
    return;
  }
  postThenWait(*this, task);
}

void SerialQueue::postAndWait(Task task) {
  postThenWait(*this, task);
}

}  // namespace vesko::platform
