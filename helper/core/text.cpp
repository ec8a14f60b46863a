#include "helper/core/text.h"

#include <algorithm>

#include "platform/common/icu.h"

namespace vesko {
namespace {

std::string asciiLowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string lowercased(std::string_view text) {
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
  if (ascii || !icu::available())
    return asciiLowered(text);
  return icu::lower(text);
}

}  // namespace vesko
