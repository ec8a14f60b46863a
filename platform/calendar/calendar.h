// The desktop's calendar store: access state, events in a time range and one
// event by its identifier.
//
// Every text is valid UTF-8 (the backends replace what is not). Values are
// copies: nothing here refers back into the store.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::platform {

// Status values of a participant and of an event, as the rules read them.
enum ParticipantStatus : int {
  kParticipantUnknown = 0,
  kParticipantPending = 1,
  kParticipantAccepted = 2,
  kParticipantDeclined = 3,
  kParticipantTentative = 4,
  kParticipantDelegated = 5,
  kParticipantCompleted = 6,
  kParticipantInProcess = 7,
};
enum ParticipantType : int {
  kParticipantTypeUnknown = 0,
  kParticipantPerson = 1,
  kParticipantRoom = 2,
  kParticipantResource = 3,
  kParticipantGroup = 4,
};
enum EventStatus : int {
  kEventNone = 0,
  kEventConfirmed = 1,
  kEventTentative = 2,
  kEventCanceled = 3
};
// 0 not determined, 1 restricted, 2 denied, 3 authorized, 4 write only; a
// backend may answer another value when it has no store at all.
enum AuthorizationStatus : int {
  kNotDetermined = 0,
  kRestricted = 1,
  kDenied = 2,
  kAuthorized = 3,
  kWriteOnly = 4,
};

struct CalendarParticipant {
  std::optional<std::string> name;
  std::string url;  // the address as a URL ("mailto:…" for e-mail)
  int status = kParticipantUnknown;
  int type = kParticipantTypeUnknown;
  bool isCurrentUser = false;
};

struct CalendarInfo {
  std::string title;
  std::optional<std::string> sourceTitle;  // the account
};

struct CalendarEvent {
  std::string identifier;  // empty when the event has none
  std::optional<std::string> title;
  std::optional<int64_t> startMs;  // since 1970, UTC
  std::optional<int64_t> endMs;
  bool isAllDay = false;
  int status = kEventNone;
  std::optional<std::string> url;  // as the store holds it; may not parse
  std::optional<std::string> location;
  std::optional<std::string> notes;
  std::optional<CalendarInfo> calendar;
  std::optional<std::vector<CalendarParticipant>> attendees;  // nullopt: no list
  std::optional<CalendarParticipant> organizer;
  std::optional<std::string> timeZone;  // IANA name of the start's zone
};

// Owned by the platform; lives until the process exits. Main thread only.
// Every call returns within a bounded time, also when the store hangs.
class CalendarStore {
 public:
  virtual ~CalendarStore() = default;

  virtual int authorizationStatus() = 0;

  // Asks the user for access. completion runs at most once, on a thread of
  // the backend's choosing (possibly before this returns); it may never run.
  virtual void requestAccess(std::function<void(bool granted)> completion) = 0;

  // The events of every calendar that overlap [startMs, endMs), occurrences
  // of recurring events included, in the store's order. False, with error
  // filled and out untouched, when the store cannot answer.
  virtual bool eventsBetween(int64_t startMs,
                             int64_t endMs,
                             std::vector<CalendarEvent>& out,
                             std::string* error) = 0;

  // The event whose identifier is exactly this text, or nullopt.
  virtual std::optional<CalendarEvent> eventWithIdentifier(std::string_view identifier) = 0;
};

CalendarStore& calendarStore();

}  // namespace vesko::platform
