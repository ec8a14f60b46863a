// The join-link rule and the link finder over arbitrary location text: links
// lie inside the text in order, completed URLs hold only URI characters, and
// a join link is the event URL or one link's text, on a meeting host, with a
// scheme a meeting may be opened with.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "helper/calendar/calendar_rules.h"
#include "helper/calendar/link_finder.h"
#include "platform/common/url.h"
#include "platform/common/utf8.h"

namespace {

[[noreturn]] void broken(const char* why, std::string_view text) {
  fprintf(stderr, "broken (%s): %.*s\n", why, int(text.size()), text.data());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace vesko;

  size_t last = 0;
  bool anyLink = false;
  for (auto& l : calendar::findLinks(text)) {
    if (l.begin < last || l.end <= l.begin || l.end > text.size())
      broken("range", text);
    last = l.end;
    anyLink = true;
    std::string_view written = text.substr(l.begin, l.end - l.begin);
    if (!utf8::isValid(written))
      broken("link text not UTF-8", written);
    for (unsigned char c : l.url)
      if (c <= 0x20 || c >= 0x7F)
        broken("completed URL holds a byte a URI cannot", l.url);
    if (!l.hasScheme && l.url.rfind("http://", 0) != 0 && l.url.rfind("mailto:", 0) != 0)
      broken("completion", l.url);
  }

  // The first line, when there is one, is the event URL; the rest the location.
  calendar::CalendarEvent e;
  size_t nl = text.find('\n');
  if (nl != std::string_view::npos && size % 2) {
    e.url = std::string(text.substr(0, nl));
    e.location = std::string(text.substr(nl + 1));
  } else {
    e.location = std::string(text);
  }
  auto join = calendar::conferenceJoinURL(e);
  if (!join)
    return 0;
  if (join == e.url) {
    auto parts = url::parse(*join);
    if (parts && parts->host && calendar::allowedHost(*parts->host) && parts->scheme &&
        calendar::joinScheme(*parts->scheme))
      return 0;
    // Else the same text was found in the location.
  }
  if (!anyLink && e.location == std::string(text))
    broken("join link without a link", *join);
  size_t at = e.location->find(*join);
  if (at == std::string::npos)
    broken("join link not in the location", *join);
  for (auto& l : calendar::findLinks(*e.location)) {
    if (e.location->compare(l.begin, l.end - l.begin, *join) != 0)
      continue;
    auto parts = url::parse(l.url);
    if (!parts || !parts->host || !calendar::allowedHost(*parts->host))
      broken("join link host", *join);
    if (l.hasScheme && (!parts->scheme || !calendar::joinScheme(*parts->scheme)))
      broken("join link scheme", *join);
    return 0;
  }
  broken("join link is no link of the location", *join);
}
