#include "helper/core/settings.h"

#include "platform/process/process.h"

namespace vesko {
namespace {
pid_t gStartParentPid = 0;
}

pid_t startParentPid() {
  return gStartParentPid;
}

void initProcessSettings() {
  gStartParentPid = platform::process().parentPid();
}

}  // namespace vesko
