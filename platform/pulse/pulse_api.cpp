#include "platform/pulse/pulse_api.h"

namespace vesko::pulse {

const Api* api() {
  static const Api* table = dynlib::load<Api>("libpulse.so.0", [](dynlib::Library& lib, Api& a) {
    VESKO_PULSE_FUNCTIONS(VESKO_DYNLIB_RESOLVE)
  });
  return table;
}

}  // namespace vesko::pulse
