// Sub-commands of this subsystem that this build does not serve yet.
#include "helper/core/entries.h"

namespace vesko {

void runCaptureProbeIfAvailable() { failUnavailableCommand("capture-probe"); }
void runCaptureRecordIfAvailable(const Arguments&) { failUnavailableCommand("capture-record"); }
void runCallAudioTargets(const Arguments&) { failUnavailableCommand("call-audio-targets"); }
void runCallAudioRecord(const Arguments&) { failUnavailableCommand("call-audio-record"); }

}  // namespace vesko
