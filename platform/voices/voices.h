// The speech-synthesis voices installed on the system.
#pragma once

#include <string>
#include <vector>

namespace vesko::platform {

struct Voice {
  std::string name;
  std::string language;  // the code as the system gives it
  int quality = 1;       // 1 default, 2 enhanced, 3 premium
};

// Main thread. The installed voices in the system's order; empty when there
// is no speech synthesiser.
std::vector<Voice> installedVoices();

}  // namespace vesko::platform
