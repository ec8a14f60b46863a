// GLib's D-Bus client (GDBus), GVariant and the few GLib and GObject calls
// around them, reached through one table loaded on first use. The D-Bus
// layer, the accessibility backend and the media key share it.
//
// To use another function, add it to VESKO_GIO_FUNCTIONS; the table is typed
// from <gio/gio.h>, so a wrong name or type fails to compile.
#pragma once

#include <gio/gio.h>

#include "platform/common/dynlib.h"

// clang-format off
#define VESKO_GIO_FUNCTIONS(X)                   \
  X(g_dbus_connection_new_for_address)           \
  X(g_dbus_connection_new_for_address_finish)    \
  X(g_dbus_connection_set_exit_on_close)         \
  X(g_dbus_connection_is_closed)                 \
  X(g_dbus_connection_get_unique_name)           \
  X(g_dbus_connection_call_sync)                 \
  X(g_dbus_connection_call)                      \
  X(g_dbus_connection_call_finish)               \
  X(g_dbus_connection_send_message)              \
  X(g_dbus_connection_flush_sync)                \
  X(g_dbus_connection_flush)                     \
  X(g_dbus_connection_flush_finish)              \
  X(g_dbus_connection_signal_subscribe)          \
  X(g_dbus_connection_signal_unsubscribe)        \
  X(g_dbus_connection_register_object)           \
  X(g_dbus_connection_unregister_object)         \
  X(g_bus_get)                                   \
  X(g_bus_get_finish)                            \
  X(g_bus_watch_name_on_connection)              \
  X(g_bus_unwatch_name)                          \
  X(g_dbus_node_info_new_for_xml)                \
  X(g_dbus_node_info_unref)                      \
  X(g_dbus_method_invocation_return_value)       \
  X(g_dbus_method_invocation_return_dbus_error)  \
  X(g_dbus_message_new_method_call)              \
  X(g_dbus_message_set_flags)                    \
  X(g_dbus_message_set_body)                     \
  X(g_dbus_error_get_remote_error)               \
  X(g_dbus_error_strip_remote_error)             \
  X(g_dbus_is_name)                              \
  X(g_dbus_is_interface_name)                    \
  X(g_dbus_is_member_name)                       \
  X(g_variant_is_object_path)                    \
  X(g_io_error_quark)                            \
  X(g_error_free)                                \
  X(g_free)                                      \
  X(g_object_ref)                                \
  X(g_object_unref)                              \
  X(g_signal_connect_data)                       \
  X(g_main_context_new)                          \
  X(g_main_context_unref)                        \
  X(g_main_context_push_thread_default)          \
  X(g_main_context_pop_thread_default)           \
  X(g_main_context_iteration)                    \
  X(g_main_context_invoke_full)                  \
  X(g_main_loop_new)                             \
  X(g_main_loop_run)                             \
  X(g_timeout_source_new)                        \
  X(g_source_set_callback)                       \
  X(g_source_attach)                             \
  X(g_source_destroy)                            \
  X(g_source_unref)                              \
  X(g_cancellable_new)                           \
  X(g_cancellable_cancel)                        \
  X(g_variant_new)                               \
  X(g_variant_new_boolean)                       \
  X(g_variant_builder_init)                      \
  X(g_variant_builder_add)                       \
  X(g_variant_builder_end)                       \
  X(g_variant_lookup_value)                      \
  X(g_variant_new_fixed_array)                   \
  X(g_variant_ref)                               \
  X(g_variant_unref)                             \
  X(g_variant_ref_sink)                          \
  X(g_variant_is_of_type)                        \
  X(g_variant_get_child_value)                   \
  X(g_variant_get_child)                         \
  X(g_variant_n_children)                        \
  X(g_variant_get_string)                        \
  X(g_variant_get_strv)                          \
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
