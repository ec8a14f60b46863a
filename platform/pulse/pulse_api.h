// The PulseAudio client library, reached through a table loaded on first use.
//
// To use another function, add it to VESKO_PULSE_FUNCTIONS; the table is
// typed from <pulse/pulseaudio.h>, so a wrong name or type fails to compile.
#pragma once

#include <pulse/pulseaudio.h>
#include <sys/types.h>

#include "platform/common/dynlib.h"

// clang-format off
#define VESKO_PULSE_FUNCTIONS(X)                 \
  X(pa_threaded_mainloop_new)                    \
  X(pa_threaded_mainloop_free)                   \
  X(pa_threaded_mainloop_start)                  \
  X(pa_threaded_mainloop_stop)                   \
  X(pa_threaded_mainloop_lock)                   \
  X(pa_threaded_mainloop_unlock)                 \
  X(pa_threaded_mainloop_wait)                   \
  X(pa_threaded_mainloop_signal)                 \
  X(pa_threaded_mainloop_get_api)                \
  X(pa_threaded_mainloop_in_thread)              \
  X(pa_proplist_new)                             \
  X(pa_proplist_free)                            \
  X(pa_proplist_sets)                            \
  X(pa_proplist_gets)                            \
  X(pa_context_new_with_proplist)                \
  X(pa_context_unref)                            \
  X(pa_context_connect)                          \
  X(pa_context_disconnect)                       \
  X(pa_context_get_state)                        \
  X(pa_context_errno)                            \
  X(pa_context_set_state_callback)               \
  X(pa_context_set_subscribe_callback)           \
  X(pa_context_subscribe)                        \
  X(pa_context_get_server_info)                  \
  X(pa_context_get_sink_info_list)               \
  X(pa_context_get_sink_info_by_index)           \
  X(pa_context_get_sink_info_by_name)            \
  X(pa_context_get_source_info_list)             \
  X(pa_context_get_source_info_by_name)          \
  X(pa_context_get_sink_input_info_list)         \
  X(pa_context_get_source_output_info_list)      \
  X(pa_context_get_module_info_list)             \
  X(pa_context_load_module)                      \
  X(pa_context_unload_module)                    \
  X(pa_context_get_client_info_list)             \
  X(pa_context_set_sink_volume_by_index)         \
  X(pa_operation_unref)                          \
  X(pa_operation_get_state)                      \
  X(pa_operation_cancel)                         \
  X(pa_operation_set_state_callback)             \
  X(pa_strerror)                                 \
  X(pa_cvolume_max)                              \
  X(pa_cvolume_scale)                            \
  X(pa_cvolume_valid)                            \
  X(pa_sw_volume_from_dB)                        \
  X(pa_stream_new_with_proplist)                 \
  X(pa_stream_unref)                             \
  X(pa_stream_connect_playback)                  \
  X(pa_stream_connect_record)                    \
  X(pa_stream_disconnect)                        \
  X(pa_stream_get_state)                         \
  X(pa_stream_set_state_callback)                \
  X(pa_stream_set_read_callback)                 \
  X(pa_stream_set_write_callback)                \
  X(pa_stream_set_moved_callback)                \
  X(pa_stream_set_monitor_stream)                \
  X(pa_stream_get_index)                         \
  X(pa_stream_get_sample_spec)                   \
  X(pa_stream_get_device_name)                   \
  X(pa_stream_peek)                              \
  X(pa_stream_drop)                              \
  X(pa_stream_write)                             \
  X(pa_stream_writable_size)                     \
  X(pa_stream_cork)                              \
  X(pa_stream_get_device_index)                  \
  X(pa_context_get_server_protocol_version)

namespace vesko::pulse {

struct Api {
  VESKO_PULSE_FUNCTIONS(VESKO_DYNLIB_MEMBER)
};

// Any thread. Loads libpulse.so.0 the first time; nullptr when it or any
// listed function is missing.
const Api* api();

}  // namespace vesko::pulse
// clang-format on
