// The calendar store on Evolution Data Server: the calendars of the desktop's
// calendar application and of its online accounts.
//
// Every libecal call runs synchronously on one thread of our own, whose
// thread-default GMainContext is private, so nothing of GLib touches the main
// thread. The main thread waits for each answer until a deadline; a store
// that does not answer by then is cancelled and left behind.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

#include "platform/calendar/calendar.h"
#include "platform/calendar/linux/ecal_api.h"
#include "platform/common/thread_safety.h"
#include "platform/common/url.h"
#include "platform/common/utf8.h"
#include "platform/dbus/connection.h"

namespace vesko::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kStatusDeadline = 5s;
constexpr auto kQueryDeadline = 15s;
// Identifiers are cut to 256 characters by the listing; a longer event UID is
// replaced by its digest so that every identifier still resolves.
constexpr size_t kMaxIdentifierBytes = 256;
constexpr std::string_view kDigestMark = "#";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr int kUnavailable = -1;  // no store on the session
// A rule that repeats every few minutes has no place in a meeting list; its
// first occurrences in the window stand for it.
constexpr size_t kMaxOccurrences = 1000;
// Steps of one rule before it is given up (about 0.13 s): a rule that must be
// walked from a distant start to reach the window (one with a count, or with
// parts that libical cannot start anywhere) lists nothing rather than hold
// the rest up.
constexpr long kMaxRuleSteps = 100000;
constexpr const char* kRegistryService = "org.gnome.evolution.dataserver.Sources5";
constexpr const char* kRegistryPath = "/org/gnome/evolution/dataserver/SourceManager";
constexpr int kRegistryPingMs = 4000;

// Runs jobs one at a time on a thread that lives until the process exits.
class Worker {
 public:
  using Job = std::function<void(GCancellable*)>;

  // False when job did not finish by the deadline; it is then cancelled and
  // whatever it still does is dropped.
  bool run(Job job, std::chrono::steady_clock::duration deadline) {
    auto pending = std::make_shared<Pending>();
    pending->job = std::move(job);
    {
      MutexLock hold(m_);
      if (!thread_) {
        thread_ = true;
        std::thread([this] { serve(); }).detach();
      }
      queue_.push_back(pending);
    }
    cv_.notify_all();
    MutexLock hold(pending->m);
    if (hold.waitFor(pending->cv, deadline,
                     [&]() VESKO_REQUIRES(pending->m) { return pending->done; }))
      return true;
    pending->abandoned = true;
    if (pending->cancellable)
      ecal::api()->g_cancellable_cancel(pending->cancellable);
    return false;
  }

 private:
  struct Pending {
    Job job;  // the worker's alone once queued
    Mutex m;
    std::condition_variable cv;
    GCancellable* cancellable VESKO_GUARDED_BY(m) = nullptr;
    bool done VESKO_GUARDED_BY(m) = false;
    bool abandoned VESKO_GUARDED_BY(m) = false;
  };

  void serve() {
    const ecal::Api& a = *ecal::api();
    a.g_main_context_push_thread_default(a.g_main_context_new());
    for (;;) {
      std::shared_ptr<Pending> p;
      {
        MutexLock hold(m_);
        hold.wait(cv_, [&]() VESKO_REQUIRES(m_) { return !queue_.empty(); });
        p = queue_.front();
        queue_.pop_front();
      }
      GCancellable* cancellable = nullptr;
      {
        MutexLock hold(p->m);
        if (p->abandoned)
          continue;
        p->cancellable = cancellable = a.g_cancellable_new();
      }
      p->job(cancellable);
      MutexLock hold(p->m);
      a.g_object_unref(cancellable);
      p->cancellable = nullptr;
      p->done = true;
      p->cv.notify_all();
    }
  }

  Mutex m_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Pending>> queue_ VESKO_GUARDED_BY(m_);
  bool thread_ VESKO_GUARDED_BY(m_) = false;
};

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z')
      c = char(c + 32);
  return out;
}

// The address of a calendar user address ("mailto:x@y"), lower-cased.
std::string addressOf(std::string_view value) {
  std::string v = lowerASCII(value);
  if (v.rfind("mailto:", 0) == 0)
    v.erase(0, 7);
  return v;
}

std::optional<std::string> valid(const char* s) {
  if (!s)
    return std::nullopt;
  return utf8::makeValid(s);
}

// "Europe/Berlin" for libical's own "/freeassociation.sourceforge.net/…".
std::string ianaName(std::string_view tzid) {
  for (std::string_view prefix :
       {"/freeassociation.sourceforge.net/Tzfile/", "/freeassociation.sourceforge.net/"}) {
    if (tzid.substr(0, prefix.size()) == prefix)
      return std::string(tzid.substr(prefix.size()));
  }
  return std::string(tzid);
}

// What every event of one calendar shares.
struct Source {
  std::string uid;
  std::string title;
  std::optional<std::string> accountTitle;
  std::set<std::string> userAddresses;
  ECalClient* client = nullptr;
};

struct Identifier {
  std::string source;
  std::string rid;  // empty for an event that is not an occurrence
  std::string uid;
};

std::optional<Identifier> parseIdentifier(std::string_view id) {
  size_t a = id.find('/');
  if (a == std::string_view::npos)
    return std::nullopt;
  size_t b = id.find('/', a + 1);
  if (b == std::string_view::npos || a == 0 || b + 1 >= id.size())
    return std::nullopt;
  return Identifier{std::string(id.substr(0, a)), std::string(id.substr(a + 1, b - a - 1)),
                    std::string(id.substr(b + 1))};
}

class EdsCalendarStore final : public CalendarStore {
 public:
  int authorizationStatus() override {
    if (!a_)
      return kUnavailable;
    if (!status_) {
      auto ok = std::make_shared<bool>(false);
      bool answered =
          worker_.run([this, ok](GCancellable* c) { *ok = ensureRegistry(c); }, kStatusDeadline);
      status_ = answered && *ok ? kAuthorized : kUnavailable;
    }
    return *status_;
  }

  // There is nothing to ask on this desktop: the store answers or it does not.
  void requestAccess(std::function<void(bool granted)> completion) override {
    completion(authorizationStatus() == kAuthorized);
  }

  bool eventsBetween(int64_t startMs,
                     int64_t endMs,
                     std::vector<CalendarEvent>& out,
                     std::string* error) override {
    if (authorizationStatus() != kAuthorized) {
      if (error)
        *error = "no calendar store on the session";
      return false;
    }
    auto found = std::make_shared<std::vector<CalendarEvent>>();
    bool answered = worker_.run(
        [this, found, startMs, endMs](GCancellable* c) { collect(startMs, endMs, *found, c); },
        kQueryDeadline);
    if (!answered) {
      if (error)
        *error = "the calendar store did not answer in time";
      return false;
    }
    out = std::move(*found);
    return true;
  }

  std::optional<CalendarEvent> eventWithIdentifier(std::string_view identifier) override {
    auto id = parseIdentifier(identifier);
    if (!id || authorizationStatus() != kAuthorized)
      return std::nullopt;
    auto found = std::make_shared<std::optional<CalendarEvent>>();
    if (!worker_.run([this, found, id](GCancellable* c) { *found = lookUp(*id, c); },
                     kQueryDeadline))
      return std::nullopt;
    return std::move(*found);
  }

 private:
  // Everything below runs on the worker thread.

  bool ensureRegistry(GCancellable* c) {
    if (registry_)
      return true;
    if (!registryAnswers())
      return false;
    GError* error = nullptr;
    registry_ = a_->e_source_registry_new_sync(c, &error);
    a_->g_clear_error(&error);
    if (!registry_)
      return false;
    // The user's addresses: every mail identity of the desktop, as the
    // calendar application itself decides who "I" am in a meeting.
    GList* identities =
        a_->e_source_registry_list_sources(registry_, E_SOURCE_EXTENSION_MAIL_IDENTITY);
    for (GList* l = identities; l; l = l->next) {
      auto* ext = static_cast<ESourceMailIdentity*>(a_->e_source_get_extension(
          static_cast<ESource*>(l->data), E_SOURCE_EXTENSION_MAIL_IDENTITY));
      if (const char* address = a_->e_source_mail_identity_get_address(ext); address && *address)
        identityAddresses_.insert(addressOf(address));
    }
    a_->g_list_free_full(identities, a_->g_object_unref);
    localZone_ = localTimezone();
    local_ = static_cast<icaltimezone*>(
        a_->i_cal_object_get_native(reinterpret_cast<ICalObject*>(localZone_)));
    return true;
  }

  // The registry's client is made happily without a registry on the bus: ask
  // the service itself (which starts it where the bus can). On GLib's shared
  // connection, which libecal then uses, made by the D-Bus layer: a missing
  // session bus is never autolaunched (GLib's own lookup would run
  // dbus-launch) and one that never answers costs only the deadline.
  bool registryAnswers() {
    auto deadline = dbus::after(std::chrono::milliseconds(kRegistryPingMs));
    dbus::Error error;
    dbus::Connection* bus = dbus::Connection::sharedWithGLib(deadline, &error);
    return bus && bus->call({kRegistryService, kRegistryPath, "org.freedesktop.DBus.Peer", "Ping"},
                            nullptr, deadline, &error);
  }

  // The zone of the process's local time, for floating times: TZ when it
  // names one, else the system's. The link /etc/localtime names it at no cost;
  // libecal's own lookup may compare it with every file of the zone database.
  ICalTimezone* localTimezone() {
    auto builtin = [this](std::string name) -> ICalTimezone* {
      if (name == "UTC" || name == "Etc/UTC")
        return a_->i_cal_timezone_get_utc_timezone();
      return name.empty() ? nullptr : a_->i_cal_timezone_get_builtin_timezone(name.c_str());
    };
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
      if (ICalTimezone* z = builtin(tz[0] == ':' ? tz + 1 : tz))
        return z;
    }
    char link[512];
    ssize_t n = readlink("/etc/localtime", link, sizeof link - 1);
    if (n > 0) {
      std::string_view target(link, size_t(n));
      if (size_t at = target.find("zoneinfo/"); at != std::string_view::npos) {
        if (ICalTimezone* z = builtin(std::string(target.substr(at + 9))))
          return z;
      }
    }
    ICalTimezone* zone = nullptr;
    if (gchar* location = a_->e_cal_system_timezone_get_location()) {
      zone = builtin(location);
      a_->g_free(location);
    }
    return zone ? zone : a_->i_cal_timezone_get_utc_timezone();
  }

  // A connected calendar of this source, kept for the process; nullptr when
  // it cannot be opened.
  Source* source(ESource* s, GCancellable* c) {
    std::string uid = a_->e_source_get_uid(s);
    if (auto it = sources_.find(uid); it != sources_.end())
      return it->second.client ? &it->second : nullptr;
    Source& src = sources_[uid];
    src.uid = uid;
    src.title = utf8::makeValid(a_->e_source_get_display_name(s));
    src.userAddresses = identityAddresses_;
    if (const char* parentUID = a_->e_source_get_parent(s); parentUID && *parentUID) {
      if (ESource* parent = a_->e_source_registry_ref_source(registry_, parentUID)) {
        src.accountTitle = utf8::makeValid(a_->e_source_get_display_name(parent));
        if (a_->e_source_has_extension(parent, E_SOURCE_EXTENSION_COLLECTION)) {
          auto* ext = static_cast<ESourceCollection*>(
              a_->e_source_get_extension(parent, E_SOURCE_EXTENSION_COLLECTION));
          const char* identity = a_->e_source_collection_get_identity(ext);
          if (identity && std::string_view(identity).find('@') != std::string_view::npos)
            src.userAddresses.insert(addressOf(identity));
        }
        a_->g_object_unref(parent);
      }
    }
    if (a_->e_source_has_extension(s, E_SOURCE_EXTENSION_WEBDAV_BACKEND)) {
      auto* ext = static_cast<ESourceWebdav*>(
          a_->e_source_get_extension(s, E_SOURCE_EXTENSION_WEBDAV_BACKEND));
      const char* address = a_->e_source_webdav_get_email_address(ext);
      if (address && *address)
        src.userAddresses.insert(addressOf(address));
    }
    GError* error = nullptr;
    // Not waiting for the backend to come online: a positive wait stalls
    // without an iterated context, and the cached data answers at once.
    EClient* client =
        a_->e_cal_client_connect_sync(s, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, guint32(-1), c, &error);
    a_->g_clear_error(&error);
    if (!client)
      return nullptr;
    src.client = reinterpret_cast<ECalClient*>(client);
    a_->e_cal_client_set_default_timezone(src.client, localZone_);
    gchar* address = nullptr;
    if (a_->e_client_get_backend_property_sync(client, E_CAL_BACKEND_PROPERTY_CAL_EMAIL_ADDRESS,
                                               &address, c, nullptr) &&
        address && *address)
      src.userAddresses.insert(addressOf(address));
    a_->g_free(address);
    return &src;
  }

  // The birthdays and anniversaries of the address books: all-day events
  // only, which no listing shows, so not worth opening.
  bool onlyAllDay(ESource* s) {
    auto* ext =
        static_cast<ESourceBackend*>(a_->e_source_get_extension(s, E_SOURCE_EXTENSION_CALENDAR));
    const char* backend = a_->e_source_backend_get_backend_name(ext);
    return backend && std::string_view(backend) == "contacts";
  }

  // One occurrence. Every time carries the zone it is read in: UTC, the zone
  // of its TZID, or for a floating time the local zone.
  struct Occurrence {
    icaltimetype start;
    icaltimetype end;
    bool floating = false;
  };

  const icaltimezone* utcZone() { return a_->icaltimezone_get_utc_timezone(); }

  int64_t secondsOf(const icaltimetype& t) {
    return int64_t(a_->icaltime_as_timet_with_zone(t, t.zone));
  }

  // The zone libecal reads a time of property p in: UTC, the calendar's zone
  // of its TZID, else fallback (the local zone for the start and the end,
  // the start's for the rest).
  const icaltimezone* zoneOf(icalproperty* p,
                             const icaltimetype& t,
                             const Source& src,
                             const icaltimezone* fallback,
                             GCancellable* c) {
    if (a_->icaltime_is_utc(t))
      return utcZone();
    if (t.is_date || !p)
      return fallback;
    icalparameter* tz = a_->icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER);
    const char* tzid = tz ? a_->icalparameter_get_tzid(tz) : nullptr;
    if (!tzid || !*tzid)
      return fallback;
    ICalTimezone* z = a_->e_cal_client_tzlookup_cb(tzid, src.client, c, nullptr);
    return z ? static_cast<icaltimezone*>(
                   a_->i_cal_object_get_native(reinterpret_cast<ICalObject*>(z)))
             : fallback;
  }

  bool recurs(icalcomponent* n) {
    return a_->icalcomponent_get_first_property(n, ICAL_RRULE_PROPERTY) ||
           a_->icalcomponent_get_first_property(n, ICAL_RDATE_PROPERTY);
  }

  static constexpr int64_t unitOf(icalrecurrencetype_frequency f) {
    return f == ICAL_SECONDLY_RECURRENCE   ? 1
           : f == ICAL_MINUTELY_RECURRENCE ? 60
           : f == ICAL_HOURLY_RECURRENCE   ? 3600
                                           : 86400;
  }

  static bool filtered(const icalrecurrencetype& r) {
    for (const short* by : {r.by_second, r.by_minute, r.by_hour, r.by_day, r.by_month_day,
                            r.by_year_day, r.by_week_no, r.by_month, r.by_set_pos})
      if (by[0] != ICAL_RECURRENCE_ARRAY_MAX)
        return true;
    return false;
  }

  // A rule that steps by seconds, minutes or hours without a count, whose
  // parts only filter its steps, starts every beat of wall time from its
  // start that they let through, so it can start on any beat: 0 when it
  // cannot.
  static int64_t beatOf(const icalrecurrencetype& r) {
    if (unitOf(r.freq) == 86400 || r.count != 0 || r.interval < 1 ||
        r.by_set_pos[0] != ICAL_RECURRENCE_ARRAY_MAX ||
        (r.freq != ICAL_SECONDLY_RECURRENCE && r.by_second[0] != ICAL_RECURRENCE_ARRAY_MAX) ||
        (r.freq == ICAL_HOURLY_RECURRENCE && r.by_minute[0] != ICAL_RECURRENCE_ARRAY_MAX))
      return 0;
    return unitOf(r.freq) * r.interval;
  }

  // The starts of rule r from dtstart that come before `to`, each passed to
  // take until it returns false, within kMaxRuleSteps steps. A rule with a
  // beat starts on its last beat at or before `near`: no earlier start
  // matters. (libical's own way to start a rule later keeps the hour and
  // minute of its start.)
  template <class Take>
  void walk(icalrecurrencetype r, icaltimetype dtstart, time_t near, time_t to, Take take) {
    if (!a_->icaltime_is_null_time(r.until)) {
      if (!a_->icaltime_is_utc(r.until))
        r.until.zone = dtstart.zone;
      if (r.until.is_date && !dtstart.is_date)
        a_->icaltime_adjust(&r.until, 1, 0, 0, 0);
    }
    icaltimetype first = dtstart;
    if (int64_t beat = beatOf(r)) {
      // In seconds of wall time, as the rule counts them.
      icaltimetype wall = a_->icaltime_from_timet_with_zone(near, 0, dtstart.zone);
      int64_t origin = int64_t(a_->icaltime_as_timet_with_zone(dtstart, utcZone()));
      int64_t ahead = int64_t(a_->icaltime_as_timet_with_zone(wall, utcZone())) - origin;
      if (ahead >= beat && !dtstart.is_date) {
        first = a_->icaltime_from_timet_with_zone(time_t(origin + ahead / beat * beat), 0,
                                                  utcZone());
        first.zone = dtstart.zone;
      }
    }
    // libical steps through what the parts filter out one unit at a time
    // within one call, up to the rule's end: the end of the range ends it
    // here, and a rule with parts that would have to step through more than
    // kMaxRuleSteps units to get there is given up.
    if (!dtstart.is_date) {
      if (a_->icaltime_is_null_time(r.until) || secondsOf(r.until) > to)
        r.until = a_->icaltime_from_timet_with_zone(to, 0, utcZone());
      if (filtered(r) && (int64_t(to) - secondsOf(first)) / unitOf(r.freq) > kMaxRuleSteps)
        return;
    }
    icalrecur_iterator* it = a_->icalrecur_iterator_new(r, first);
    if (!it)
      return;
    std::optional<int64_t> last;
    for (long step = 0; step < kMaxRuleSteps; ++step) {
      icaltimetype next = a_->icalrecur_iterator_next(it);
      if (a_->icaltime_is_null_time(next))
        break;
      next.zone = dtstart.zone;
      int64_t s = secondsOf(next);
      if (s >= to || (last && s == *last))
        break;
      last = s;
      if (!take(next, s))
        break;
    }
    a_->icalrecur_iterator_free(it);
  }

  // An occurrence at start that lasts len seconds, its end on the wall clock
  // of its zone as libecal counts it.
  Occurrence lasting(icaltimetype start, int64_t len, bool floating) {
    icaltimetype end = start;
    if (len % 86400)
      end.is_date = 0;
    a_->icaltime_adjust(&end, int(len / 86400), 0, 0, int(len % 86400));
    return Occurrence{start, end, floating};
  }

  // A component's own occurrence, at its DTSTART, for as long as every
  // occurrence lasts: to DTEND, else for DURATION, else not at all (a day for
  // a date).
  std::optional<Occurrence> firstOccurrence(icalcomponent* n, const Source& src, GCancellable* c) {
    icalproperty* sp = a_->icalcomponent_get_first_property(n, ICAL_DTSTART_PROPERTY);
    icaltimetype start = sp ? a_->icalproperty_get_dtstart(sp) : icaltimetype{};
    if (!sp || a_->icaltime_is_null_time(start))
      return std::nullopt;
    bool floating = !a_->icaltime_is_utc(start) && !start.is_date &&
                    !a_->icalproperty_get_first_parameter(sp, ICAL_TZID_PARAMETER);
    start.zone = zoneOf(sp, start, src, local_, c);
    icaltimetype end = start;
    if (icalproperty* ep = a_->icalcomponent_get_first_property(n, ICAL_DTEND_PROPERTY)) {
      end = a_->icalproperty_get_dtend(ep);
      if (a_->icaltime_is_null_time(end))
        end = start;
      else
        end.zone = zoneOf(ep, end, src, local_, c);
    } else if (icalproperty* dp =
                   a_->icalcomponent_get_first_property(n, ICAL_DURATION_PROPERTY)) {
      a_->icaltime_adjust(&end, 0, 0, 0,
                          a_->icaldurationtype_as_int(a_->icalproperty_get_duration(dp)));
    }
    if (start.is_date && end.is_date && secondsOf(end) <= secondsOf(start))
      a_->icaltime_adjust(&end, 1, 0, 0, 0);
    return lasting(start, std::max<int64_t>(0, secondsOf(end) - secondsOf(start)), floating);
  }

  // The occurrences of a component that overlap [from, to) (with startsOnly,
  // that start in it), in time order, as libecal makes them: DTSTART, each
  // RRULE and RDATE, less EXRULE and EXDATE; an exception has its own start
  // only. At most kMaxOccurrences: libecal would make every occurrence of the
  // range before it hands out the first.
  std::vector<Occurrence> occurrences(icalcomponent* n,
                                      const Source& src,
                                      time_t from,
                                      time_t to,
                                      bool startsOnly,
                                      GCancellable* c) {
    std::vector<Occurrence> out;
    auto own = firstOccurrence(n, src, c);
    if (!own)
      return out;
    icaltimetype start = own->start;
    bool floating = own->floating;
    int64_t length = secondsOf(own->end) - secondsOf(start);
    auto occurrence = [&](icaltimetype s, int64_t len) { return lasting(s, len, floating); };
    auto inRange = [&](const Occurrence& o) {
      int64_t s = secondsOf(o.start), e = secondsOf(o.end);
      if (startsOnly || s == e)
        return s < to && from <= s;
      return s < to && from < e;
    };
    std::map<int64_t, Occurrence> found;  // by start
    auto add = [&](const Occurrence& o) {
      if (inRange(o))
        found.emplace(secondsOf(o.start), o);
    };
    if (a_->icalcomponent_get_first_property(n, ICAL_RECURRENCEID_PROPERTY)) {
      add(occurrence(start, length));
    } else {
      time_t near = time_t(from - (startsOnly ? 0 : length));
      std::set<int64_t> excluded;
      for (icalproperty* p = a_->icalcomponent_get_first_property(n, ICAL_EXDATE_PROPERTY); p;
           p = a_->icalcomponent_get_next_property(n, ICAL_EXDATE_PROPERTY)) {
        icaltimetype t = a_->icalproperty_get_exdate(p);
        if (a_->icaltime_is_null_time(t))
          continue;
        t.zone = zoneOf(p, t, src, start.zone, c);
        excluded.insert(secondsOf(t));
      }
      for (icalproperty* p = a_->icalcomponent_get_first_property(n, ICAL_EXRULE_PROPERTY); p;
           p = a_->icalcomponent_get_next_property(n, ICAL_EXRULE_PROPERTY)) {
        walk(a_->icalproperty_get_exrule(p), start, near, to, [&](icaltimetype, int64_t s) {
          excluded.insert(s);
          return true;
        });
      }
      if (!excluded.count(secondsOf(start)))
        add(occurrence(start, length));
      for (icalproperty* p = a_->icalcomponent_get_first_property(n, ICAL_RRULE_PROPERTY); p;
           p = a_->icalcomponent_get_next_property(n, ICAL_RRULE_PROPERTY)) {
        size_t taken = 0;
        walk(a_->icalproperty_get_rrule(p), start, near, to, [&](icaltimetype t, int64_t s) {
          Occurrence o = occurrence(t, length);
          if (excluded.count(s) || !inRange(o))
            return true;
          found.emplace(s, o);
          return ++taken < kMaxOccurrences;
        });
      }
      for (icalproperty* p = a_->icalcomponent_get_first_property(n, ICAL_RDATE_PROPERTY); p;
           p = a_->icalcomponent_get_next_property(n, ICAL_RDATE_PROPERTY)) {
        icaldatetimeperiodtype d = a_->icalproperty_get_rdate(p);
        icaltimetype t = d.time;
        int64_t len = length;
        if (a_->icaltime_is_null_time(t)) {
          if (a_->icalperiodtype_is_null_period(d.period))
            continue;
          t = d.period.start;
          if (!a_->icaltime_is_null_time(d.period.end)) {
            icaltimetype e = d.period.end;
            e.zone = t.zone = utcZone();  // the difference of the wall times
            len = secondsOf(e) - secondsOf(t);
          } else {
            len = a_->icaldurationtype_as_int(d.period.duration);
          }
          if (len < 0) {
            a_->icaltime_adjust(&t, 0, 0, 0, int(len));
            len = -len;
          }
        }
        t.zone = zoneOf(p, t, src, start.zone, c);
        if (!excluded.count(secondsOf(t)))
          add(occurrence(t, len));
      }
    }
    for (auto& [s, o] : found) {
      if (out.size() == kMaxOccurrences)
        break;
      out.push_back(o);
    }
    return out;
  }

  // Asks for the events that do not recur in the window, and for every
  // series and exception whole: the store tests a series against a time
  // range by making all its occurrences there, however often it repeats,
  // and goes on after we have given up. The series are expanded here.
  void collect(int64_t startMs, int64_t endMs, std::vector<CalendarEvent>& out, GCancellable* c) {
    time_t from = time_t(std::floor(double(startMs) / 1000.0));
    time_t to = time_t(std::ceil(double(endMs) / 1000.0));
    std::string single = "(and (not (has-recurrences?)) (occur-in-time-range? (make-time \"" +
                         utcText(from) + "\") (make-time \"" + utcText(to) + "\")))";
    GList* list = a_->e_source_registry_list_enabled(registry_, E_SOURCE_EXTENSION_CALENDAR);
    for (GList* l = list; l; l = l->next) {
      if (onlyAllDay(static_cast<ESource*>(l->data)))
        continue;
      Source* src = source(static_cast<ESource*>(l->data), c);
      if (!src)
        continue;  // a calendar that cannot be opened lists nothing
      for (const char* query : {single.c_str(), "(has-recurrences?)"}) {
        GSList* comps = nullptr;
        if (!a_->e_cal_client_get_object_list_sync(src->client, query, &comps, c, nullptr))
          continue;
        // A series gives each occurrence its start as recurrence id, but
        // for those an exception of its own replaces; an exception keeps
        // its recurrence id.
        std::set<std::pair<std::string, int64_t>> replaced;
        for (GSList* k = comps; k; k = k->next) {
          icalcomponent* n = native(static_cast<ICalComponent*>(k->data));
          if (auto at = exceptionStart(n, *src, c))
            replaced.insert({uidOf(n), *at});
        }
        for (GSList* k = comps; k; k = k->next) {
          auto* ic = static_cast<ICalComponent*>(k->data);
          icalcomponent* n = native(ic);
          std::string uid = uidOf(n);
          bool exception = a_->icalcomponent_get_first_property(n, ICAL_RECURRENCEID_PROPERTY);
          bool series = !exception && recurs(n);
          std::string rid = exception ? recurrenceID(ic) : std::string();
          std::optional<CalendarEvent> fields;
          for (const Occurrence& o : occurrences(n, *src, from, to, false, c)) {
            if (series) {
              if (replaced.count({uid, secondsOf(o.start)}))
                continue;
              rid = timeText(o.start);
            }
            if (!fields)
              fields = eventFields(ic, *src);
            CalendarEvent e = *fields;
            place(e, o, *src, rid, uid.c_str());
            out.push_back(std::move(e));
          }
        }
        a_->g_slist_free_full(comps, a_->g_object_unref);
      }
    }
    a_->g_list_free_full(list, a_->g_object_unref);
  }

  std::string uidOf(icalcomponent* n) {
    const char* u = a_->icalcomponent_get_uid(n);
    return u ? u : "";
  }

  // The moment an exception replaces, in seconds, whatever zone it names.
  std::optional<int64_t> exceptionStart(icalcomponent* n, const Source& src, GCancellable* c) {
    icalproperty* p = a_->icalcomponent_get_first_property(n, ICAL_RECURRENCEID_PROPERTY);
    if (!p)
      return std::nullopt;
    icaltimetype rid = a_->icalcomponent_get_recurrenceid(n);
    if (a_->icaltime_is_null_time(rid))
      return std::nullopt;
    rid.zone = zoneOf(p, rid, src, local_, c);
    return secondsOf(rid);
  }

  // iCalendar text of a time: "Z" at the end for UTC.
  std::string timeText(const icaltimetype& t) {
    const char* s = a_->icaltime_as_ical_string(t);  // libical's ring buffer
    return s ? s : "";
  }

  std::string utcText(time_t t) { return timeText(a_->icaltime_from_timet_with_zone(t, 0, utcZone())); }

  // The components of one UID, master and exceptions, kept until it goes.
  struct Components {
    const ecal::Api* a;
    GSList* list = nullptr;  // ECalComponents or ICalComponents: each an object
    std::vector<ICalComponent*> items;
    ~Components() {
      if (list)
        a->g_slist_free_full(list, a->g_object_unref);
    }
  };

  // The store hands a UID that is not UTF-8 out with U+FFFD in place of its
  // bad bytes (D-Bus carries only UTF-8) but finds it only by its own bytes,
  // which no client sees: such a UID, and a digest, are sought among the
  // calendar's components as they reach us.
  void componentsOf(Source& src, const std::string& uid, Components& out, GCancellable* c) {
    GError* error = nullptr;
    if (a_->e_cal_client_get_objects_for_uid_sync(src.client, uid.c_str(), &out.list, c, &error)) {
      for (GSList* l = out.list; l; l = l->next)
        out.items.push_back(
            a_->e_cal_component_get_icalcomponent(static_cast<ECalComponent*>(l->data)));
      return;
    }
    a_->g_clear_error(&error);
    out.list = nullptr;
    std::optional<std::string> digest;
    if (uid.substr(0, kDigestMark.size()) == kDigestMark)
      digest = uid.substr(kDigestMark.size());
    else if (uid.find(kReplacement) == std::string::npos)
      return;  // no such event
    if (!a_->e_cal_client_get_object_list_sync(src.client, "#t", &out.list, c, nullptr)) {
      out.list = nullptr;
      return;
    }
    for (GSList* l = out.list; l; l = l->next) {
      auto* ic = static_cast<ICalComponent*>(l->data);
      const char* u = a_->icalcomponent_get_uid(native(ic));
      if (u && (digest ? digestOf(u) == *digest : uid == u))
        out.items.push_back(ic);
    }
  }

  std::optional<CalendarEvent> lookUp(const Identifier& id, GCancellable* c) {
    ESource* s = a_->e_source_registry_ref_source(registry_, id.source.c_str());
    if (!s)
      return std::nullopt;
    Source* src =
        a_->e_source_has_extension(s, E_SOURCE_EXTENSION_CALENDAR) ? source(s, c) : nullptr;
    a_->g_object_unref(s);
    if (!src)
      return std::nullopt;
    Components comps{a_};
    componentsOf(*src, id.uid, comps, c);
    ICalComponent* master = nullptr;
    ICalComponent* match = nullptr;
    for (ICalComponent* ic : comps.items) {
      std::string rid = recurrenceID(ic);
      if (rid.empty())
        master = ic;
      if (rid == id.rid)
        match = ic;
    }
    std::optional<CalendarEvent> found;
    std::optional<Occurrence> at;
    if (match) {
      at = firstOccurrence(native(match), *src, c);
    } else if (master && !id.rid.empty()) {
      // An occurrence that has no exception of its own: the series must
      // have one that starts at this recurrence id, written in the zone of
      // the series' start (an RDATE's own zone may put it a day away).
      icaltimetype rid = a_->icaltime_from_string(id.rid.c_str());
      if (!a_->icaltime_is_null_time(rid)) {
        icalproperty* sp = a_->icalcomponent_get_first_property(native(master),
                                                                ICAL_DTSTART_PROPERTY);
        rid.zone = zoneOf(sp, rid, *src, local_, c);
        time_t t = time_t(secondsOf(rid));
        for (time_t around : {0, 2 * 86400}) {
          for (const Occurrence& o :
               occurrences(native(master), *src, t - around, t + around + 1, true, c)) {
            if (!at && timeText(o.start) == id.rid)
              at = o;
          }
          if (at)
            break;
        }
        if (at)
          match = master;
      }
    }
    if (match && at) {
      found = eventFields(match, *src);
      place(*found, *at, *src, id.rid, a_->icalcomponent_get_uid(native(match)));
    }
    return found;
  }

  std::string digestOf(const char* uid) {
    gchar* d = a_->g_compute_checksum_for_string(G_CHECKSUM_SHA256, uid, -1);
    std::string out = d ? d : "";
    a_->g_free(d);
    return out;
  }

  // Source, recurrence id and event UID: what names one occurrence across
  // runs. A long UID gives way to its digest.
  std::string identifierOf(const std::string& source, const std::string& rid, const char* uid) {
    std::string u = uid ? uid : "";
    std::string id = source + "/" + rid + "/" + u;
    if (id.size() > kMaxIdentifierBytes || !utf8::isValid(u))
      id = source + "/" + rid + "/" + std::string(kDigestMark) + digestOf(u.c_str());
    return id;
  }

  // The component's own libical structure: reading it directly spares a
  // GObject wrapper for every property and parameter.
  icalcomponent* native(ICalComponent* ic) {
    return static_cast<icalcomponent*>(
        a_->i_cal_object_get_native(reinterpret_cast<ICalObject*>(ic)));
  }

  std::string recurrenceID(ICalComponent* ic) {
    icaltimetype rid = a_->icalcomponent_get_recurrenceid(native(ic));
    if (a_->icaltime_is_null_time(rid))
      return std::string();
    const char* s = a_->icaltime_as_ical_string(rid);  // libical's ring buffer
    return s ? s : "";
  }

  std::optional<std::string> zoneName(const Occurrence& o) {
    if (o.start.is_date || o.floating)
      return std::nullopt;  // floating: the same wall time in every zone
    if (a_->icaltime_is_utc(o.start))
      return "UTC";
    auto* z = const_cast<icaltimezone*>(o.start.zone);
    if (!z)
      return std::nullopt;
    const char* name = a_->icaltimezone_get_location(z);
    if (!name || !*name)
      name = a_->icaltimezone_get_tzid(z);
    if (!name || !*name)
      return std::nullopt;
    return utf8::makeValid(ianaName(name));
  }

  static int participantStatus(icalparameter_partstat p) {
    switch (p) {
      case ICAL_PARTSTAT_NEEDSACTION:
        return kParticipantPending;
      case ICAL_PARTSTAT_ACCEPTED:
        return kParticipantAccepted;
      case ICAL_PARTSTAT_DECLINED:
        return kParticipantDeclined;
      case ICAL_PARTSTAT_TENTATIVE:
        return kParticipantTentative;
      case ICAL_PARTSTAT_DELEGATED:
        return kParticipantDelegated;
      case ICAL_PARTSTAT_COMPLETED:
        return kParticipantCompleted;
      case ICAL_PARTSTAT_INPROCESS:
        return kParticipantInProcess;
      default:
        return kParticipantUnknown;
    }
  }

  static int participantType(icalparameter_cutype c) {
    switch (c) {
      case ICAL_CUTYPE_INDIVIDUAL:
        return kParticipantPerson;
      case ICAL_CUTYPE_ROOM:
        return kParticipantRoom;
      case ICAL_CUTYPE_RESOURCE:
        return kParticipantResource;
      case ICAL_CUTYPE_GROUP:
        return kParticipantGroup;
      default:
        return kParticipantTypeUnknown;
    }
  }

  // A missing PARTSTAT means NEEDS-ACTION for an attendee, and a missing
  // CUTYPE an individual; an organizer has no standing of its own.
  CalendarParticipant participant(icalproperty* p,
                                  const char* value,
                                  const Source& src,
                                  int defaultStatus) {
    CalendarParticipant out;
    out.url = url::encoded(value ? value : "");
    if (icalparameter* cn = a_->icalproperty_get_first_parameter(p, ICAL_CN_PARAMETER))
      out.name = valid(a_->icalparameter_get_cn(cn));
    out.status = defaultStatus;
    if (icalparameter* ps = a_->icalproperty_get_first_parameter(p, ICAL_PARTSTAT_PARAMETER))
      out.status = participantStatus(a_->icalparameter_get_partstat(ps));
    out.type = kParticipantPerson;
    if (icalparameter* cu = a_->icalproperty_get_first_parameter(p, ICAL_CUTYPE_PARAMETER))
      out.type = participantType(a_->icalparameter_get_cutype(cu));
    out.isCurrentUser = value && src.userAddresses.count(addressOf(value)) > 0;
    return out;
  }

  // What every occurrence of the component shares.
  CalendarEvent eventFields(ICalComponent* ic, const Source& src) {
    icalcomponent* n = native(ic);
    CalendarEvent e;
    e.title = valid(a_->icalcomponent_get_summary(n));
    switch (a_->icalcomponent_get_status(n)) {
      case ICAL_STATUS_CONFIRMED:
        e.status = kEventConfirmed;
        break;
      case ICAL_STATUS_TENTATIVE:
        e.status = kEventTentative;
        break;
      case ICAL_STATUS_CANCELLED:
        e.status = kEventCanceled;
        break;
      default:
        e.status = kEventNone;
        break;
    }
    if (icalproperty* u = a_->icalcomponent_get_first_property(n, ICAL_URL_PROPERTY))
      if (const char* text = a_->icalproperty_get_url(u))
        e.url = url::encoded(text);
    e.location = valid(a_->icalcomponent_get_location(n));
    e.notes = valid(a_->icalcomponent_get_description(n));
    e.calendar = CalendarInfo{src.title, src.accountTitle};
    for (icalproperty* p = a_->icalcomponent_get_first_property(n, ICAL_ATTENDEE_PROPERTY); p;
         p = a_->icalcomponent_get_next_property(n, ICAL_ATTENDEE_PROPERTY)) {
      if (!e.attendees)
        e.attendees.emplace();
      e.attendees->push_back(
          participant(p, a_->icalproperty_get_attendee(p), src, kParticipantPending));
    }
    if (icalproperty* o = a_->icalcomponent_get_first_property(n, ICAL_ORGANIZER_PROPERTY))
      e.organizer = participant(o, a_->icalproperty_get_organizer(o), src, kParticipantUnknown);
    return e;
  }

  // One occurrence's own facts.
  void place(CalendarEvent& e,
             const Occurrence& o,
             const Source& src,
             const std::string& rid,
             const char* uid) {
    e.identifier = identifierOf(src.uid, rid, uid);
    e.startMs = secondsOf(o.start) * 1000;
    e.endMs = secondsOf(o.end) * 1000;
    e.isAllDay = o.start.is_date;
    e.timeZone = zoneName(o);
  }

  const ecal::Api* a_ = ecal::api();
  Worker worker_;
  std::optional<int> status_;  // main thread
  // The worker's own.
  ESourceRegistry* registry_ = nullptr;
  std::set<std::string> identityAddresses_;
  ICalTimezone* localZone_ = nullptr;
  const icaltimezone* local_ = nullptr;  // localZone_'s own
  std::map<std::string, Source> sources_;
};

}  // namespace

CalendarStore& calendarStore() {
  static EdsCalendarStore* s = new EdsCalendarStore();
  return *s;
}

}  // namespace vesko::platform
