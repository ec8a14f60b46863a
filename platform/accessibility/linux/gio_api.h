// GLib's D-Bus client (GDBus) and GVariant, reached through a table loaded on
// first use. Only the accessibility backend uses them, and most sub-commands
// never touch accessibility.
//
// To use another function, add it to VESKO_GIO_FUNCTIONS; the table is typed
// from <gio/gio.h>, so a wrong name or type fails to compile.
#pragma once

#include <gio/gio.h>

#include "platform/common/dynlib.h"

// clang-format off
#define VESKO_GIO_FUNCTIONS(X)                   \
  X(g_dbus_connection_new_for_address_sync)      \
  X(g_dbus_connection_call_sync)                 \
  X(g_dbus_connection_call)                      \
  X(g_dbus_connection_call_finish)               \
  X(g_dbus_error_get_remote_error)               \
  X(g_dbus_is_name)                              \
  X(g_variant_is_object_path)                    \
  X(g_io_error_quark)                            \
  X(g_error_free)                                \
  X(g_free)                                      \
  X(g_object_unref)                              \
  X(g_main_context_new)                          \
  X(g_main_context_unref)                        \
  X(g_main_context_push_thread_default)          \
  X(g_main_context_pop_thread_default)           \
  X(g_main_context_iteration)                    \
  X(g_timeout_source_new)                        \
  X(g_source_set_callback)                       \
  X(g_source_attach)                             \
  X(g_source_destroy)                            \
  X(g_source_unref)                              \
  X(g_cancellable_new)                           \
  X(g_cancellable_cancel)                        \
  X(g_variant_new)                               \
  X(g_variant_new_boolean)                       \
  X(g_variant_unref)                             \
  X(g_variant_ref_sink)                          \
  X(g_variant_get_child_value)                   \
  X(g_variant_n_children)                        \
  X(g_variant_get_string)                        \
  X(g_variant_get_uint32)                        \
  X(g_variant_get_int32)                         \
  X(g_variant_get_boolean)                       \
  X(g_variant_get_double)                        \
  X(g_variant_get_variant)                       \
  X(g_variant_get_type_string)
// clang-format on

namespace vesko::gio {

struct Api {
  VESKO_GIO_FUNCTIONS(VESKO_DYNLIB_MEMBER)
};

// Any thread. Loads libgio-2.0.so.0 (and with it GLib) the first time;
// nullptr when it or any listed function is missing.
const Api* api();

}  // namespace vesko::gio
