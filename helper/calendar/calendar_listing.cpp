/*
 * Turns the store's calendar events into JSON records. localDayWindow gives the range to query;
 * eventRecords then filters, sorts and cuts what came back and builds each listing entry with
 * eventRecord, while eventDetailsRecord makes the fuller form of one event. Titles, names, places
 * and notes are trimmed before they are cut to length. The filter has to come first: endOf, the
 * sort and eventRecord read startMs unchecked.
 */
#include "helper/calendar/calendar_listing.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <string>

#include "helper/calendar/calendar_rules.h"
#include "platform/common/icu.h"

namespace vesko::calendar {
namespace {

constexpr size_t kMaxEvents = 60;
constexpr size_t kMaxAttendeeNames = 20;
constexpr size_t kMaxAttendeePeople = 40;
constexpr size_t kMaxDetailAttendees = 100;

bool declinedByUser(const platform::CalendarEvent& e) {
  if (!e.attendees)
    return false;
  for (auto& a : *e.attendees)
    if (a.isCurrentUser && a.status == platform::kParticipantDeclined)
      return true;
  return false;
}

// An event without an end lasts no time.
int64_t endOf(const platform::CalendarEvent& e) {
  // The fallback is evaluated even when there is an end, so startMs must be set in either case.
  return e.endMs.value_or(*e.startMs);
}

json::Object eventRecord(const platform::CalendarEvent& e, bool withAttendees) {
  json::Object r;
  r.emplace_back("id",
                 e.identifier.empty() ? std::string("event") : firstCharacters(e.identifier, 256));
  std::string title = e.title ? trimmed(*e.title) : std::string();
  r.emplace_back("title",
                 title.empty() ? std::string("Untitled meeting") : firstCharacters(title, 160));
  r.emplace_back("startAt", *e.startMs);
  r.emplace_back("endAt", endOf(e));
  r.emplace_back("accepted", calendarEventAccepted(e));
  if (auto p = calendarMeetingPlatform(e))
    r.emplace_back("platform", *p);
  if (auto u = conferenceJoinURL(e))
    r.emplace_back("joinUrl", *u);
  if (auto a = calendarAccountEmail(e))
    r.emplace_back("accountEmail", *a);
  if (withAttendees) {
    json::Array names, people;
    if (e.attendees) {
      for (auto& a : *e.attendees) {
        if (a.isCurrentUser)
          continue;
        // Names and people fill separately: an attendee without a name takes a place only among
        // the people, so positions in the two lists need not match. With 50 named attendees, names
        // stop at 20 and the loop ends once people reach 40.
        if (names.size() < kMaxAttendeeNames && a.name) {
          std::string n = trimmed(*a.name);
          if (!n.empty())
            names.emplace_back(firstCharacters(n, 80));
        }
        if (people.size() < kMaxAttendeePeople)
          people.emplace_back(calendarAttendeePerson(a));
        if (names.size() == kMaxAttendeeNames && people.size() == kMaxAttendeePeople)
          break;
      }
    }
    // Written even when empty, so a record without these keys means that attendees were not asked
    // for.
    r.emplace_back("attendees", std::move(names));
    r.emplace_back("attendeePeople", std::move(people));
  }
  return r;
}

}  // namespace

std::optional<TimeWindow> localDayWindow(double nowMs, int days) {
  if (!std::isfinite(nowMs) || std::fabs(nowMs) > 9e18)  // beyond 64-bit seconds
    return std::nullopt;
  // Floor and not truncation, so times before 1970 also round down: -1500 ms becomes second -2,
  // not -1.
  time_t now = static_cast<time_t>(std::floor(nowMs / 1000.0));
  struct tm day;
  if (!localtime_r(&now, &day))
    return std::nullopt;
  day.tm_hour = day.tm_min = day.tm_sec = 0;
  day.tm_isdst = -1;  // whichever offset midnight has
  // Copied before mktime runs, because mktime fills in tm_isdst and would hand today's offset to
  // the last day.
  struct tm last = day;
  // mktime carries an overflowing day into the next month: 28 January plus 8 is day 36, which
  // becomes 5 February. Adding 86400-second days instead would miss midnight across a clock
  // change.
  last.tm_mday += days;
  time_t start = mktime(&day);
  time_t end = mktime(&last);
  // mktime reports failure as -1. A days value of zero or less ends here too, as the end would not
  // lie after the start.
  if (start == time_t(-1) || end == time_t(-1) || end <= start)
    return std::nullopt;
  return TimeWindow{int64_t(start) * 1000, int64_t(end) * 1000};
}

json::Array eventRecords(std::vector<platform::CalendarEvent> events,
                         double nowMs,
                         bool withAttendees) {
  // Points into events, which this function owns and does not resize. The normalized title is kept
  // so that the sort need not compute it for each comparison.
  struct Kept {
    platform::CalendarEvent* event;
    std::string sortTitle;
  };
  std::vector<Kept> kept;
  for (auto& e : events) {
    // The startMs test must stand before endOf. A meeting under way stays listed, and so does one
    // that ends exactly at nowMs.
    if (e.isAllDay || !e.startMs || double(endOf(e)) < nowMs ||
        e.status == platform::kEventCanceled || declinedByUser(e))
      continue;
    kept.push_back({&e, normalized(e.title.value_or(std::string()))});
  }
  // Byte order of UTF-8 is code point order.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (*a.event->startMs != *b.event->startMs)
      return *a.event->startMs < *b.event->startMs;
    // With equal titles too, the stable sort keeps the store's order.
    return a.sortTitle < b.sortTitle;
  });
  // Cut after sorting, so the earliest 60 remain.
  if (kept.size() > kMaxEvents)
    kept.resize(kMaxEvents);
  json::Array records;
  records.reserve(kept.size());
  for (auto& k : kept)
    records.emplace_back(eventRecord(*k.event, withAttendees));
  return records;
}

json::Object eventDetailsRecord(const platform::CalendarEvent& e, std::string_view id) {
  json::Object r;
  r.emplace_back("id", firstCharacters(id, 256));
  if (e.location) {
    std::string l = trimmed(*e.location);
    if (!l.empty())
      r.emplace_back("location", firstCharacters(l, 500));
  }
  if (auto u = eventURL(e))
    r.emplace_back("url", firstCharacters(*u, 2048));
  if (e.notes) {
    std::string n = trimmed(*e.notes);
    if (!n.empty())
      r.emplace_back("notes", firstCharacters(n, 8000));
  }
  if (e.organizer)
    r.emplace_back("organizer", calendarParticipant(*e.organizer));
  json::Array attendees;
  if (e.attendees) {
    // Takes the first 100 in the store's order, the user included, whom the listing form leaves
    // out.
    size_t n = std::min(e.attendees->size(), kMaxDetailAttendees);
    for (size_t i = 0; i < n; ++i)
      attendees.emplace_back(calendarParticipant((*e.attendees)[i]));
  }
  r.emplace_back("attendees", std::move(attendees));
  if (e.timeZone)
    r.emplace_back("timeZone", *e.timeZone);
  return r;
}

}  // namespace vesko::calendar
