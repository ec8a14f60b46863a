// What the host shows of an event and its participants: join link, meeting
// service, account, acceptance, participant records.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "helper/core/json.h"
#include "platform/calendar/calendar.h"

namespace vesko::calendar {

using platform::CalendarEvent;
using platform::CalendarParticipant;

std::string calendarAuthorizationLabel(int status);

// Lower-cased host is one of the meeting services' join hosts.
bool allowedHost(std::string_view host);

// Schemes a join link may have: the web and the services' own applications.
bool joinScheme(std::string_view scheme);

// The event's URL text when it parses as a URL.
std::optional<std::string> eventURL(const CalendarEvent& event);

std::optional<std::string> conferenceJoinURL(const CalendarEvent& event);
std::optional<std::string> calendarMeetingPlatform(const CalendarEvent& event);
std::optional<std::string> calendarAccountEmail(const CalendarEvent& event);
bool calendarEventAccepted(const CalendarEvent& event);
std::optional<std::string> calendarParticipantStatus(int status);

// The details form and the listing form of a participant.
json::Object calendarParticipant(const CalendarParticipant& p);
json::Object calendarAttendeePerson(const CalendarParticipant& p);

// Loads what the text rules need (ICU, its data, the account pattern). Any
// thread; the rules work without it, only their first call is slower.
void prepareTextRules();

// Text measures in user-perceived characters; trimming removes Unicode white
// space and line breaks at both ends.
std::string firstCharacters(std::string_view text, size_t n);
std::string trimmed(std::string_view text);
// NFC and full lower-casing.
std::string normalized(std::string_view text);
std::string lowered(std::string_view text);

}  // namespace vesko::calendar
