// Declarations without the version suffix; the suffix of the library found at
// run time is added when each function is looked up.
#define U_DISABLE_RENAMING 1
#define U_SHOW_CPLUSPLUS_API 0

#include "platform/common/icu.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uregex.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include <mutex>
#include <string>

#include "platform/common/dynlib.h"
#include "platform/common/thread_safety.h"
#include "platform/common/utf8.h"

// clang-format off
#define VESKO_ICU_UC_FUNCTIONS(X) \
  X(u_strFromUTF8WithSub)         \
  X(u_strToUTF8WithSub)           \
  X(u_strToLower)                 \
  X(u_isUWhiteSpace)              \
  X(unorm2_getNFCInstance)        \
  X(unorm2_normalize)             \
  X(ubrk_open)                    \
  X(ubrk_close)                   \
  X(ubrk_next)

#define VESKO_ICU_I18N_FUNCTIONS(X) \
  X(uregex_open)                    \
  X(uregex_close)                   \
  X(uregex_setText)                 \
  X(uregex_find)                    \
  X(uregex_findNext)                \
  X(uregex_matches)                 \
  X(uregex_groupCount)              \
  X(uregex_start)                   \
  X(uregex_end)
// clang-format on

namespace vesko::icu {
namespace {

struct Api {
  VESKO_ICU_UC_FUNCTIONS(VESKO_DYNLIB_MEMBER)
  VESKO_ICU_I18N_FUNCTIONS(VESKO_DYNLIB_MEMBER)
};

#define VESKO_ICU_RESOLVE(name) \
  a.name = reinterpret_cast<decltype(&::name)>(lib.symbol((#name + suffix).c_str()));

bool resolveVersion(int major, Api& a) {
  const std::string v = std::to_string(major);
  const std::string suffix = "_" + v;
  dynlib::Library uc(("libicuuc.so." + v).c_str());
  if (!uc.ok())
    return false;
  {
    dynlib::Library& lib = uc;
    VESKO_ICU_UC_FUNCTIONS(VESKO_ICU_RESOLVE)
  }
  dynlib::Library i18n(("libicui18n.so." + v).c_str());
  {
    dynlib::Library& lib = i18n;
    VESKO_ICU_I18N_FUNCTIONS(VESKO_ICU_RESOLVE)
  }
  return uc.complete() && i18n.complete();
}

const Api* api() {
  static const Api* loaded = [] {
    auto* a = new Api{};  // kept for the life of the process, like the library
    if (resolveVersion(U_ICU_VERSION_MAJOR_NUM, *a))
      return static_cast<const Api*>(a);
    for (int major = 99; major >= 50; --major) {
      if (major != U_ICU_VERSION_MAJOR_NUM && resolveVersion(major, *a))
        return static_cast<const Api*>(a);
    }
    delete a;
    return static_cast<const Api*>(nullptr);
  }();
  return loaded;
}

std::string validUTF8(std::string_view text) {
  return utf8::isValid(text) ? std::string(text) : utf8::makeValid(text);
}

std::u16string toUTF16(const Api& a, std::string_view valid) {
  std::u16string out(valid.size(), u'\0');  // never more units than bytes
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  a.u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, valid.data(),
                         static_cast<int32_t>(valid.size()), 0xFFFD, nullptr, &status);
  out.resize(U_FAILURE(status) ? 0 : static_cast<size_t>(length));
  return out;
}

std::string toUTF8(const Api& a, const char16_t* text, size_t units) {
  std::string out(units * 3, '\0');  // at most three bytes per unit
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  a.u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text,
                       static_cast<int32_t>(units), 0xFFFD, nullptr, &status);
  out.resize(U_FAILURE(status) ? 0 : static_cast<size_t>(length));
  return out;
}

// The UTF-8 offset of every UTF-16 unit of valid, and of its end.
std::vector<size_t> unitOffsets(std::string_view valid) {
  std::vector<size_t> offsets;
  offsets.reserve(valid.size() + 1);
  const auto* p = reinterpret_cast<const unsigned char*>(valid.data());
  for (size_t i = 0; i < valid.size();) {
    size_t n = utf8::sequenceLength(p + i, valid.size() - i);
    if (n == 0)
      n = 1;  // cannot happen on valid text
    offsets.push_back(i);
    if (n == 4)
      offsets.push_back(i);  // the low surrogate starts at the same place
    i += n;
  }
  offsets.push_back(valid.size());
  return offsets;
}

// Decodes the code point at valid[i], of length *n.
char32_t decodeAt(std::string_view valid, size_t i, size_t* n) {
  const auto* p = reinterpret_cast<const unsigned char*>(valid.data()) + i;
  size_t len = utf8::sequenceLength(p, valid.size() - i);
  if (len == 0)
    len = 1;
  *n = len;
  if (len == 1)
    return p[0];
  char32_t c = p[0] & (0x7F >> len);
  for (size_t k = 1; k < len; ++k)
    c = (c << 6) | (p[k] & 0x3F);
  return c;
}

// The UTF-16 indices of the grapheme boundaries after the start, in order.
template <class Visit>
void forEachBoundary(const Api& a, const std::u16string& text, Visit visit) {
  if (text.empty())
    return;
  UErrorCode status = U_ZERO_ERROR;
  UBreakIterator* it = a.ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(text.data()),
                                   static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status) || !it)
    return;
  for (int32_t b = a.ubrk_next(it); b != UBRK_DONE; b = a.ubrk_next(it)) {
    if (!visit(static_cast<size_t>(b)))
      break;
  }
  a.ubrk_close(it);
}

// Runs an ICU transform that writes UTF-16 into a buffer it may find too
// small, growing the buffer once; valid comes back when the transform fails.
template <class Transform>
std::string transformed(const Api& a, const std::string& valid, Transform transform) {
  std::u16string src = toUTF16(a, valid);
  std::u16string dest(src.size() + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = transform(reinterpret_cast<const UChar*>(src.data()),
                          static_cast<int32_t>(src.size()), reinterpret_cast<UChar*>(dest.data()),
                          static_cast<int32_t>(dest.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      dest.assign(static_cast<size_t>(n), u'\0');
      continue;
    }
    if (U_FAILURE(status))
      return valid;
    return toUTF8(a, dest.data(), static_cast<size_t>(n));
  }
  return valid;
}

}  // namespace

bool available() {
  return api() != nullptr;
}

std::string lower(std::string_view text) {
  const Api* a = api();
  std::string valid = validUTF8(text);
  if (!a)
    return valid;
  return transformed(
      *a, valid,
      [a](const UChar* src, int32_t srcLength, UChar* dest, int32_t capacity, UErrorCode* status) {
        return a->u_strToLower(dest, capacity, src, srcLength, "", status);
      });
}

std::string nfc(std::string_view text) {
  const Api* a = api();
  std::string valid = validUTF8(text);
  if (!a)
    return valid;
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* n2 = a->unorm2_getNFCInstance(&status);
  if (U_FAILURE(status))
    return valid;
  return transformed(*a, valid,
                     [a, n2](const UChar* src, int32_t srcLength, UChar* dest, int32_t capacity,
                             UErrorCode* status) {
                       return a->unorm2_normalize(n2, src, srcLength, dest, capacity, status);
                     });
}

size_t graphemeCount(std::string_view text) {
  const Api* a = api();
  std::string valid = validUTF8(text);
  if (!a) {
    size_t count = 0;
    for (size_t i = 0, n = 0; i < valid.size(); i += n, ++count)
      (void)decodeAt(valid, i, &n);
    return count;
  }
  size_t count = 0;
  forEachBoundary(*a, toUTF16(*a, valid), [&](size_t) {
    ++count;
    return true;
  });
  return count;
}

std::string graphemePrefix(std::string_view text, size_t n) {
  const Api* a = api();
  std::string valid = validUTF8(text);
  if (n == 0)
    return {};
  if (!a) {
    size_t i = 0;
    for (size_t count = 0, len = 0; i < valid.size() && count < n; i += len, ++count)
      (void)decodeAt(valid, i, &len);
    return valid.substr(0, i);
  }
  std::u16string units = toUTF16(*a, valid);
  size_t end = valid.size();
  size_t count = 0;
  std::vector<size_t> offsets;
  forEachBoundary(*a, units, [&](size_t boundary) {
    if (++count < n)
      return true;
    if (offsets.empty())
      offsets = unitOffsets(valid);
    end = offsets[boundary];
    return false;
  });
  return valid.substr(0, end);
}

bool isWhiteSpace(char32_t c) {
  if (const Api* a = api())
    return a->u_isUWhiteSpace(static_cast<UChar32>(c));
  // The White_Space property, for a system without ICU.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string trim(std::string_view text) {
  std::string valid = validUTF8(text);
  size_t begin = valid.size();
  size_t end = 0;
  for (size_t i = 0, n = 0; i < valid.size(); i += n) {
    if (!isWhiteSpace(decodeAt(valid, i, &n))) {
      if (begin == valid.size())
        begin = i;
      end = i + n;
    }
  }
  return begin >= end ? std::string() : valid.substr(begin, end - begin);
}

struct Regex::Impl {
  const Api* api;
  Mutex m;  // a compiled pattern holds its current text
  URegularExpression* re VESKO_PT_GUARDED_BY(m);

  // Runs f with the pattern set on text; f gets the valid text and the
  // UTF-8 offsets of its UTF-16 units.
  template <class F>
  auto withText(std::string_view text, F f) {
    MutexLock lock(m);
    std::string valid = validUTF8(text);
    std::u16string units = toUTF16(*api, valid);
    UErrorCode status = U_ZERO_ERROR;
    api->uregex_setText(re, reinterpret_cast<const UChar*>(units.data()),
                        static_cast<int32_t>(units.size()), &status);
    return f(valid, units, U_SUCCESS(status));
  }

  Match current(const std::string& valid, const std::vector<size_t>& offsets) {
    Match match;
    UErrorCode status = U_ZERO_ERROR;
    int32_t groups = api->uregex_groupCount(re, &status);
    for (int32_t g = 0; g <= groups && U_SUCCESS(status); ++g) {
      int32_t s = api->uregex_start(re, g, &status);
      int32_t e = api->uregex_end(re, g, &status);
      if (U_FAILURE(status) || s < 0 || e < s) {
        match.groups.emplace_back(std::nullopt);
        continue;
      }
      size_t b = offsets[static_cast<size_t>(s)], f = offsets[static_cast<size_t>(e)];
      if (g == 0) {
        match.begin = b;
        match.end = f;
      }
      match.groups.emplace_back(valid.substr(b, f - b));
    }
    return match;
  }
};

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Regex::~Regex() {
  impl_->api->uregex_close(impl_->re);
}

std::unique_ptr<Regex> Regex::compile(std::string_view pattern, std::string* error) {
  const Api* a = api();
  if (!a) {
    *error = "ICU is not available";
    return nullptr;
  }
  std::u16string units = toUTF16(*a, validUTF8(pattern));
  UParseError where{};
  UErrorCode status = U_ZERO_ERROR;
  URegularExpression* re = a->uregex_open(reinterpret_cast<const UChar*>(units.data()),
                                          static_cast<int32_t>(units.size()), 0, &where, &status);
  if (U_FAILURE(status) || !re) {
    *error = "invalid regular expression at offset " + std::to_string(where.offset);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->api = a;
  impl->re = re;
  return std::unique_ptr<Regex>(new Regex(std::move(impl)));
}

bool Regex::find(std::string_view text, Match* match) const {
  return impl_->withText(text, [&](const std::string& valid, const std::u16string&, bool ok) {
    UErrorCode status = U_ZERO_ERROR;
    if (!ok || !impl_->api->uregex_find(impl_->re, 0, &status) || U_FAILURE(status))
      return false;
    if (match)
      *match = impl_->current(valid, unitOffsets(valid));
    return true;
  });
}

bool Regex::find(std::string_view text, std::vector<std::optional<std::string>>* groups) const {
  Match match;
  if (!find(text, &match))
    return false;
  if (groups)
    *groups = std::move(match.groups);
  return true;
}

bool Regex::matchesWhole(std::string_view text) const {
  return impl_->withText(text, [&](const std::string&, const std::u16string&, bool ok) {
    UErrorCode status = U_ZERO_ERROR;
    return ok && impl_->api->uregex_matches(impl_->re, 0, &status) && U_SUCCESS(status);
  });
}

std::vector<Regex::Match> Regex::findAll(std::string_view text, size_t limit) const {
  return impl_->withText(text, [&](const std::string& valid, const std::u16string&, bool ok) {
    std::vector<Match> all;
    if (!ok)
      return all;
    std::vector<size_t> offsets = unitOffsets(valid);
    UErrorCode status = U_ZERO_ERROR;
    while (all.size() < limit && impl_->api->uregex_findNext(impl_->re, &status) &&
           U_SUCCESS(status))
      all.push_back(impl_->current(valid, offsets));
    return all;
  });
}

}  // namespace vesko::icu
