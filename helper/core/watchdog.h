#pragma once

#include <functional>

namespace vesko {

// Arms the orphan watchdog and returns at once. Every pollSeconds, on a
// background queue, it checks the parent; once the parent is gone it runs
// beforeExit (on that queue) and ends the process with code 0. A second call
// does nothing.
void exitWhenOrphaned(double pollSeconds = 2.0, std::function<void()> beforeExit = {});

}  // namespace vesko
