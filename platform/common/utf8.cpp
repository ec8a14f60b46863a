/*
 * Walks text one sequence at a time with sequenceLength(), to check it or to repair it; valid text
 * comes back from makeValid() as a plain copy.
 */
#include "platform/common/utf8.h"

namespace vesko::utf8 {

bool isValid(std::string_view text) {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    size_t len = sequenceLength(p + i, n - i);
    if (len == 0)
      return false;
    i += len;
  }
  return true;
}

std::string makeValid(std::string_view text) {
  if (isValid(text))
    return std::string(text);
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  std::string out;
  out.reserve(n + 8);
  size_t i = 0;
  while (i < n) {
    size_t len = sequenceLength(p + i, n - i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Skips one byte only: E2 82 41 gives two replacement characters and keeps the 'A'.
      ++i;
    } else {
      out.append(text.data() + i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace vesko::utf8
