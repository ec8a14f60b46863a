#include "platform/media_key/media_key.h"
#include "helper/core/entries.h"
#include "helper/core/fail.h"

namespace vesko {

void runMediaKey(const Arguments& arguments) {
  if (arguments.size() != 1 || arguments[0] != "play-pause")
    fail(2, "usage: vesko-helper media-key play-pause");
  if (!platform::pressPlayPause())
    fail(5, "could not construct media key event");
  exitProcess(0);
}

}  // namespace vesko
