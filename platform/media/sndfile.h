// libsndfile, opened on first use (most sub-commands never write audio files).
#pragma once

#include <sndfile.h>

#include "platform/common/dynlib.h"

#define VESKO_SNDFILE_FUNCTIONS(X) \
  X(sf_open)                       \
  X(sf_open_fd)                    \
  X(sf_close)                      \
  X(sf_command)                    \
  X(sf_strerror)                   \
  X(sf_write_short)                \
  X(sf_seek)                       \
  X(sf_readf_short)                \
  X(sf_format_check)

namespace vesko::media {

struct SndfileApi {
  VESKO_SNDFILE_FUNCTIONS(VESKO_DYNLIB_MEMBER)
};

// nullptr when libsndfile or one of its functions is missing. Any thread.
const SndfileApi* sndfile();

}  // namespace vesko::media
