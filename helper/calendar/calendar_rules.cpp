/*
 * Derives what the records say of an event and its people from the raw calendar fields. Texts pass
 * through small helpers that settle simple ASCII cases themselves and hand the rest to ICU. A join
 * link must pass the host and scheme rules, while the service label rests on a plain substring
 * search, so an event can have a label and no link. The only shared state is the account pattern,
 * compiled on first use, which prepareTextRules can bring forward on another thread.
 */
#include "helper/calendar/calendar_rules.h"

#include <array>
#include <memory>

#include "helper/calendar/link_finder.h"
#include "helper/core/meeting_hosts.h"
#include "platform/common/icu.h"
#include "platform/common/strings.h"
#include "platform/common/url.h"
#include "platform/common/utf8.h"

namespace vesko::calendar {
namespace {

// No meeting link is this long; one that is would take the whole listing
// past its line limit, so it is no join link.
constexpr size_t kMaxJoinURLBytes = 2048;

bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// The byte before the suffix must be a dot: for the domain "example.com", "a.example.com" matches
// and "badexample.com" does not. The strict size test keeps that index from falling below zero.
bool equalsOrSubdomain(std::string_view host, std::string_view domain) {
  if (host == domain)
    return true;
  return host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}

// Touches only the bytes A to Z, so multi-byte UTF-8 stays whole and the locale plays no part.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z')
      c = char(c + ('a' - 'A'));
  return out;
}

// A parsed URL whose host may open a meeting in the host application.
bool joinable(const url::Parts& parts, bool schemeWritten) {
  if (!parts.host || !allowedHost(*parts.host))
    return false;
  return !schemeWritten || (parts.scheme && joinScheme(*parts.scheme));
}

// Fails on a malformed escape and on bytes that are not UTF-8 once decoded.
std::optional<std::string> percentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text: in "a%40" i + 2 is 3, below the size 4, but in "a%4"
    // it equals the size 3 and decoding fails.
    if (i + 2 >= s.size())
      return std::nullopt;
    int hi = strings::hexDigit(s[i + 1]), lo = strings::hexDigit(s[i + 2]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    out += char(hi << 4 | lo);
    i += 2;
  }
  // Checked on the whole result, because one character may be spread over several escapes, as in
  // "%C3%A9".
  if (!utf8::isValid(out))
    return std::nullopt;
  return out;
}

// Null when the pattern does not compile, so callers must test it. The static is initialized once
// even if two threads arrive together. The anchors make find cover the whole text, not an address
// inside a longer title.
const icu::Regex* accountPattern() {
  static const std::unique_ptr<icu::Regex> pattern =
      icu::Regex::compile("^[^\\s@]{1,64}@[^\\s@]+\\.[^\\s@]{2,}$", nullptr);
  return pattern.get();
}

}  // namespace

void prepareTextRules() {
  (void)icu::nfc("e\xCC\x81");
  (void)icu::graphemePrefix(
      "a\xCC\x81"
      "b",
      1);
  (void)icu::trim(
      "\xC2\xA0"
      "a");
  (void)icu::lower("A");
  (void)accountPattern();
}

// Most texts are short or plain ASCII: the answers below are certain
// without ICU, and the listing asks thousands of them.

std::string firstCharacters(std::string_view text, size_t n) {
  if (text.size() <= n)  // a character takes at least one byte
    return std::string(text);
  return icu::graphemePrefix(text, n);
}

std::string trimmed(std::string_view text) {
  // An ASCII non-blank at both ends proves there is nothing to trim, whatever lies between. A
  // non-ASCII byte at either end leaves the decision to ICU.
  auto solid = [](unsigned char c) { return c < 0x80 && c != ' ' && (c < 0x09 || c > 0x0D); };
  if (!text.empty() && solid(text.front()) && solid(text.back()))
    return std::string(text);
  return icu::trim(text);
}

std::string normalized(std::string_view text) {
  // Pure ASCII is already in NFC; a single byte of 0x80 or more sends the whole text to ICU.
  for (unsigned char c : text)
    if (c >= 0x80)
      return icu::nfc(text);
  return std::string(text);
}

std::string lowered(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80)
      return icu::lower(text);
  return asciiLower(text);
}

std::string calendarAuthorizationLabel(int status) {
  switch (status) {
    case platform::kNotDetermined:
      return "not-determined";
    case platform::kRestricted:
      return "restricted";
    case platform::kDenied:
      return "denied";
    case platform::kAuthorized:
      return "authorized";
    case platform::kWriteOnly:
      return "write-only";
    default:
      return "unavailable";
  }
}

bool allowedHost(std::string_view host) {
  std::string h = lowered(host);
  // Some hosts must match exactly, while the domains also admit their subdomains. The service
  // table in calendarMeetingPlatform is wider: it also names zoomSecondaryDomain and slackDomain,
  // which give a label but no join link here.
  return h == googleMeetHost || equalsOrSubdomain(h, zoomPrimaryDomain) || h == teamsWorkHost ||
         equalsOrSubdomain(h, teamsCloudHost) || h == teamsConsumerHost ||
         equalsOrSubdomain(h, webexDomain);
}

bool joinScheme(std::string_view scheme) {
  static constexpr std::array<std::string_view, 5> kSchemes = {"https", "http", "zoommtg", "zoomus",
                                                               "msteams"};
  std::string s = asciiLower(scheme);
  for (auto k : kSchemes)
    if (s == k)
      return true;
  return false;
}

std::optional<std::string> eventURL(const CalendarEvent& event) {
  // Only parsing is tested, not host or scheme, so the result may be any web page and not a
  // meeting.
  if (!event.url || !url::parse(*event.url))
    return std::nullopt;
  return event.url;
}

std::optional<std::string> conferenceJoinURL(const CalendarEvent& event) {
  // The URL field takes precedence. If it is too long, does not parse or is not joinable, the
  // location is searched instead.
  if (event.url && event.url->size() <= kMaxJoinURLBytes) {
    if (auto parts = url::parse(*event.url); parts && joinable(*parts, true))
      return event.url;
  }
  if (!event.location)
    return std::nullopt;
  std::optional<std::string> join;
  const std::string& location = *event.location;
  // Returning true moves on to the next link and false ends the search, so the first joinable link
  // wins.
  forEachLink(location, [&](const FoundLink& link) {
    if (link.end - link.begin > kMaxJoinURLBytes)
      return true;
    auto parts = url::parse(link.url);
    if (!parts || !joinable(*parts, link.hasScheme))
      return true;
    // The text as written is returned, not the completed link.url, so a link written without a
    // scheme comes back without one.
    join = location.substr(link.begin, link.end - link.begin);
    return false;
  });
  return join;
}

std::optional<std::string> calendarMeetingPlatform(const CalendarEvent& event) {
  std::string joined;
  if (auto u = eventURL(event))
    joined = lowered(*u);
  if (event.location) {
    // The blank keeps a needle from matching across the seam between URL and location.
    if (!joined.empty())
      joined += ' ';
    joined += lowered(*event.location);
  }
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {zoomPrimaryDomain, "zoom"}, {zoomSecondaryDomain, "zoom"}, {googleMeetHost, "google-meet"},
      {teamsWorkHost, "teams"},    {teamsConsumerHost, "teams"},  {slackDomain, "slack"},
      {"huddle", "slack"},
  };
  // Table order settles texts that name several services: one holding both zoomPrimaryDomain and
  // "huddle" is labelled "zoom".
  for (auto& [needle, label] : kTable)
    if (joined.find(needle) != std::string::npos)
      return std::string(label);
  return std::nullopt;
}

std::optional<std::string> calendarAccountEmail(const CalendarEvent& event) {
  if (!event.calendar)
    return std::nullopt;
  const icu::Regex* pattern = accountPattern();
  if (!pattern)
    return std::nullopt;
  const std::optional<std::string> candidates[] = {event.calendar->sourceTitle,
                                                   event.calendar->title};
  // The source's title is tried before the calendar's own; the first that looks like an address is
  // returned in lower case.
  for (auto& c : candidates) {
    if (!c)
      continue;
    std::string s = lowered(trimmed(*c));
    // A character takes at least one byte, so 254 bytes or fewer settle the limit without counting
    // characters.
    if ((s.size() <= 254 || icu::graphemeCount(s) <= 254) && pattern->find(s))
      return s;
  }
  return std::nullopt;
}

bool calendarEventAccepted(const CalendarEvent& event) {
  // Without an attendee list, or with the user absent from it, there is no invitation to answer
  // and the event counts as accepted. Otherwise the user's first entry decides, and pending or
  // tentative is not accepted.
  if (!event.attendees)
    return true;
  for (auto& a : *event.attendees)
    if (a.isCurrentUser)
      return a.status == platform::kParticipantAccepted;
  return true;
}

std::optional<std::string> calendarParticipantStatus(int status) {
  switch (status) {
    case platform::kParticipantPending:
      return "pending";
    case platform::kParticipantAccepted:
      return "accepted";
    case platform::kParticipantDeclined:
      return "declined";
    case platform::kParticipantTentative:
      return "tentative";
    default:
      return std::nullopt;
  }
}

json::Object calendarParticipant(const CalendarParticipant& p) {
  json::Object o;
  if (p.name) {
    std::string name = trimmed(*p.name);
    if (!name.empty())
      o.emplace_back("name", firstCharacters(name, 200));
  }
  // Sixteen bytes are enough to compare the seven of "mailto:" without lowering a long URL.
  if (startsWith(lowered(std::string_view(p.url).substr(0, 16)), "mailto:")) {
    std::string_view rest = std::string_view(p.url).substr(7);
    // "a%40b" becomes "a@b". If decoding fails the raw text is used, and either way it needs an
    // "@" to be kept.
    std::string address = percentDecoded(rest).value_or(std::string(rest));
    if (address.find('@') != std::string::npos)
      o.emplace_back("email", firstCharacters(address, 200));
  }
  if (auto status = calendarParticipantStatus(p.status))
    o.emplace_back("status", *status);
  if (p.isCurrentUser)
    o.emplace_back("isMe", true);
  return o;
}

json::Object calendarAttendeePerson(const CalendarParticipant& p) {
  json::Object o;
  if (p.name) {
    std::string name = trimmed(*p.name);
    if (!name.empty())
      o.emplace_back("name", firstCharacters(name, 80));
  }
  // Unlike calendarParticipant, this form keeps the address as written, escapes included.
  if (auto parts = url::parse(p.url);
      parts && parts->scheme && asciiLower(*parts->scheme) == "mailto")
    o.emplace_back("email", firstCharacters(std::string_view(p.url).substr(7), 254));
  // Types not named here count as a person.
  const char* kind =
      p.type == platform::kParticipantRoom || p.type == platform::kParticipantResource ? "resource"
      : p.type == platform::kParticipantGroup                                          ? "group"
                                                                                       : "person";
  o.emplace_back("kind", kind);
  if (p.status == platform::kParticipantDeclined)
    o.emplace_back("declined", true);
  return o;
}

}  // namespace vesko::calendar
