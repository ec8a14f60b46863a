/*
 * Checks how events from the calendar store become the records of the listing and the details
 * view. Window tests switch the process's time zone and compare day boundaries. Listing tests
 * build events in memory, pass them through eventRecords and read the encoded JSON back with a
 * second library, which covers filtering, sorting, cuts and the encoder together. The last test
 * does the same for a single event's details, where other limits apply.
 */
#include "helper/calendar/calendar_listing.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include "helper/core/emit.h"

namespace vesko::calendar {
namespace {

using platform::CalendarEvent;
using platform::CalendarParticipant;

constexpr int64_t kNow = 1798797600000;  // 2027-01-01T10:00:00Z
constexpr int64_t kMinute = 60000;

// The encoder takes an object, so the array travels under the key "a" and is unwrapped after
// parsing.
nlohmann::json asJSON(json::Array a) {
  json::TextBuffer line;
  EXPECT_TRUE(encodeJSONLine({{"a", std::move(a)}}, line));
  return nlohmann::json::parse(line.view())["a"];
}

CalendarEvent timed(std::string id, int64_t start, int64_t end, std::optional<std::string> title) {
  CalendarEvent e;
  e.identifier = std::move(id);
  e.startMs = start;
  e.endMs = end;
  e.title = std::move(title);
  return e;
}

// Sets the time zone for one scope and restores the old one at its end. TZ belongs to the whole
// process, so no other thread may use local time meanwhile.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    const char* old = getenv("TZ");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new value of TZ.
    tzset();
  }
  ~LocalZone() {
    // A variable that was not set before is removed again, since an empty TZ is not the same as
    // none.
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(CalendarListing, WindowStartsAtLocalMidnightAndSpansEightCalendarDays) {
  // The start is local midnight and the length is given in hours. Eight plain days make 192; with
  // one day of 23 hours it is 7 * 24 + 23 = 191, and with one of 25 hours 193. Adding a fixed 192
  // hours would fail the last two rows.
  struct Case {
    const char* zone;
    int64_t now;
    int64_t start;
    int64_t hours;
  } cases[] = {
      {"UTC", kNow, 1798761600000, 192},
      // 2027-01-01 01:30 in Berlin is still 2026-12-31 in UTC.
      {"Europe/Berlin", 1798763400000, 1798758000000, 192},
      // Berlin springs forward on 2027-03-28: one day of the window has 23 hours.
      {"Europe/Berlin", 1805968800000, 1805929200000, 191},
      // New York falls back on 2027-11-07: one day has 25 hours.
      {"America/New_York", 1825257600000, 1825214400000, 193},
  };
  for (auto& c : cases) {
    LocalZone zone(c.zone);
    auto w = localDayWindow(double(c.now), 8);
    // ASSERT guards the reads below. Leaving the test here still runs the destructor that restores
    // the zone.
    ASSERT_TRUE(w) << c.zone;
    EXPECT_EQ(w->startMs, c.start) << c.zone << " " << c.now;
    EXPECT_EQ(w->endMs - w->startMs, c.hours * 3600000) << c.zone << " " << c.now;
  }
}

TEST(CalendarListing, FiltersKeepOnlyUpcomingTimedEventsTheUserHasNotDeclined) {
  CalendarParticipant me{"Me", "mailto:me@x.example", platform::kParticipantDeclined, 1, true};
  std::vector<CalendarEvent> events;
  events.push_back(timed("in-progress", kNow - 60 * kMinute, kNow + 10 * kMinute, "A"));
  events.push_back(timed("ended", kNow - 60 * kMinute, kNow - kMinute, "B"));
  // The boundary case: an event that ends exactly now is still listed.
  events.push_back(timed("ends-now", kNow - 60 * kMinute, kNow, "C"));
  events.push_back(timed("all-day", kNow, kNow + 1440 * kMinute, "D"));
  events.back().isAllDay = true;
  events.push_back(timed("cancelled", kNow + kMinute, kNow + 2 * kMinute, "E"));
  events.back().status = platform::kEventCanceled;
  events.push_back(timed("declined", kNow + kMinute, kNow + 2 * kMinute, "F"));
  // The list holds a copy of the participant, so the new status set below for the tentative event
  // leaves this one declined.
  events.back().attendees = std::vector<CalendarParticipant>{me};
  events.push_back(timed("tentative", kNow + kMinute, kNow + 2 * kMinute, "G"));
  me.status = platform::kParticipantTentative;
  events.back().attendees = std::vector<CalendarParticipant>{me};
  events.push_back(timed("no-start", 0, 0, "H"));
  // An event without a start is dropped, whereas one without an end is kept and ends when it
  // starts.
  events.back().startMs.reset();
  events.push_back(timed("no-end", kNow + 5 * kMinute, 0, "I"));
  events.back().endMs.reset();
  // Three fallbacks in one event: the empty identifier becomes "event", the title of blanks,
  // including a Unicode one, becomes "Untitled meeting", and an end before the start is passed on
  // unchanged.
  events.push_back(timed("", kNow + 6 * kMinute, kNow + 4 * kMinute, " \t\xE2\x80\x83"));

  auto records = asJSON(eventRecords(std::move(events), double(kNow), false));
  std::vector<std::string> ids;
  for (auto& r : records)
    ids.push_back(r["id"]);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"in-progress", "ends-now", "tentative", "no-end", "event"}));
  // Tentative is enough to stay in the list but does not count as accepted.
  EXPECT_EQ(records[2]["accepted"], false);
  EXPECT_EQ(records[3]["endAt"], records[3]["startAt"]);
  EXPECT_EQ(records[4]["title"], "Untitled meeting");
  EXPECT_EQ(records[4]["endAt"], kNow + 4 * kMinute);  // as the store says
  // The last argument was false, so the records carry no attendee fields.
  EXPECT_FALSE(records[0].contains("attendees"));
}

TEST(CalendarListing, StableSortByStartThenNormalisedTitleThenStoreOrder) {
  std::vector<CalendarEvent> events;
  int64_t t = kNow + 60 * kMinute;
  events.push_back(timed("alpha", t, t + kMinute, "alpha"));
  // By title alone "Aaa" would come before "Zulu", but it starts a minute later and so goes last.
  events.push_back(timed("later", t + kMinute, t + 2 * kMinute, "Aaa"));
  events.push_back(timed("Zulu", t, t + kMinute, "Zulu"));
  events.push_back(timed("e-composed", t, t + kMinute, "\xC3\xA9"));     // é
  // Both spellings of é are equal once normalised, so their order in the store decides. "Zulu"
  // before "alpha" shows that case is not folded.
  events.push_back(timed("e-decomposed", t, t + kMinute, "e\xCC\x81"));  // e + combining acute
  events.push_back(timed("untitled", t, t + kMinute, std::nullopt));
  events.push_back(timed("blank", t, t + kMinute, " "));
  auto records = asJSON(eventRecords(std::move(events), double(kNow), false));
  std::vector<std::string> ids;
  for (auto& r : records)
    ids.push_back(r["id"]);
  // Missing title sorts as empty text; the raw title " " comes before letters.
  EXPECT_EQ(ids, (std::vector<std::string>{"untitled", "blank", "Zulu", "alpha", "e-composed",
                                           "e-decomposed", "later"}));
}

TEST(CalendarListing, CutsAndLimits) {
  std::vector<CalendarEvent> events;
  // Added from the latest to the earliest, so index 0 holds e69 and index 69 holds e0, and the
  // listing has to sort before it cuts to 60.
  for (int i = 69; i >= 0; --i)
    events.push_back(timed(std::string("e").append(std::to_string(i)), kNow + i * kMinute,
                           kNow + (i + 1) * kMinute, std::string(200, 'x')));
  events[0].identifier = std::string(300, 'i');
  std::vector<CalendarParticipant> attendees;
  attendees.push_back({"Me", "mailto:me@x.example", 2, 1, true});
  // Every second attendee has no name. The total is far above the limits, which must hold for very
  // large meetings.
  for (int i = 0; i < 10000; ++i)
    attendees.push_back({i % 2 ? std::optional<std::string>(std::string(100, 'n')) : std::nullopt,
                         std::string("mailto:a").append(std::to_string(i)).append("@x.example"), 0,
                         1, false});
  events[69].attendees = attendees;                                       // e0, the first listed
  events[68].attendees = std::vector<CalendarParticipant>{attendees[0]};  // only me

  auto records = asJSON(eventRecords(std::move(events), double(kNow), true));
  ASSERT_EQ(records.size(), 60u);
  EXPECT_EQ(records[0]["id"], "e0");
  EXPECT_EQ(records[59]["id"], "e59");
  EXPECT_EQ(records[0]["title"].get<std::string>().size(), 160u);
  EXPECT_EQ(records[0]["attendees"].size(), 20u);
  // The attendee numbered 0 has no name and is left out of the names, so the first one is cut from
  // 100 characters to 80.
  EXPECT_EQ(records[0]["attendees"][0].get<std::string>().size(), 80u);
  ASSERT_EQ(records[0]["attendeePeople"].size(), 40u);
  // The user is left out of the people, while someone without a name still appears with the
  // address.
  EXPECT_EQ(records[0]["attendeePeople"][0]["email"], "a0@x.example");
  EXPECT_EQ(records[1]["attendees"], nlohmann::json::array());
  EXPECT_EQ(records[1]["attendeePeople"], nlohmann::json::array());
  EXPECT_EQ(records[2]["attendeePeople"], nlohmann::json::array());  // no list at all
}

TEST(CalendarListing, DetailsRecord) {
  CalendarEvent e = timed("x", kNow, kNow + kMinute, "T");
  e.location = std::string(600, 'l') + "\n";
  e.url = "https://calendar.example.com/e/1";
  e.notes = "\n\n \n";
  e.organizer = CalendarParticipant{"Me", "mailto:me@x.example", 2, 1, true};
  e.attendees.emplace();
  // More than the 100 that are kept, with the user at index 3, inside the part that survives.
  for (int i = 0; i < 150; ++i)
    e.attendees->push_back({std::nullopt, "mailto:a@x.example", 0, 1, i == 3});
  e.timeZone = "Europe/Berlin";
  std::string id(300, 'i');
  auto r = asJSON({eventDetailsRecord(e, id)})[0];
  // The ID comes from the second argument, not from the event's own "x", and is cut from 300
  // characters to 256.
  EXPECT_EQ(r["id"], std::string(256, 'i'));
  EXPECT_EQ(r["location"], std::string(500, 'l'));
  EXPECT_EQ(r["url"], "https://calendar.example.com/e/1");
  // Notes of nothing but blanks are omitted instead of being sent empty.
  EXPECT_FALSE(r.contains("notes"));
  EXPECT_EQ(r["organizer"]["isMe"], true);
  ASSERT_EQ(r["attendees"].size(), 100u);
  // Unlike the listing, the details keep the user among the attendees and mark the entry.
  EXPECT_EQ(r["attendees"][3]["isMe"], true);
  EXPECT_EQ(r["timeZone"], "Europe/Berlin");

  CalendarEvent bare;
  bare.url = "not a url";
  auto b = asJSON({eventDetailsRecord(bare, "y")})[0];
  // Attendees are an empty array even when the event has no list, and a URL that does not parse is
  // left out.
  EXPECT_EQ(b, nlohmann::json::parse(R"({"id":"y","attendees":[]})"));
}

}  // namespace
}  // namespace vesko::calendar
