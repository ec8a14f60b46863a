// The audio layer's queries that capture uses, in the shape its rules name
// them; every failure is missing information.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/loop/loop.h"

namespace vesko {

std::vector<uint32_t> audioProcessObjectList();
int32_t audioProcessPID(uint32_t object);
std::string audioProcessBundleID(uint32_t object);
std::optional<int32_t> parentProcessID(int32_t pid);
std::optional<std::string> executablePath(int32_t pid);

// Calls handler on queue whenever the audio layer's process list changes,
// until the returned token is passed to removeProcessListListener, after
// which handler is not called again.
using ProcessListListenerToken = uint64_t;
ProcessListListenerToken addProcessListListener(platform::SerialQueue& queue,
                                                std::function<void()> handler);
void removeProcessListListener(ProcessListListenerToken token);

}  // namespace vesko
