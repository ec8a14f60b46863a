// The upcoming-meeting listing and one event's details, as records.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "helper/core/json.h"
#include "platform/calendar/calendar.h"

namespace vesko::calendar {

struct TimeWindow {
  int64_t startMs = 0;
  int64_t endMs = 0;
};

// From the start of the local day holding nowMs through `days` calendar days
// later, in the process's local time zone (so a day may be 23 or 25 hours).
std::optional<TimeWindow> localDayWindow(double nowMs, int days);

// Filters, orders, cuts and turns the store's events into event records.
json::Array eventRecords(std::vector<platform::CalendarEvent> events,
                         double nowMs,
                         bool withAttendees);

json::Object eventDetailsRecord(const platform::CalendarEvent& event, std::string_view id);

}  // namespace vesko::calendar
