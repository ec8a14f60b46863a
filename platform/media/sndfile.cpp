/*
 * Loads libsndfile's function table on the first call and returns that same result afterwards,
 * failure included.
 */
#include "platform/media/sndfile.h"

namespace vesko::media {

const SndfileApi* sndfile() {
  static const SndfileApi* api = dynlib::load<SndfileApi>(
      "libsndfile.so.1",
      [](dynlib::Library& lib, SndfileApi& a) { VESKO_SNDFILE_FUNCTIONS(VESKO_DYNLIB_RESOLVE) });
  return api;
}

}  // namespace vesko::media
