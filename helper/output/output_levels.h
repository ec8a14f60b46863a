// The level names of duck-others and lower-output.
#pragma once

#include <optional>
#include <string_view>

namespace vesko {

// 0 (system default), 10, 20 or 30; nullopt for any other name.
std::optional<int> duckingLevelNamed(std::string_view name);
// The factor the volume is multiplied by; nullopt for any other name.
std::optional<float> lowerOutputFactorNamed(std::string_view name);

}  // namespace vesko
