// Sub-commands of this subsystem that this build does not serve yet.
#include "helper/core/entries.h"

namespace vesko {

void runFnListener() { failUnavailableCommand("fn-listen"); }
void runKeyboardWatch() { failUnavailableCommand("keyboard-watch"); }

}  // namespace vesko
