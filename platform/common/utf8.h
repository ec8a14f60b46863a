// UTF-8 checks shared by the line writer and every backend that hands text
// from the system to the portable code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesko::utf8 {

// Length of the well-formed sequence starting at p (1 to 4), or 0 when the
// bytes there are not a well-formed sequence (overlong, surrogate, beyond
// U+10FFFF, truncated, or a stray continuation byte).
inline size_t sequenceLength(const unsigned char* p, size_t avail) {
  const unsigned char c = p[0];
  if (c < 0x80)
    return 1;
  if (c < 0xC2)
    return 0;
  if (c < 0xE0)
    return (avail >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80)
      return 0;
    if (c == 0xE0 && p[1] < 0xA0)
      return 0;  // overlong
    if (c == 0xED && p[1] >= 0xA0)
      return 0;  // surrogates
    return 3;
  }
  if (c < 0xF5) {
    if (avail < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
      return 0;
    if (c == 0xF0 && p[1] < 0x90)
      return 0;  // overlong
    if (c == 0xF4 && p[1] >= 0x90)
      return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

bool isValid(std::string_view text);

// Text from the platform: invalid sequences become U+FFFD, so only a real
// fault can make the line writer refuse a line.
std::string makeValid(std::string_view text);

}  // namespace vesko::utf8
