// libsoxr, opened on first use (only the capture paths resample).
#pragma once

#include <soxr.h>

#include "platform/common/dynlib.h"

#define VESKO_SOXR_FUNCTIONS(X) \
  X(soxr_create)                \
  X(soxr_process)               \
  X(soxr_delete)                \
  X(soxr_clear)                 \
  X(soxr_delay)                 \
  X(soxr_io_spec)               \
  X(soxr_quality_spec)          \
  X(soxr_runtime_spec)

namespace vesko::media {

struct SoxrApi {
  VESKO_SOXR_FUNCTIONS(VESKO_DYNLIB_MEMBER)
};

// nullptr when libsoxr or one of its functions is missing. Any thread.
const SoxrApi* soxr();

}  // namespace vesko::media
