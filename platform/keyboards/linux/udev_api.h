// libudev, reached through a table loaded on first use; typed from
// <libudev.h>, so a wrong name or type fails to compile.
#pragma once

#include <libudev.h>

#include "platform/common/dynlib.h"

// clang-format off
#define VESKO_UDEV_FUNCTIONS(X)                    \
  X(udev_new)                                      \
  X(udev_unref)                                    \
  X(udev_enumerate_new)                            \
  X(udev_enumerate_unref)                          \
  X(udev_enumerate_add_match_subsystem)            \
  X(udev_enumerate_scan_devices)                   \
  X(udev_enumerate_get_list_entry)                 \
  X(udev_list_entry_get_next)                      \
  X(udev_list_entry_get_name)                      \
  X(udev_device_new_from_syspath)                  \
  X(udev_device_unref)                             \
  X(udev_device_get_sysname)                       \
  X(udev_device_get_syspath)                       \
  X(udev_device_get_property_value)                \
  X(udev_device_get_sysattr_value)                 \
  X(udev_device_get_parent)                        \
  X(udev_device_get_parent_with_subsystem_devtype) \
  X(udev_monitor_new_from_netlink)                 \
  X(udev_monitor_filter_add_match_subsystem_devtype) \
  X(udev_monitor_enable_receiving)                 \
  X(udev_monitor_get_fd)                           \
  X(udev_monitor_receive_device)                   \
  X(udev_monitor_unref)
// clang-format on

namespace vesko::udev {

struct Api {
  VESKO_UDEV_FUNCTIONS(VESKO_DYNLIB_MEMBER)
};

// nullptr when libudev or one of its functions is missing.
const Api* api();

}  // namespace vesko::udev
