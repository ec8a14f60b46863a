// The simulated calendar store: the scenario's "calendar" section.
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/calendar/calendar.h"
#include "platform/common/thread_safety.h"
#include "platform/common/utf8.h"
#include "platform/sim/runtime.h"

namespace vesko::platform {
namespace {

using nlohmann::json;

std::optional<std::string> text(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string())
    return std::nullopt;
  return utf8::makeValid(it->get<std::string>());
}

std::optional<int64_t> number(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number())
    return std::nullopt;
  return it->get<int64_t>();
}

CalendarParticipant participant(const json& p) {
  CalendarParticipant out;
  out.name = text(p, "name");
  out.url = text(p, "url").value_or("");
  out.status = p.value("status", 0);
  out.type = p.value("type", 0);
  out.isCurrentUser = p.value("me", false);
  return out;
}

class SimCalendarStore final : public CalendarStore {
 public:
  SimCalendarStore() : w_(sim::Runtime::get().world("calendar")) {
    // The listing's day starts at local midnight: the scenario names the zone.
    setenv("TZ", w_.value("timeZone", std::string("UTC")).c_str(), 1);
    tzset();
  }

  int authorizationStatus() override {
    MutexLock hold(m_);
    return w_.value("authorization", int(kAuthorized));
  }

  void requestAccess(std::function<void(bool granted)> completion) override {
    auto& rt = sim::Runtime::get();
    json r;
    {
      MutexLock hold(m_);
      r = w_.value("request", json::object());
    }
    rt.journal("calendar", "request-access");
    if (r.value("never", false))
      return;
    auto at = rt.now() + std::chrono::milliseconds(r.value("afterMs", 0));
    rt.schedule(at, sim::Lane::kBackground, [this, r, completion] {
      if (auto s = number(r, "status")) {
        MutexLock hold(m_);
        w_["authorization"] = *s;
      }
      completion(r.value("granted", false));
    });
  }

  bool eventsBetween(int64_t startMs,
                     int64_t endMs,
                     std::vector<CalendarEvent>& out,
                     std::string* error) override {
    sim::Runtime::get().journal("calendar", "events-between",
                                {{"startMs", startMs}, {"endMs", endMs}});
    MutexLock hold(m_);
    if (auto f = text(w_, "fail")) {
      if (error)
        *error = *f;
      return false;
    }
    std::vector<CalendarEvent> found;
    for (auto& e : w_.value("events", json::array())) {
      auto start = number(e, "startAt");
      auto end = number(e, "endAt");
      if (!start) {
        found.push_back(event(e));  // the store's fault: let the listing cope
        continue;
      }
      int64_t last = end.value_or(*start);
      bool overlaps = *start < endMs && (last > startMs || (last == *start && *start >= startMs));
      if (overlaps)
        found.push_back(event(e));
    }
    out = std::move(found);
    return true;
  }

  std::optional<CalendarEvent> eventWithIdentifier(std::string_view identifier) override {
    sim::Runtime::get().journal("calendar", "event-with-identifier",
                                {{"identifier", std::string(identifier)}});
    MutexLock hold(m_);
    for (auto& e : w_.value("events", json::array()))
      if (e.value("id", std::string()) == identifier)
        return event(e);
    return std::nullopt;
  }

 private:
  CalendarEvent event(const json& e) VESKO_REQUIRES(m_) {
    CalendarEvent out;
    out.identifier = text(e, "id").value_or("");
    out.title = text(e, "title");
    out.startMs = number(e, "startAt");
    out.endMs = number(e, "endAt");
    out.isAllDay = e.value("allDay", false);
    out.status = e.value("status", 0);
    out.url = text(e, "url");
    out.location = text(e, "location");
    out.notes = text(e, "notes");
    out.timeZone = text(e, "timeZone");
    if (auto id = text(e, "calendar")) {
      for (auto& c : w_.value("calendars", json::array())) {
        if (c.value("id", std::string()) != *id)
          continue;
        CalendarInfo info{text(c, "title").value_or(""), std::nullopt};
        if (auto account = text(c, "account"))
          for (auto& a : w_.value("accounts", json::array()))
            if (a.value("id", std::string()) == *account)
              info.sourceTitle = text(a, "title");
        out.calendar = std::move(info);
      }
    }
    if (auto it = e.find("attendees"); it != e.end() && it->is_array()) {
      out.attendees.emplace();
      for (auto& p : *it)
        out.attendees->push_back(participant(p));
    } else if (auto n = number(e, "attendeeCount")) {
      // A large list without a large scenario: "Guest <i>", guest<i>@example.com.
      out.attendees.emplace();
      for (int64_t i = 0; i < *n; ++i)
        out.attendees->push_back(
            {std::string("Guest ").append(std::to_string(i)),
             std::string("mailto:guest").append(std::to_string(i)).append("@example.com"),
             kParticipantAccepted, kParticipantPerson, false});
    }
    if (auto it = e.find("organizer"); it != e.end() && it->is_object())
      out.organizer = participant(*it);
    return out;
  }

  Mutex m_;
  json& w_ VESKO_GUARDED_BY(m_);
};

}  // namespace

CalendarStore& calendarStore() {
  static SimCalendarStore* s = new SimCalendarStore();
  return *s;
}

}  // namespace vesko::platform
