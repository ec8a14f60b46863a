// The simulated media key: journalled; "mediaKey": {"buildFails": true}
// makes building the request fail.
#include "platform/media_key/media_key.h"
#include "platform/sim/runtime.h"

namespace vesko::platform {

bool pressPlayPause() {
  auto& rt = sim::Runtime::get();
  if (rt.world("mediaKey").value("buildFails", false))
    return false;
  rt.journal("mediaKey", "play-pause");
  return true;
}

}  // namespace vesko::platform
