// The entry operation of every sub-command. Each ends the process itself,
// except the three queries marked as returning.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesko {

using Arguments = std::vector<std::string>;

[[noreturn]] void failUnavailableCommand(const char* name);

// helper/input
[[noreturn]] void runFnListener();
[[noreturn]] void runKeyboardWatch();
// helper/accessibility
[[noreturn]] void runAXReader(const Arguments& arguments);
[[noreturn]] void runAXActiveSpeaker(const Arguments& arguments);
[[noreturn]] void runWindowOnScreen(const Arguments& arguments);
[[noreturn]] void runFullscreenVideo();
[[noreturn]] void runSettingsWindow();
void runDockApp(int32_t pid);              // returns
void runDisplayNotch(uint32_t displayID);  // returns
void runAppIcon(int32_t pid);              // returns
// helper/calendar
[[noreturn]] void runCalendarEvents(const Arguments& arguments);
// helper/capture
[[noreturn]] void runCaptureProbeIfAvailable();
[[noreturn]] void runCaptureRecordIfAvailable(const Arguments& arguments);
[[noreturn]] void runCaptureSelftest(const Arguments& arguments);
[[noreturn]] void runCallAudioTargets(const Arguments& arguments);
[[noreturn]] void runCallAudioRecord(const Arguments& arguments);
// helper/activity
[[noreturn]] void runAudioActivity(const Arguments& arguments);
[[noreturn]] void runMeetingProbe();
// helper/output
[[noreturn]] void runListVoices();
[[noreturn]] void runMediaKey(const Arguments& arguments);
[[noreturn]] void runDuckOthers(const Arguments& arguments);
[[noreturn]] void runLowerOutput(const Arguments& arguments);
// helper/core
[[noreturn]] void runPermissions(const Arguments& arguments);

}  // namespace vesko
