// Sub-commands of this subsystem that this build does not serve yet.
#include "helper/core/entries.h"

namespace vesko {

void runAudioActivity(const Arguments&) { failUnavailableCommand("audio-activity"); }
void runMeetingProbe() { failUnavailableCommand("meeting-probe"); }

}  // namespace vesko
