// The permission report is not served by this build yet.
#include "helper/core/entries.h"

namespace vesko {

void runPermissions(const Arguments&) {
  failUnavailableCommand("permissions");
}

}  // namespace vesko
