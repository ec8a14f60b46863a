#include <emmintrin.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "helper/core/json.h"
#include "platform/common/utf8.h"

namespace vesko::json {
namespace {

// 0: copied as is; 1: two-byte escape; 2: \u00XX; 3: start of a multi-byte
// sequence, checked before it is copied.
constexpr auto kClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c)
    t[c] = 2;
  for (unsigned char c : {'\b', '\f', '\n', '\r', '\t', '"', '\\', '/'})
    t[c] = 1;
  for (int c = 0x80; c < 0x100; ++c)
    t[c] = 3;
  return t;
}();

// The escaped form of every byte below 0x80 that needs one, padded to eight
// bytes so that it is copied with one move.
struct Escape {
  char text[8];
  unsigned char length;
};
constexpr auto kEscapes = [] {
  std::array<Escape, 128> t{};
  constexpr char hex[] = "0123456789abcdef";
  for (int c = 0; c < 0x20; ++c)
    t[c] = {{'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF], 0, 0}, 6};
  auto two = [&](unsigned char c, char e) { t[c] = {{'\\', e, 0, 0, 0, 0, 0, 0}, 2}; };
  two('\b', 'b');
  two('\f', 'f');
  two('\n', 'n');
  two('\r', 'r');
  two('\t', 't');
  two('"', '"');
  two('\\', '\\');
  two('/', '/');
  return t;
}();

// Bytes among 16 that need an escape: control bytes, quote, backslash and
// slash. Bytes from 0x80 are copied as they are once the text is known to be
// valid UTF-8.
inline unsigned escapeMask(__m128i b) {
  __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(b, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
  __m128i special = _mm_or_si128(
      _mm_or_si128(control, _mm_cmpeq_epi8(b, _mm_set1_epi8('"'))),
      _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(b, _mm_set1_epi8('/'))));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}

// UTF-8 validation as a shift-based DFA: each byte's row holds, for every
// state (a bit offset), the offset of the next state. The rows depend only on
// the bytes, so the only chain from byte to byte is one shift.
enum : unsigned {
  kAccept = 0,
  kReject = 6,
  kCont1 = 12,
  kCont2 = 18,
  kCont3 = 24,
  kAfterE0 = 30,
  kAfterED = 36,
  kAfterF0 = 42,
  kAfterF4 = 48
};

constexpr unsigned nextState(unsigned state, unsigned c) {
  const bool cont = (c & 0xC0) == 0x80;
  switch (state) {
    case kAccept:
      if (c < 0x80)
        return kAccept;
      if (c >= 0xC2 && c <= 0xDF)
        return kCont1;
      if (c == 0xE0)
        return kAfterE0;
      if (c == 0xED)
        return kAfterED;
      if (c >= 0xE1 && c <= 0xEF)
        return kCont2;
      if (c == 0xF0)
        return kAfterF0;
      if (c >= 0xF1 && c <= 0xF3)
        return kCont3;
      if (c == 0xF4)
        return kAfterF4;
      return kReject;
    case kCont1:
      return cont ? kAccept : kReject;
    case kCont2:
      return cont ? kCont1 : kReject;
    case kCont3:
      return cont ? kCont2 : kReject;
    case kAfterE0:
      return (c >= 0xA0 && c <= 0xBF) ? kCont1 : kReject;
    case kAfterED:
      return (c >= 0x80 && c <= 0x9F) ? kCont1 : kReject;
    case kAfterF0:
      return (c >= 0x90 && c <= 0xBF) ? kCont2 : kReject;
    case kAfterF4:
      return (c >= 0x80 && c <= 0x8F) ? kCont2 : kReject;
    default:
      return kReject;
  }
}

constexpr auto kUtf8Rows = [] {
  std::array<uint64_t, 256> rows{};
  for (unsigned c = 0; c < 256; ++c)
    for (unsigned s = 0; s <= kAfterF4; s += 6)
      rows[c] |= static_cast<uint64_t>(nextState(s, c)) << s;
  return rows;
}();

bool validUtf8(const unsigned char* p, size_t n) {
  uint64_t state = kAccept;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(b));
    // Shift counts are taken mod 64, so the mask can wait.
    if ((state & 63) == kAccept) {
      if (high == 0)
        continue;
      // ASCII keeps a finished sequence finished, so only the stretch from
      // the first to the last high byte needs the walk; a sequence still
      // open before ASCII is invalid.
      const unsigned first = static_cast<unsigned>(__builtin_ctz(high));
      const unsigned last = 31 - static_cast<unsigned>(__builtin_clz(high));
      for (unsigned k = first; k <= last; ++k)
        state = kUtf8Rows[p[i + k]] >> (state & 63);
      if ((state & 63) != kAccept && last != 15)
        return false;
    } else {
      for (size_t k = 0; k < 16; ++k)
        state = kUtf8Rows[p[i + k]] >> (state & 63);
    }
    if ((state & 63) == kReject)
      return false;
  }
  for (; i < n; ++i)
    state = kUtf8Rows[p[i]] >> (state & 63);
  return (state & 63) == kAccept;
}

}  // namespace

TextBuffer::~TextBuffer() {
  std::free(data_);
}

void TextBuffer::grow(size_t k) {
  size_t cap = std::max(cap_ * 2, size_ + k);
  cap = std::max<size_t>(cap, 256);
  char* p = static_cast<char*>(std::realloc(data_, cap));
  if (!p)
    std::abort();
  data_ = p;
  cap_ = cap;
}

bool appendString(TextBuffer& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  if (!validUtf8(p, n))
    return false;
  // Room for the worst case (six bytes per input byte) plus one 16-byte block
  // of overshoot.
  char* o = out.reserve(n * 6 + 32);
  *o++ = '"';
  size_t i = 0;
  for (;;) {
    if (i + 16 <= n) {
      // Copy 16 bytes blindly, then keep only the part before an escape.
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), b);
      unsigned mask = escapeMask(b);
      if (mask == 0) {
        i += 16;
        o += 16;
        continue;
      }
      unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
      i += k;
      o += k;
    } else {
      while (i < n && (kClass[p[i]] == 0 || kClass[p[i]] == 3))
        *o++ = static_cast<char>(p[i++]);
      if (i >= n)
        break;
    }
    const Escape& e = kEscapes[p[i]];
    std::memcpy(o, e.text, 8);
    o += e.length;
    ++i;
  }
  *o++ = '"';
  out.commit(o);
  return true;
}

namespace {

bool appendValue(TextBuffer& out, const Value& value);

bool appendNumber(TextBuffer& out, double d) {
  if (!std::isfinite(d))
    return false;
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
  return true;
}

bool appendValue(TextBuffer& out, const Value& value) {
  const auto& s = value.storage();
  switch (s.index()) {
    case 0:
      out.append("null", 4);
      return true;
    case 1:
      if (std::get<bool>(s))
        out.append("true", 4);
      else
        out.append("false", 5);
      return true;
    case 2: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, std::get<int64_t>(s));
      out.append(buf, static_cast<size_t>(r.ptr - buf));
      return true;
    }
    case 3:
      return appendNumber(out, std::get<double>(s));
    case 4:
      return appendString(out, std::get<std::string>(s));
    case 5: {
      out.push('[');
      bool first = true;
      for (const auto& item : std::get<Array>(s)) {
        if (!first)
          out.push(',');
        first = false;
        if (!appendValue(out, item))
          return false;
      }
      out.push(']');
      return true;
    }
    default:
      return appendCompact(out, std::get<Object>(s));
  }
}

}  // namespace

bool appendCompact(TextBuffer& out, const Object& object) {
  out.push('{');
  bool first = true;
  for (const auto& [key, value] : object) {
    if (!first)
      out.push(',');
    first = false;
    if (!appendString(out, key))
      return false;
    out.push(':');
    if (!appendValue(out, value))
      return false;
  }
  out.push('}');
  return true;
}

}  // namespace vesko::json
