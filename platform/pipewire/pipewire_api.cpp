/*
 * Loads the library's function table and initialises it once, in a static initialiser that
 * concurrent first callers wait for.
 */
#include "platform/pipewire/pipewire_api.h"

namespace vesko::pipewire {

const Api* api() {
  static const Api* table = [] {
    const Api* a = dynlib::load<Api>("libpipewire-0.3.so.0", [](dynlib::Library& lib, Api& a) {
      VESKO_PIPEWIRE_FUNCTIONS(VESKO_DYNLIB_RESOLVE)
    });
    if (a)
      a->pw_init(nullptr, nullptr);
    return a;
  }();
  return table;
}

}  // namespace vesko::pipewire
