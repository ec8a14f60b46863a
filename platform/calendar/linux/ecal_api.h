// Evolution Data Server's calendar client (libecal, with libedataserver,
// libical-glib and GLib beneath it), reached through a table loaded on first
// use. The functions are resolved through libecal's handle, which reaches
// the libraries it depends on.
#pragma once

// libedataserver's own headers still use GLib's deprecated GTimeVal.
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include <libecal/libecal.h>

#include "platform/common/dynlib.h"

// clang-format off
#define VESKO_ECAL_FUNCTIONS(X)                     \
  X(g_free)                                         \
  X(g_clear_error)                                  \
  X(g_object_unref)                                 \
  X(g_list_free_full)                               \
  X(g_slist_free_full)                              \
  X(g_cancellable_new)                              \
  X(g_cancellable_cancel)                           \
  X(g_main_context_new)                             \
  X(g_main_context_push_thread_default)             \
  X(g_compute_checksum_for_string)                  \
  X(e_source_registry_new_sync)                     \
  X(e_source_registry_list_enabled)                 \
  X(e_source_registry_list_sources)                 \
  X(e_source_registry_ref_source)                   \
  X(e_source_get_uid)                               \
  X(e_source_get_parent)                            \
  X(e_source_get_display_name)                      \
  X(e_source_has_extension)                         \
  X(e_source_get_extension)                         \
  X(e_source_mail_identity_get_address)             \
  X(e_source_webdav_get_email_address)              \
  X(e_source_collection_get_identity)               \
  X(e_client_get_backend_property_sync)             \
  X(e_cal_client_connect_sync)                      \
  X(e_cal_client_set_default_timezone)              \
  X(e_cal_client_tzlookup_cb)                       \
  X(e_cal_client_get_objects_for_uid_sync)          \
  X(e_cal_client_get_object_list_sync)              \
  X(e_cal_component_get_icalcomponent)              \
  X(e_cal_system_timezone_get_location)             \
  X(i_cal_object_get_native)                        \
  X(icalcomponent_get_uid)                          \
  X(icalcomponent_get_summary)                      \
  X(icalcomponent_get_location)                     \
  X(icalcomponent_get_description)                  \
  X(icalcomponent_get_status)                       \
  X(icalcomponent_get_recurrenceid)                 \
  X(icalcomponent_get_first_property)               \
  X(icalcomponent_get_next_property)                \
  X(icalproperty_get_first_parameter)               \
  X(icalproperty_get_attendee)                      \
  X(icalproperty_get_organizer)                     \
  X(icalproperty_get_url)                           \
  X(icalparameter_get_cn)                           \
  X(icalparameter_get_partstat)                     \
  X(icalparameter_get_cutype)                       \
  X(icaltime_is_null_time)                          \
  X(icaltime_is_utc)                                \
  X(icaltime_as_timet_with_zone)                    \
  X(icalparameter_get_tzid)                         \
  X(icaltime_as_ical_string)                        \
  X(e_source_backend_get_backend_name)              \
  X(i_cal_timezone_get_builtin_timezone)            \
  X(i_cal_timezone_get_utc_timezone)                \
  X(icalproperty_get_dtstart)                       \
  X(icalproperty_get_dtend)                         \
  X(icalproperty_get_duration)                      \
  X(icalproperty_get_rrule)                         \
  X(icalproperty_get_exrule)                        \
  X(icalproperty_get_rdate)                         \
  X(icalproperty_get_exdate)                        \
  X(icalrecur_iterator_new)                         \
  X(icalrecur_iterator_next)                        \
  X(icalrecur_iterator_free)                        \
  X(icaltime_adjust)                                \
  X(icaltime_from_timet_with_zone)                  \
  X(icaltime_from_string)                           \
  X(icaldurationtype_as_int)                        \
  X(icalperiodtype_is_null_period)                  \
  X(icaltimezone_get_utc_timezone)                  \
  X(icaltimezone_get_location)                      \
  X(icaltimezone_get_tzid)
// clang-format on

namespace vesko::ecal {

struct Api {
  VESKO_ECAL_FUNCTIONS(VESKO_DYNLIB_MEMBER)
};

// Any thread. Loads libecal-2.0.so.2 the first time; nullptr when it or any
// listed function is missing.
const Api* api();

}  // namespace vesko::ecal
