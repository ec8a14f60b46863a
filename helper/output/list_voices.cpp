#include "helper/core/emit.h"
#include "helper/core/entries.h"
#include "helper/core/fail.h"
#include "helper/core/settings.h"
#include "platform/voices/voices.h"

namespace vesko {
namespace {

const char* qualityName(int quality) {
  switch (quality) {
    case 3:
      return "premium";
    case 2:
      return "enhanced";
    default:
      return "standard";
  }
}

}  // namespace

void runListVoices() {
  json::Array voices;
  for (auto& v : platform::installedVoices())
    voices.emplace_back(json::Object{{"id", v.name},
                                     {"name", v.name},
                                     {"language", v.language},
                                     {"quality", qualityName(v.quality)}});
  emitJSON({{"v", helperProtocolVersion}, {"kind", "voices"}, {"voices", std::move(voices)}});
  exitProcess(0);
}

}  // namespace vesko
