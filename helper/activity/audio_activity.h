// Which processes play and record audio, and whether the default devices and
// the camera are in use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "helper/core/json.h"
#include "platform/core_audio/core_audio.h"

namespace vesko {

json::Object audioActivitySnapshot();
// Process labels of the processes playing (output) or recording (input);
// nullopt when the process list cannot be read.
std::optional<std::vector<std::string>> outputProcessBundleIDs();
std::optional<std::vector<std::string>> inputProcessBundleIDs();
std::optional<bool> deviceIsRunningSomewhere(platform::AudioObjectID device,
                                             platform::AudioScope scope);
std::optional<bool> cameraInUseByAnotherApplication();

}  // namespace vesko
