// calendar-events: the access state, the upcoming meetings, one event's details.
#include <chrono>
#include <string>

#include "helper/calendar/calendar_listing.h"
#include "helper/calendar/calendar_rules.h"
#include "helper/core/emit.h"
#include "helper/core/entries.h"
#include "helper/core/fail.h"
#include "helper/core/settings.h"
#include "platform/calendar/calendar.h"
#include "platform/loop/loop.h"

namespace vesko {
namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(30);
// Counted from local midnight today, so today is one of the eight: run on a Monday afternoon, the
// window goes from Monday 00:00 to 00:00 on Tuesday of the next week.
constexpr int kWindowDays = 8;

// Asks for access and serves the main loop until the answer or the time-out.
bool requestAccess(platform::CalendarStore& store) {
  auto& loop = platform::mainLoop();
  bool granted = false;
  // Posting makes the write to granted and the quit happen inside loop.run(), whichever thread the
  // store answers on. The captures refer to this frame, which lasts as long as run() does.
  store.requestAccess([&granted, &loop](bool g) {
    loop.post([&granted, &loop, g] {
      granted = g;
      loop.quit();
    });
  });
  // Silence ends in fail instead of a false return, so it is not reported as a denial.
  auto timer = loop.addTimer(kRequestTimeout, platform::Duration::zero(),
                             [] { fail(4, "calendar permission request timed out"); });
  loop.run();
  loop.cancelTimer(timer);
  return granted;
}

// Never asks for access. Without full access, or for an identifier the store does not find, the
// record still goes out, with event null.
[[noreturn]] void runCalendarEventDetails(const std::string& eventId) {
  auto& store = platform::calendarStore();
  json::Value event;  // null
  if (calendar::calendarAuthorizationLabel(store.authorizationStatus()) == "authorized") {
    if (auto e = store.eventWithIdentifier(eventId))
      event = calendar::eventDetailsRecord(*e, eventId);
  }
  emitJSON({{"v", helperProtocolVersion}, {"kind", "calendar-event-details"}, {"event", event}});
  exitProcess(0);
}

}  // namespace

void runCalendarEvents(const Arguments& arguments) {
  // This call does not return, so the checks below see "--details" only when its identifier is
  // absent or extra arguments follow, and those cases end in the usage message.
  if (arguments.size() == 2 && arguments[0] == "--details")
    runCalendarEventDetails(arguments[1]);
  bool request = arguments.size() == 1 && arguments[0] == "--request";
  bool attendees = arguments.size() == 1 && arguments[0] == "--attendees";
  if (!arguments.empty() && !request && !attendees)
    fail(2, "usage: vesko-helper calendar-events [--request|--attendees|--details <id>]");

  auto& store = platform::calendarStore();
  int status = store.authorizationStatus();
  if (status == platform::kNotDetermined && request) {
    bool granted = requestAccess(store);
    // The status is read again because the answer may have changed it. A refusal that leaves it
    // undetermined is reported as denied, so the host does not take the question for unasked.
    status = store.authorizationStatus();
    if (!granted && status == platform::kNotDetermined)
      status = platform::kDenied;
  }
  std::string label = calendar::calendarAuthorizationLabel(status);
  json::Array events;
  if (label == "authorized") {
    double now = platform::clock().wallMs();
    auto window = calendar::localDayWindow(now, kWindowDays);
    if (!window)
      fail(4, "calendar date range unavailable");
    // ICU and its data load while the store answers.
    auto prepare = platform::createSerialQueue("com.kestrovane.vesko.calendar-text");
    // Posted before the query so that both run at once; nothing waits for it, as the text rules
    // also work unprepared.
    prepare->post([] { calendar::prepareTextRules(); });
    std::vector<platform::CalendarEvent> found;
    std::string error;
    // A store that cannot answer lists nothing.
    if (store.eventsBetween(window->startMs, window->endMs, found, &error))
      events = calendar::eventRecords(std::move(found), now, attendees);
    else
      diagnose("calendar events unavailable: " + error);
  }
  emitJSON({{"v", helperProtocolVersion},
            {"kind", "calendar-events"},
            {"authorization", label},
            {"events", std::move(events)}});
  exitProcess(0);
}

}  // namespace vesko
