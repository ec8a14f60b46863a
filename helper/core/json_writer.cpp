#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "helper/core/json.h"
#include "platform/common/utf8.h"

namespace vesko::json {
namespace {

// 0: copied as is; 1: two-byte escape; 2: \u00XX; 3: start of a multi-byte
// sequence, checked before it is copied.
constexpr auto kClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 2;
  for (unsigned char c : {'\b', '\f', '\n', '\r', '\t', '"', '\\', '/'}) t[c] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 3;
  return t;
}();

constexpr char shortEscape(unsigned char c) {
  switch (c) {
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return static_cast<char>(c);  // " \ /
  }
}

// True when any of the 8 bytes needs more than a copy.
inline bool wordNeedsWork(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ULL;
  constexpr uint64_t high = 0x8080808080808080ULL;
  auto hasZero = [](uint64_t x) { return (x - ones) & ~x & high; };
  uint64_t below20 = (w - ones * 0x20) & ~w & high;
  return ((w & high) | below20 | hasZero(w ^ (ones * '"')) | hasZero(w ^ (ones * '\\')) |
          hasZero(w ^ (ones * '/'))) != 0;
}

}  // namespace

bool appendString(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Worst case is six bytes per input byte; growing once keeps the loop free
  // of capacity checks.
  const size_t start = out.size();
  out.resize(start + n * 6 + 2);
  char* o = out.data() + start;
  *o++ = '"';
  size_t i = 0;
  while (i < n) {
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (wordNeedsWork(w)) break;
      std::memcpy(o, p + i, 8);
      o += 8;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = p[i];
    switch (kClass[c]) {
      case 0:
        *o++ = static_cast<char>(c);
        ++i;
        break;
      case 1:
        o[0] = '\\';
        o[1] = shortEscape(c);
        o += 2;
        ++i;
        break;
      case 2: {
        static constexpr char hex[] = "0123456789abcdef";
        std::memcpy(o, "\\u00", 4);
        o[4] = hex[c >> 4];
        o[5] = hex[c & 0xF];
        o += 6;
        ++i;
        break;
      }
      default: {
        size_t len = utf8::sequenceLength(p + i, n - i);
        if (len == 0) return false;
        std::memcpy(o, p + i, len);
        o += len;
        i += len;
        break;
      }
    }
  }
  *o++ = '"';
  out.resize(static_cast<size_t>(o - out.data()));
  return true;
}

namespace {

bool appendValue(std::string& out, const Value& value);

bool appendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
  return true;
}

bool appendValue(std::string& out, const Value& value) {
  const auto& s = value.storage();
  switch (s.index()) {
    case 0:
      out += "null";
      return true;
    case 1:
      out += std::get<bool>(s) ? "true" : "false";
      return true;
    case 2: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, std::get<int64_t>(s));
      out.append(buf, r.ptr);
      return true;
    }
    case 3:
      return appendNumber(out, std::get<double>(s));
    case 4:
      return appendString(out, std::get<std::string>(s));
    case 5: {
      out += '[';
      bool first = true;
      for (const auto& item : std::get<Array>(s)) {
        if (!first) out += ',';
        first = false;
        if (!appendValue(out, item)) return false;
      }
      out += ']';
      return true;
    }
    default:
      return appendCompact(out, std::get<Object>(s));
  }
}

}  // namespace

bool appendCompact(std::string& out, const Object& object) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : object) {
    if (!first) out += ',';
    first = false;
    if (!appendString(out, key)) return false;
    out += ':';
    if (!appendValue(out, value)) return false;
  }
  out += '}';
  return true;
}

}  // namespace vesko::json
