// Sub-commands of this subsystem that this build does not serve yet.
#include "helper/core/entries.h"

namespace vesko {

void runAXReader(const Arguments&) {
  failUnavailableCommand("ax-read");
}
void runAXActiveSpeaker(const Arguments&) {
  failUnavailableCommand("ax-active-speaker");
}

}  // namespace vesko
