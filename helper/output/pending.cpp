// Sub-commands of this subsystem that this build does not serve yet.
#include "helper/core/entries.h"

namespace vesko {

void runListVoices() { failUnavailableCommand("list-voices"); }
void runMediaKey(const Arguments&) { failUnavailableCommand("media-key"); }

}  // namespace vesko
