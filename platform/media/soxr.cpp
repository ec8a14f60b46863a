/*
 * Loads libsoxr's function table through a function-local static, so concurrent first calls load
 * it once.
 */
#include "platform/media/soxr.h"

namespace vesko::media {

const SoxrApi* soxr() {
  static const SoxrApi* api = dynlib::load<SoxrApi>(
      "libsoxr.so.0",
      [](dynlib::Library& lib, SoxrApi& a) { VESKO_SOXR_FUNCTIONS(VESKO_DYNLIB_RESOLVE) });
  return api;
}

}  // namespace vesko::media
