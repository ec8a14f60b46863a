// The X server's client library (xcb) with its RandR and X-Resource
// extensions, reached through tables loaded on first use.
//
// xcb rather than Xlib: requests for every window go out together and their
// replies are collected after one wait, and an X error or a lost server comes
// back as a missing reply instead of ending the process. Replies are taken
// with xcb_poll_for_reply and a wait on the descriptor, so a stopped server
// costs a deadline rather than the process.
#pragma once

#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>  // xcb_poll_for_reply

#include "platform/common/dynlib.h"

// clang-format off
#define VESKO_XCB_FUNCTIONS(X)                  \
  X(xcb_connect)                                \
  X(xcb_connection_has_error)                   \
  X(xcb_disconnect)                             \
  X(xcb_get_setup)                              \
  X(xcb_setup_roots_iterator)                   \
  X(xcb_screen_next)                            \
  X(xcb_flush)                                  \
  X(xcb_get_file_descriptor)                    \
  X(xcb_poll_for_reply)                         \
  X(xcb_prefetch_extension_data)                \
  X(xcb_get_extension_data)                     \
  X(xcb_intern_atom)                            \
  X(xcb_get_atom_name)                          \
  X(xcb_get_atom_name_name)                     \
  X(xcb_get_atom_name_name_length)              \
  X(xcb_get_property)                           \
  X(xcb_get_property_value)                     \
  X(xcb_get_property_value_length)              \
  X(xcb_get_window_attributes)                  \
  X(xcb_get_geometry)                           \
  X(xcb_translate_coordinates)                  \
  X(xcb_query_tree)                             \
  X(xcb_query_tree_children)                    \
  X(xcb_query_tree_children_length)

#define VESKO_XCB_RANDR_FUNCTIONS(X)            \
  X(xcb_randr_query_version)                    \
  X(xcb_randr_get_monitors)                     \
  X(xcb_randr_get_monitors_monitors_iterator)   \
  X(xcb_randr_monitor_info_next)

#define VESKO_XCB_RES_FUNCTIONS(X)              \
  X(xcb_res_query_version)                      \
  X(xcb_res_query_client_ids)                   \
  X(xcb_res_query_client_ids_ids_iterator)      \
  X(xcb_res_client_id_value_next)               \
  X(xcb_res_client_id_value_value)              \
  X(xcb_res_client_id_value_value_length)
// clang-format on

namespace vesko::xcb {

struct Api {
  VESKO_XCB_FUNCTIONS(VESKO_DYNLIB_MEMBER)
};
struct RandrApi {
  VESKO_XCB_RANDR_FUNCTIONS(VESKO_DYNLIB_MEMBER)
  xcb_extension_t* id = nullptr;
};
struct ResApi {
  VESKO_XCB_RES_FUNCTIONS(VESKO_DYNLIB_MEMBER)
  xcb_extension_t* id = nullptr;
};

// Main thread. Each loads its library the first time; nullptr when it or
// any listed function is missing.
const Api* api();
const RandrApi* randr();
const ResApi* res();

}  // namespace vesko::xcb
