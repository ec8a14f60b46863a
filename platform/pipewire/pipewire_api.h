// The PipeWire client library, reached through a table loaded on first use.
//
// To use another function, add it to VESKO_PIPEWIRE_FUNCTIONS; the table is
// typed from <pipewire/pipewire.h>, so a wrong name or type fails to compile.
// Most of the protocol (pw_core_sync, pw_registry_bind, pw_node_set_param,
// the loop's timers) are inline calls through an object's method table in
// the headers, which need no entry here; what does need one fails to link
// when it is called directly, as nothing links the library.
#pragma once

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include "platform/common/dynlib.h"

// clang-format off
#define VESKO_PIPEWIRE_FUNCTIONS(X)   \
  X(pw_init)                          \
  X(pw_thread_loop_new)               \
  X(pw_thread_loop_start)             \
  X(pw_thread_loop_lock)              \
  X(pw_thread_loop_unlock)            \
  X(pw_thread_loop_wait)              \
  X(pw_thread_loop_signal)            \
  X(pw_thread_loop_get_loop)          \
  X(pw_thread_loop_in_thread)         \
  X(pw_context_new)                   \
  X(pw_context_connect)               \
  X(pw_core_disconnect)               \
  X(pw_properties_new)                \
  X(pw_properties_set)                \
  X(pw_proxy_destroy)                 \
  X(pw_stream_new)                    \
  X(pw_stream_destroy)                \
  X(pw_stream_add_listener)           \
  X(pw_stream_connect)                \
  X(pw_stream_disconnect)             \
  X(pw_stream_get_state)              \
  X(pw_stream_get_node_id)            \
  X(pw_stream_dequeue_buffer)         \
  X(pw_stream_queue_buffer)

namespace vesko::pipewire {

struct Api {
  VESKO_PIPEWIRE_FUNCTIONS(VESKO_DYNLIB_MEMBER)
};

// Any thread. Loads libpipewire-0.3.so.0 the first time (and initialises
// it); nullptr when it or any listed function is missing.
const Api* api();

}  // namespace vesko::pipewire
// clang-format on
