// Names of active speakers in element labels ("Jane Doe is speaking").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesko::ax {

// The display name in one label, or nullopt when the label names no single
// plausible person.
std::optional<std::string> speakerName(std::string_view label);

// The key under which names are told apart: canonical composition, then
// lower case, so 'José' and 'JOSÉ' in either accent form are one person.
std::string speakerKey(std::string_view name);

}  // namespace vesko::ax
