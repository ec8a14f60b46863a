#include "helper/calendar/link_finder.h"

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/common/icu.h"
#include "platform/common/url.h"
#include "platform/common/utf8.h"

namespace vesko::calendar {
namespace {

bool isAlpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool isAlnum(unsigned char c) {
  return isAlpha(c) || isDigit(c);
}
bool isHostChar(unsigned char c) {
  return isAlnum(c) || c == '-' || c == '.';
}
bool isLocalPartChar(unsigned char c) {
  return isAlnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool isSchemeChar(unsigned char c) {
  return isAlnum(c) || c == '+' || c == '-' || c == '.';
}
// ASCII that ends a link: blanks, controls and what a URI never holds.
bool isASCIIStop(unsigned char c) {
  return c <= 0x20 || c == 0x7F || c == '<' || c == '>' || c == '"' || c == '`' || c == '{' ||
         c == '}' || c == '|' || c == '\\' || c == '^';
}
// Characters that close a sentence around a link rather than belong to it.
bool isTrailingPunctuation(unsigned char c) {
  return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?' || c == '\'' ||
         c == '*';
}

// Quotes, brackets and sentence marks beyond ASCII (“…”, «…», 「…」, 。) and
// symbols such as emoji sit around links, not in them. Each code point is
// asked of ICU once per process (untouched pages of the table cost nothing).
bool endsLink(char32_t cp, const unsigned char* bytes, size_t n) {
  enum : uint8_t { kUnknown, kStop, kPart };
  static std::atomic<uint8_t> known[0x110000];
  static const std::unique_ptr<icu::Regex> pattern = icu::Regex::compile("[\\p{P}\\p{S}]", nullptr);
  uint8_t k = known[cp].load(std::memory_order_relaxed);
  if (k == kUnknown) {
    bool stop =
        pattern && pattern->matchesWhole(std::string_view(reinterpret_cast<const char*>(bytes), n));
    k = stop ? kStop : kPart;
    known[cp].store(k, std::memory_order_relaxed);
  }
  return k == kStop;
}

constexpr size_t kMaxSchemeLength = 32;
constexpr size_t kMaxLabelLength = 63;
constexpr size_t kMaxHostLength = 253;

class Finder {
 public:
  explicit Finder(std::string_view t) : t_(t) {}

  void run(const std::function<bool(const FoundLink&)>& found) {
    size_t i = 0;
    while (i < t_.size()) {
      FoundLink link;
      if (canStart(i) && (schemeLink(i, link) || email(i, i, link) || bareHost(i, link))) {
        if (!found(link))
          return;
        i = link.end;
        continue;
      }
      size_t n = charLength(i);
      i += n ? n : 1;
    }
  }

 private:
  unsigned char at(size_t i) const { return static_cast<unsigned char>(t_[i]); }

  // Bytes of the character at i when it can be part of a link, else 0.
  size_t charLength(size_t i) const {
    unsigned char c = at(i);
    if (c < 0x80)
      return isASCIIStop(c) ? 0 : 1;
    auto* p = reinterpret_cast<const unsigned char*>(t_.data()) + i;
    size_t n = utf8::sequenceLength(p, t_.size() - i);
    if (n == 0)
      return 0;
    char32_t cp =
        n == 2   ? (p[0] & 0x1F) << 6 | (p[1] & 0x3F)
        : n == 3 ? (p[0] & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)
                 : (p[0] & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F);
    return icu::isWhiteSpace(cp) || endsLink(cp, p, n) ? 0 : n;
  }

  size_t runEnd(size_t i) const {
    while (i < t_.size()) {
      size_t n = charLength(i);
      if (n == 0)
        break;
      i += n;
    }
    return i;
  }

  // A link starts at a letter or digit that does not continue a word or
  // another link's text.
  bool canStart(size_t i) const {
    if (!isAlnum(at(i)))
      return false;
    if (i == 0)
      return true;
    unsigned char p = at(i - 1);
    if (p >= 0x80)
      return previousEndsWord(i);
    if (isAlnum(p))
      return false;
    switch (p) {
      case '-':
      case '_':
      case '.':
      case '@':
      case '%':
      case '+':
      case '~':
      case '/':
      case '\\':
      case '#':
      case '?':
        return false;
      default:
        return true;
    }
  }

  // Whether the non-ASCII character before i separates words: a blank, or
  // bytes that are no character at all.
  bool previousEndsWord(size_t i) const {
    size_t k = i - 1;
    while (k > 0 && i - k < 4 && (at(k) & 0xC0) == 0x80)
      --k;
    auto* p = reinterpret_cast<const unsigned char*>(t_.data()) + k;
    if (utf8::sequenceLength(p, i - k) != i - k)
      return true;
    return charLength(k) == 0;
  }

  // Drops closing punctuation and unbalanced closing brackets at the end.
  size_t trimTail(size_t begin, size_t end) const {
    long parens = 0, brackets = 0;  // closers minus openers in [begin, end)
    for (size_t k = begin; k < end; ++k) {
      char c = t_[k];
      parens += c == ')' ? 1 : c == '(' ? -1 : 0;
      brackets += c == ']' ? 1 : c == '[' ? -1 : 0;
    }
    while (end > begin) {
      unsigned char c = at(end - 1);
      if (isTrailingPunctuation(c)) {
        --end;
      } else if (c == ')' && parens > 0) {
        --end, --parens;
      } else if (c == ']' && brackets > 0) {
        --end, --brackets;
      } else if (c == '(') {
        --end, ++parens;
      } else {
        break;
      }
    }
    return end;
  }

  // A host name of at least two labels ending in a top-level name of
  // letters, from i; its end (without trailing dots), or 0.
  size_t hostName(size_t i) const {
    size_t end = i;
    while (end < t_.size() && isHostChar(at(end)) && end - i <= kMaxHostLength)
      ++end;
    if (end - i > kMaxHostLength)
      return 0;
    while (end > i && at(end - 1) == '.')
      --end;
    size_t labels = 0, labelStart = i;
    bool alphaLabel = true;
    for (size_t k = i; k <= end; ++k) {
      if (k < end && at(k) != '.') {
        alphaLabel = alphaLabel && isAlpha(at(k));
        continue;
      }
      size_t len = k - labelStart;
      if (len == 0 || len > kMaxLabelLength || at(labelStart) == '-' || at(k - 1) == '-')
        return 0;
      ++labels;
      if (k == end && (!alphaLabel || len < 2))
        return 0;
      labelStart = k + 1;
      alphaLabel = true;
    }
    return labels >= 2 ? end : 0;
  }

  bool finish(size_t begin, size_t end, bool hasScheme, std::string_view prefix, FoundLink& link) {
    link.begin = begin;
    link.end = end;
    link.hasScheme = hasScheme;
    link.url = std::string(prefix).append(url::encoded(t_.substr(begin, end - begin)));
    return true;
  }

  bool schemeLink(size_t i, FoundLink& link) {
    if (!isAlpha(at(i)))
      return false;
    size_t j = i;
    while (j < t_.size() && isSchemeChar(at(j)) && j - i < kMaxSchemeLength)
      ++j;
    if (j >= t_.size() || at(j) != ':')
      return false;
    if (t_.substr(j, 3) == "://") {
      size_t bodyStart = j + 3;
      size_t end = trimTail(bodyStart, runEnd(bodyStart));
      return end > bodyStart && finish(i, end, true, "", link);
    }
    std::string scheme(t_.substr(i, j - i));
    for (auto& c : scheme)
      c = char(c | 0x20);
    return scheme == "mailto" && email(i, j + 1, link);
  }

  // An address local@host at at; the link's text begins at begin.
  bool email(size_t begin, size_t at_, FoundLink& link) {
    size_t k = at_;
    while (k < t_.size() && isLocalPartChar(at(k)))
      ++k;
    if (k == at_ || k >= t_.size() || at(k) != '@' || k + 1 >= t_.size())
      return false;
    size_t end = hostName(k + 1);
    if (end == 0)
      return false;
    bool hasScheme = begin != at_;
    return finish(begin, end, hasScheme, hasScheme ? "" : "mailto:", link);
  }

  bool bareHost(size_t i, FoundLink& link) {
    size_t end = hostName(i);
    if (end == 0)
      return false;
    if (end < t_.size()) {
      unsigned char c = at(end);
      if (c == '@' || c == '_' || isAlnum(c) || (c >= 0x80 && charLength(end) > 0))
        return false;  // part of a longer word or an address
      if (c == ':' && end + 1 < t_.size() && isDigit(at(end + 1))) {
        size_t p = end + 1;
        while (p < t_.size() && isDigit(at(p)) && p - end <= 5)
          ++p;
        if (p - end <= 6 && (p == t_.size() || !isAlnum(at(p))))
          end = p;
      }
      if (end < t_.size() && (at(end) == '/' || at(end) == '?' || at(end) == '#'))
        end = trimTail(i, runEnd(end));
    }
    return finish(i, end, false, "http://", link);
  }

  std::string_view t_;
};

}  // namespace

void forEachLink(std::string_view text, const std::function<bool(const FoundLink&)>& found) {
  Finder(text).run(found);
}

std::vector<FoundLink> findLinks(std::string_view text) {
  std::vector<FoundLink> links;
  forEachLink(text, [&](const FoundLink& l) {
    links.push_back(l);
    return true;
  });
  return links;
}

}  // namespace vesko::calendar
