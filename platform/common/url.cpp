/*
 * Percent-encodes text, and splits URI references into scheme and host with a library found at run
 * time. The two functions are independent: parse() does not encode, so text with bytes beyond
 * ASCII has to go through encoded() first.
 */
#include "platform/common/url.h"

#include <uriparser/Uri.h>

#include "platform/common/dynlib.h"

// clang-format off
#define VESKO_URIPARSER_FUNCTIONS(X) \
  X(uriParseSingleUriExA)            \
  X(uriFreeUriMembersA)
// clang-format on

namespace vesko::url {
namespace {

struct Api {
  VESKO_URIPARSER_FUNCTIONS(VESKO_DYNLIB_MEMBER)
};

const Api* api() {
  // The static runs the load once, even when threads arrive together. A null result is kept too,
  // so a failed load is not tried again.
  static const Api* table = dynlib::load<Api>(
      "liburiparser.so.1",
      [](dynlib::Library& lib, Api& a) { VESKO_URIPARSER_FUNCTIONS(VESKO_DYNLIB_RESOLVE) });
  return table;
}

std::optional<std::string> range(const UriTextRangeA& r) {
  if (!r.first)
    return std::nullopt;
  return std::string(r.first, r.afterLast);
}

}  // namespace

std::string encoded(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // unsigned char keeps bytes from 0x80 up positive for the comparisons and the table index: C3 A9
  // becomes "%C3%A9".
  for (unsigned char c : text) {
    if (c >= 0x80 || c <= 0x20 || c == 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' ||
        c == '^' || c == '`' || c == '{' || c == '|' || c == '}') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

std::optional<Parts> parse(std::string_view text) {
  const Api* a = api();
  if (!a)
    return std::nullopt;
  UriUriA uri;
  const char* errorPos = nullptr;
  // uriparser reads a null range as the empty text: give it a real pointer.
  const char* first = text.empty() ? "" : text.data();
  if (a->uriParseSingleUriExA(&uri, first, first + text.size(), &errorPos) != URI_SUCCESS)
    return std::nullopt;
  Parts p;
  // The parts are copied into strings before the members are freed.
  p.scheme = range(uri.scheme);
  // An authority with an empty host ("file:///x") has no host.
  if (auto h = range(uri.hostText); h && !h->empty())
    p.host = std::move(h);
  a->uriFreeUriMembersA(&uri);
  return p;
}

}  // namespace vesko::url
