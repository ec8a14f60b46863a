#include "helper/core/args.h"

namespace vesko {
namespace {

struct Parsed {
  bool negative;
  uint64_t magnitude;
};

// Saturates well above the 32-bit ranges so overflow cannot wrap.
std::optional<Parsed> parseDecimal(std::string_view text) {
  Parsed p{false, 0};
  size_t i = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    p.negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size())
    return std::nullopt;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9')
      return std::nullopt;
    p.magnitude = p.magnitude * 10 + static_cast<uint64_t>(c - '0');
    if (p.magnitude > (uint64_t{1} << 40))
      p.magnitude = uint64_t{1} << 40;
  }
  return p;
}

}  // namespace

std::optional<int32_t> parseInt32(std::string_view text) {
  auto p = parseDecimal(text);
  if (!p)
    return std::nullopt;
  if (p->negative) {
    if (p->magnitude > 2147483648ULL)
      return std::nullopt;
    return static_cast<int32_t>(-static_cast<int64_t>(p->magnitude));
  }
  if (p->magnitude > 2147483647ULL)
    return std::nullopt;
  return static_cast<int32_t>(p->magnitude);
}

std::optional<int32_t> parsePid(std::string_view text) {
  auto v = parseInt32(text);
  if (!v || *v <= 0)
    return std::nullopt;
  return v;
}

std::optional<uint32_t> parseDisplayID(std::string_view text) {
  auto p = parseDecimal(text);
  if (!p)
    return std::nullopt;
  if (p->negative && p->magnitude != 0)
    return std::nullopt;
  if (p->magnitude > 4294967295ULL)
    return std::nullopt;
  return static_cast<uint32_t>(p->magnitude);
}

}  // namespace vesko
