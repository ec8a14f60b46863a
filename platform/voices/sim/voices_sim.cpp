// The simulated voices: the scenario's "voices" section, a list of
// {"name", "language", "quality"}.
#include "platform/sim/runtime.h"
#include "platform/voices/voices.h"

namespace vesko::platform {

std::vector<Voice> installedVoices() {
  auto& w = sim::Runtime::get().world("voices");
  std::vector<Voice> out;
  if (auto list = w.find("voices"); list != w.end() && list->is_array())
    for (const auto& v : *list)
      out.push_back({v.value("name", ""), v.value("language", ""), v.value("quality", 1)});
  return out;
}

}  // namespace vesko::platform
