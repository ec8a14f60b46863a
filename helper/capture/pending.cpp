// Sub-commands of this subsystem that this build does not serve yet.
#include "helper/core/entries.h"

namespace vesko {}  // namespace vesko
