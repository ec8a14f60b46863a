/*
 * Checks the rules that read meaning out of a calendar event's text and participants. Host and
 * link tests come first, since a join link is found by searching the event's URL and location for
 * links and keeping those on a meeting host. The tests after them cover the platform name, the
 * account's email address, acceptance, the two JSON forms of a participant and the authorization
 * labels. Events are built in memory, and JSON is compared after parsing, so the order of keys
 * does not matter.
 */
#include "helper/calendar/calendar_rules.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "helper/calendar/link_finder.h"
#include "helper/core/emit.h"

namespace vesko::calendar {
namespace {

// Leaving out the location gives an event that has none, which is not the same as an empty one.
CalendarEvent withURL(std::optional<std::string> url, std::optional<std::string> location = {}) {
  CalendarEvent e;
  e.url = std::move(url);
  e.location = std::move(location);
  return e;
}

// Encodes with the program's own writer and reads back with another library, so a fault in the
// writer cannot hide itself.
nlohmann::json asJSON(const json::Object& o) {
  json::TextBuffer line;
  EXPECT_TRUE(encodeJSONLine(o, line));
  return nlohmann::json::parse(line.view());
}

TEST(CalendarRules, AllowedHosts) {
  // Subdomains are allowed for some hosts and not for others: acme.zoom.us passes,
  // x.meet.google.com does not. The dot before the domain matters, because evilzoom.us also ends
  // in zoom.us. Letter case is ignored, but a trailing dot is refused.
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"meet.google.com", true},
      {"MEET.Google.com", true},
      {"x.meet.google.com", false},
      {"zoom.us", true},
      {"acme.zoom.us", true},
      {"us02web.zoom.us", true},
      {"evilzoom.us", false},
      {"zoom.us.evil.com", false},
      {"zoom.com", false},
      {"teams.microsoft.com", true},
      {"x.teams.microsoft.com", false},
      {"teams.cloud.microsoft", true},
      {"eu.teams.cloud.microsoft", true},
      {"teams.live.com", true},
      {"x.teams.live.com", false},
      {"webex.com", true},
      {"acme.webex.com", true},
      {"slack.com", false},
      {"app.slack.com", false},
      {"", false},
      {"zoom.us.", false},
      {"::1", false},
  };
  for (auto& c : cases)
    EXPECT_EQ(allowedHost(c.host), c.allowed) << c.host;
}

TEST(CalendarRules, JoinLinks) {
  struct Case {
    const char* name;
    std::optional<std::string> url, location, join;
  } cases[] = {
      {"subdomain URL whole, case kept", "https://Acme.ZOOM.us/j/123?pwd=x", std::nullopt,
       "https://Acme.ZOOM.us/j/123?pwd=x"},
      {"URL on another host ignored; bare link as written", "https://calendar.example.com/e/1",
       "Room 4 / zoom.us/j/987", "zoom.us/j/987"},
      {"second link of the location", std::nullopt,
       "Agenda https://docs.example.com/a, join https://acme.webex.com/meet/x.",
       "https://acme.webex.com/meet/x"},
      {"secondary domain is no join link", "https://zoom.com/j/1", "https://zoom.com/j/2",
       std::nullopt},
      {"huddle only", std::nullopt, "Slack huddle in #team", std::nullopt},
      {"slack host never joins", "https://app.slack.com/huddle/T1/C2", std::nullopt, std::nullopt},
      {"URL first, then location", "https://meet.google.com/abc-defg-hij", "https://zoom.us/j/1",
       "https://meet.google.com/abc-defg-hij"},
      {"unparsable URL falls back to location", "https://zoom.us/j/1 2",
       "(https://teams.microsoft.com/l/meetup-join/19%3a)",
       "https://teams.microsoft.com/l/meetup-join/19%3a"},
      {"user name before the host", "https://evil.example@zoom.us/j/1", std::nullopt,
       "https://evil.example@zoom.us/j/1"},
      {"meeting host as user name", "https://zoom.us@evil.example/j/1", std::nullopt, std::nullopt},
      {"IPv6 host", "https://[::1]/zoom.us", "http://[2001:db8::1]/j/1", std::nullopt},
      {"an address is not a link to its domain", std::nullopt, "organizer: alice@zoom.us",
       std::nullopt},
      {"app scheme", "zoommtg://zoom.us/join?confno=1", std::nullopt,
       "zoommtg://zoom.us/join?confno=1"},
      {"msteams scheme in location", std::nullopt, "msteams://teams.microsoft.com/l/meetup-join/x",
       "msteams://teams.microsoft.com/l/meetup-join/x"},
      // Only web and the services' own schemes may be opened.
      {"javascript URL", "javascript://zoom.us/%0Aalert(1)", std::nullopt, std::nullopt},
      {"file URL", "file://zoom.us/etc/passwd", "file://zoom.us/x", std::nullopt},
      {"another application's scheme", "ssh://zoom.us", "vnc://meet.google.com/x", std::nullopt},
      {"upper-case scheme", std::nullopt, "HTTPS://ZOOM.US/J/5", "HTTPS://ZOOM.US/J/5"},
      {"in typographic quotes", std::nullopt, "Join “https://acme.zoom.us/j/1”.",
       "https://acme.zoom.us/j/1"},
      {"www prefix", std::nullopt, "www.webex.com/meet/bob", "www.webex.com/meet/bob"},
      {"port and non-ASCII path", std::nullopt, "https://zoom.us:443/j/1?n=Café now",
       "https://zoom.us:443/j/1?n=Café"},
      {"longer than any meeting link", std::string("https://zoom.us/j/").append(2040, '1'),
       std::string("zoom.us/").append(3000, 'x').append(" zoom.us/j/2"), "zoom.us/j/2"},
  };
  for (auto& c : cases)
    EXPECT_EQ(conferenceJoinURL(withURL(c.url, c.location)), c.join) << c.name;
}

TEST(CalendarRules, LinkFinder) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> links;  // text, completed URL
  } cases[] = {
      {"see zoom.us/j/1.", {{"zoom.us/j/1", "http://zoom.us/j/1"}}},
      {"(https://x.example/a_(b)) and www.y.example",
       {{"https://x.example/a_(b)", "https://x.example/a_(b)"},
        {"www.y.example", "http://www.y.example"}}},
      {"mail bob@zoom.us or mailto:carol@x.example",
       {{"bob@zoom.us", "mailto:bob@zoom.us"},
        {"mailto:carol@x.example", "mailto:carol@x.example"}}},
      {"Join:https://a.example/é\xE2\x80\x83next",
       {{"https://a.example/é", "https://a.example/%C3%A9"}}},
      {"e.g. v1.2 file.x a..b -zoom.us", {}},
      {"http:// nothing", {}},
      {"bad \xFF\xFEzoom.us/x", {{"zoom.us/x", "http://zoom.us/x"}}},
      {"Join:\xC2\xA0zoom.us/j/1 or éwebex.com", {{"zoom.us/j/1", "http://zoom.us/j/1"}}},
      // Punctuation and symbols beyond ASCII end a link like blanks do.
      {"“https://zoom.us/j/1” «meet.google.com/a-b»",
       {{"https://zoom.us/j/1", "https://zoom.us/j/1"},
        {"meet.google.com/a-b", "http://meet.google.com/a-b"}}},
      {"会议：zoom.us/j/2。请准时 「www.webex.com」",
       {{"zoom.us/j/2", "http://zoom.us/j/2"}, {"www.webex.com", "http://www.webex.com"}}},
      {"https://zoom.us/j/3\xF0\x9F\x8E\x89!", {{"https://zoom.us/j/3", "https://zoom.us/j/3"}}},
  };
  for (auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    std::string_view text(c.text);
    // Begin and end are byte offsets into the text, with end one past the link, so the slice has
    // to be taken from the same bytes that were searched.
    for (auto& l : findLinks(text))
      got.emplace_back(std::string(text.substr(l.begin, l.end - l.begin)), l.url);
    EXPECT_EQ(got, c.links) << c.text;
  }
}

TEST(CalendarRules, LinkFinderStaysLinearOnLongRuns) {
  // Each shape defeats a different shortcut; none may take quadratic time.
  for (std::string unit : {"a.", "(a", "a@", "a-", ")", "x://.", "zoom.us/", "é"}) {
    // Grows to at least a million bytes. Work that rises with the square of the length would take
    // around a million million steps, which shows as a test that does not finish in reasonable
    // time.
    std::string text;
    while (text.size() < 1000000)
      text += unit;
    (void)findLinks(text);
  }
}

TEST(CalendarRules, Platforms) {
  // These names follow a table of their own, not the list of allowed hosts: zoom.com counts as
  // zoom although it gives no join link, while webex.com and teams.cloud.microsoft may be joined
  // but have no name here. URL and location are both considered, so zoom.us in the location wins
  // over meet.google.com in the URL.
  struct Case {
    std::optional<std::string> url, location, platform;
  } cases[] = {
      {"https://us02web.ZOOM.US/j/1", std::nullopt, "zoom"},
      {std::nullopt, "zoom.com/j/1", "zoom"},
      {std::nullopt, "Meet: MEET.GOOGLE.COM/abc", "google-meet"},
      {"https://teams.live.com/meet/1", std::nullopt, "teams"},
      {"https://teams.cloud.microsoft/meet/1", std::nullopt, std::nullopt},
      {"https://acme.webex.com/x", std::nullopt, std::nullopt},
      {std::nullopt, "Slack HUDDLE", "slack"},
      {"https://meet.google.com/x", "zoom.us", "zoom"},  // table order, not text order
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (auto& c : cases)
    EXPECT_EQ(calendarMeetingPlatform(withURL(c.url, c.location)), c.platform)
        << c.url.value_or("-") << " " << c.location.value_or("-");
}

TEST(CalendarRules, AccountEmail) {
  // The part before the @ may have 64 characters; the 65th makes the address invalid.
  std::string local64(64, 'a'), local65(65, 'a');
  // The source's name is tried first and the calendar's own name second. The address found is
  // trimmed, Unicode blanks included, and lower-cased. The last row has 2 + 250 + 4 = 256
  // characters, two above the limit.
  struct Case {
    std::optional<std::string> source;
    std::optional<std::string> calendar;
    std::optional<std::string> email;
  } cases[] = {
      {"  Alice.Smith@Example.COM \n", "Work", "alice.smith@example.com"},
      {"Google", "bob@example.org", "bob@example.org"},
      {"Google", "Work", std::nullopt},
      {std::nullopt, "carol@example.org", "carol@example.org"},
      {local64 + "@example.com", std::nullopt, local64 + "@example.com"},
      {local65 + "@example.com", std::nullopt, std::nullopt},
      {"a b@example.com", std::nullopt, std::nullopt},
      {"a@example.c", std::nullopt, std::nullopt},
      {"a@@example.com", std::nullopt, std::nullopt},
      {"\xE3\x80\x80"
       "d@example.com\xC2\xA0",
       std::nullopt, "d@example.com"},  // Unicode blanks
      {std::string("a@").append(250, 'b').append(".com"), std::nullopt, std::nullopt},  // > 254
  };
  for (auto& c : cases) {
    CalendarEvent e;
    if (c.calendar || c.source)
      e.calendar = platform::CalendarInfo{c.calendar.value_or(""), c.source};
    EXPECT_EQ(calendarAccountEmail(e), c.email) << c.source.value_or("-");
  }
  // An event that belongs to no calendar has no account either.
  EXPECT_EQ(calendarAccountEmail(CalendarEvent{}), std::nullopt);
}

TEST(CalendarRules, Accepted) {
  using P = CalendarParticipant;
  // Keeps a missing attendee list apart from a list that is present, as both forms can occur.
  auto event = [](std::optional<std::vector<P>> attendees) {
    CalendarEvent e;
    e.attendees = std::move(attendees);
    return e;
  };
  P me{"Me", "mailto:me@x.example", platform::kParticipantTentative, 1, true};
  P other{"O", "mailto:o@x.example", platform::kParticipantDeclined, 1, false};
  EXPECT_TRUE(calendarEventAccepted(event(std::nullopt)));
  // Only the user's own answer counts. Another person's refusal changes nothing, and a list
  // without the user is treated as accepted.
  EXPECT_TRUE(calendarEventAccepted(event(std::vector<P>{other})));
  // The user comes second here, so the search must not stop at the first attendee.
  EXPECT_FALSE(calendarEventAccepted(event(std::vector<P>{other, me})));
  me.status = platform::kParticipantAccepted;
  EXPECT_TRUE(calendarEventAccepted(event(std::vector<P>{me})));
}

TEST(CalendarRules, ParticipantForms) {
  // Each participant is checked in two forms. The details decode the address and give a status;
  // the listing keeps the address as written in the URL and gives a kind. An address without an @
  // is dropped from the details but stays in the listing. Blank names are omitted from both.
  // Status 5 has no label in the details, and an unknown type counts as a person.
  struct Case {
    const char* name;
    CalendarParticipant p;
    const char* details;
    const char* listing;
  } cases[] = {
      {"percent-encoded address",
       {"  Zoë  ", "mailto:zo%C3%AB%40x.example", 2, 1, false},
       R"({"name":"Zoë","email":"zoë@x.example","status":"accepted"})",
       R"({"name":"Zoë","email":"zo%C3%AB%40x.example","kind":"person"})"},
      {"malformed escape kept as written",
       {std::nullopt, "MAILTO:a%zz@x.example", 3, 2, true},
       R"({"email":"a%zz@x.example","status":"declined","isMe":true})",
       R"({"kind":"resource","declined":true})"},  // no URL, so no scheme
      {"not a mailto URL",
       {"", "https://x.example/u/1", 4, 4, false},
       R"({"status":"tentative"})",
       R"({"kind":"group"})"},
      {"delegated, no @",
       {"\n", "mailto:nobody", 5, 3, false},
       R"({})",
       R"({"email":"nobody","kind":"resource"})"},
      {"pending, unknown type",
       {"P", "mailto:p@x.example", 1, 0, false},
       R"({"name":"P","email":"p@x.example","status":"pending"})",
       R"({"name":"P","email":"p@x.example","kind":"person"})"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(asJSON(calendarParticipant(c.p)), nlohmann::json::parse(c.details)) << c.name;
    EXPECT_EQ(asJSON(calendarAttendeePerson(c.p)), nlohmann::json::parse(c.listing)) << c.name;
  }
  // Name limits count user-perceived characters: 200 and 80.
  std::string flags;
  // Each flag is one character to a reader but two code points and eight bytes. A cut counted in
  // bytes or code points would keep too few flags and could split one in half.
  for (int i = 0; i < 300; ++i)
    flags += "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // one flag, two code points
  CalendarParticipant p{flags, "mailto:x@y.example", 0, 1, false};
  auto details = asJSON(calendarParticipant(p));
  auto listing = asJSON(calendarAttendeePerson(p));
  // 200 flags make 1600 bytes here, and 80 flags make 640 in the listing.
  EXPECT_EQ(details["name"].get<std::string>().size(), 200u * 8);
  EXPECT_EQ(listing["name"].get<std::string>().size(), 80u * 8);
}

TEST(CalendarRules, AuthorizationLabels) {
  // The position in the array is the status code, so the order is part of what is checked.
  const char* labels[] = {"not-determined", "restricted", "denied", "authorized", "write-only"};
  for (int s = 0; s < 5; ++s)
    EXPECT_EQ(calendarAuthorizationLabel(s), labels[s]);
  // The first code past the table and a negative one must both give the fallback, not a read
  // outside the table.
  EXPECT_EQ(calendarAuthorizationLabel(5), "unavailable");
  EXPECT_EQ(calendarAuthorizationLabel(-1), "unavailable");
}

}  // namespace
}  // namespace vesko::calendar
