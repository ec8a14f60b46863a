#include "platform/dbus/gio_api.h"

namespace vesko::gio {

const Api* api() {
  // The library's own dependencies (GLib, GObject) answer the lookups too.
  static const Api* table = dynlib::load<Api>("libgio-2.0.so.0", [](dynlib::Library& lib, Api& a) {
    VESKO_GIO_FUNCTIONS(VESKO_DYNLIB_RESOLVE)
  });
  return table;
}

}  // namespace vesko::gio
