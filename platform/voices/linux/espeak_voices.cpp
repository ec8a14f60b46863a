// The voices of espeak-ng, through its library opened on first use. Its
// voices have one quality, the default.
#include <espeak-ng/speak_lib.h>

#include "platform/common/dynlib.h"
#include "platform/common/utf8.h"
#include "platform/voices/voices.h"

#define VESKO_ESPEAK_FUNCTIONS(X) X(espeak_Initialize) X(espeak_ListVoices) X(espeak_Terminate)

namespace vesko::platform {
namespace {

struct EspeakApi {
  VESKO_ESPEAK_FUNCTIONS(VESKO_DYNLIB_MEMBER)
};

const EspeakApi* espeak() {
  static const EspeakApi* api = dynlib::load<EspeakApi>(
      "libespeak-ng.so.1",
      [](dynlib::Library& lib, EspeakApi& a) { VESKO_ESPEAK_FUNCTIONS(VESKO_DYNLIB_RESOLVE) });
  return api;
}

// languages holds (priority byte, language string) pairs; the first names
// the voice's own language.
std::string firstLanguage(const char* languages) {
  if (!languages || !languages[0])
    return "";
  return utf8::makeValid(languages + 1);
}

}  // namespace

std::vector<Voice> installedVoices() {
  const EspeakApi* api = espeak();
  if (!api)
    return {};
  // Retrieval mode opens no audio device; without DONT_EXIT a missing data
  // folder would end the process.
  if (api->espeak_Initialize(AUDIO_OUTPUT_RETRIEVAL, 0, nullptr, espeakINITIALIZE_DONT_EXIT) < 0)
    return {};
  std::vector<Voice> out;
  if (const espeak_VOICE** voices = api->espeak_ListVoices(nullptr)) {
    for (; *voices; ++voices) {
      const espeak_VOICE* v = *voices;
      // Voice files are the user's too, in whatever encoding they were saved.
      out.push_back({utf8::makeValid(v->name ? v->name : ""), firstLanguage(v->languages), 1});
    }
  }
  (void)api->espeak_Terminate();
  return out;
}

}  // namespace vesko::platform
