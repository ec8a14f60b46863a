#include "platform/calendar/linux/ecal_api.h"

namespace vesko::ecal {

const Api* api() {
  static const Api* table = dynlib::load<Api>("libecal-2.0.so.2", [](dynlib::Library& lib, Api& a) {
    VESKO_ECAL_FUNCTIONS(VESKO_DYNLIB_RESOLVE)
  });
  return table;
}

}  // namespace vesko::ecal
