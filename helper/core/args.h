// Numeric command-line arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vesko {

// Decimal text: one optional leading '+' or '-', then one or more ASCII digits
// and nothing else, whose value fits a signed 32-bit integer.
std::optional<int32_t> parseInt32(std::string_view text);

// A pid: parseInt32, and greater than 0.
std::optional<int32_t> parsePid(std::string_view text);

// A display id: the same text rule in 0..4294967295; '-' only for zero.
std::optional<uint32_t> parseDisplayID(std::string_view text);

}  // namespace vesko
