#include "helper/core/dispatch.h"

#include <unistd.h>

#include <string>
#include <string_view>

#include "helper/core/args.h"
#include "helper/core/emit.h"
#include "helper/core/fail.h"
#include "helper/core/settings.h"

namespace vesko {
namespace {

enum class Check {
  kAlone,      // no further argument
  kPass,       // the entry parses its own arguments
  kPid,        // exactly one pid > 0; the entry returns
  kDisplayID,  // exactly one unsigned 32-bit id; the entry returns
  kVersion,
};

struct Command {
  std::string_view name;
  Check check;
  std::string_view usage;  // written by the dispatcher; empty for kPass
  void (*run)(const Arguments& rest);
};

void printVersion(const Arguments&) {
  std::string line = "vesko-helper/" + std::to_string(helperProtocolVersion) + "\n";
  writeAll(STDOUT_FILENO, line.data(), line.size());
  exitProcess(0);
}

// The sub-commands, in the order of the general usage text.
constexpr Command kCommands[] = {
    {"fn-listen", Check::kAlone, "usage: vesko-helper fn-listen",
     [](const Arguments&) { runFnListener(); }},
    {"keyboard-watch", Check::kAlone, "usage: vesko-helper keyboard-watch",
     [](const Arguments&) { runKeyboardWatch(); }},
    {"ax-read", Check::kPass, "", [](const Arguments& a) { runAXReader(a); }},
    {"ax-active-speaker", Check::kPass, "", [](const Arguments& a) { runAXActiveSpeaker(a); }},
    {"calendar-events", Check::kPass, "", [](const Arguments& a) { runCalendarEvents(a); }},
    {"list-voices", Check::kAlone, "usage: vesko-helper list-voices",
     [](const Arguments&) { runListVoices(); }},
    {"permissions", Check::kPass, "", [](const Arguments& a) { runPermissions(a); }},
    {"capture-probe", Check::kAlone, "usage: vesko-helper capture-probe",
     [](const Arguments&) { runCaptureProbeIfAvailable(); }},
    {"capture-record", Check::kPass, "",
     [](const Arguments& a) { runCaptureRecordIfAvailable(a); }},
    {"capture-selftest", Check::kPass, "", [](const Arguments& a) { runCaptureSelftest(a); }},
    {"call-audio-targets", Check::kPass, "", [](const Arguments& a) { runCallAudioTargets(a); }},
    {"call-audio-record", Check::kPass, "", [](const Arguments& a) { runCallAudioRecord(a); }},
    {"audio-activity", Check::kPass, "", [](const Arguments& a) { runAudioActivity(a); }},
    {"meeting-probe", Check::kAlone, "usage: vesko-helper meeting-probe",
     [](const Arguments&) { runMeetingProbe(); }},
    {"media-key", Check::kPass, "", [](const Arguments& a) { runMediaKey(a); }},
    {"duck-others", Check::kPass, "", [](const Arguments& a) { runDuckOthers(a); }},
    {"lower-output", Check::kPass, "", [](const Arguments& a) { runLowerOutput(a); }},
    {"window-onscreen", Check::kPass, "", [](const Arguments& a) { runWindowOnScreen(a); }},
    {"fullscreen-video", Check::kAlone, "usage: vesko-helper fullscreen-video",
     [](const Arguments&) { runFullscreenVideo(); }},
    {"dock-app", Check::kPid, "usage: vesko-helper dock-app <pid>",
     [](const Arguments& a) { runDockApp(*parsePid(a[0])); }},
    {"settings-window", Check::kAlone, "usage: vesko-helper settings-window",
     [](const Arguments&) { runSettingsWindow(); }},
    {"display-notch", Check::kDisplayID, "usage: vesko-helper display-notch <display-id>",
     [](const Arguments& a) { runDisplayNotch(*parseDisplayID(a[0])); }},
    {"app-icon", Check::kPid, "usage: vesko-helper app-icon <pid>",
     [](const Arguments& a) { runAppIcon(*parsePid(a[0])); }},
    {"--version", Check::kVersion, "usage: vesko-helper --version", printVersion},
};

std::string generalUsage() {
  std::string s = "usage: vesko-helper <";
  bool first = true;
  for (const auto& c : kCommands) {
    if (!first)
      s += " | ";
    first = false;
    s += c.name;
  }
  return s + ">";
}

bool argumentsFit(const Command& c, const Arguments& rest) {
  switch (c.check) {
    case Check::kAlone:
    case Check::kVersion:
      return rest.empty();
    case Check::kPass:
      return true;
    case Check::kPid:
      return rest.size() == 1 && parsePid(rest[0]).has_value();
    case Check::kDisplayID:
      return rest.size() == 1 && parseDisplayID(rest[0]).has_value();
  }
  return false;
}

}  // namespace

void dispatch(const Arguments& arguments) {
  if (arguments.empty())
    fail(2, generalUsage());
  for (const auto& c : kCommands) {
    if (arguments[0] != c.name)
      continue;
    Arguments rest(arguments.begin() + 1, arguments.end());
    if (!argumentsFit(c, rest))
      fail(2, c.usage);
    c.run(rest);
    exitProcess(0);  // only the three queries return
  }
  fail(2, "unknown helper command");
}

[[noreturn]] void failUnavailableCommand(const char* name) {
  fail(3, std::string(name) + " is not available in this build");
}

}  // namespace vesko
