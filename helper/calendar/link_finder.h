// Web links in free text, written with or without a scheme.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::calendar {

struct FoundLink {
  size_t begin = 0;  // byte range of the link's text
  size_t end = 0;
  bool hasScheme = false;  // written with its scheme ("https://…", "mailto:…")
  std::string url;         // completed: "http://" before a bare host, "mailto:" before an
                           // address; bytes that a URI cannot hold percent-encoded
};

// Calls found for each link in order of appearance until it returns false.
// Linear in the text's length; any bytes are accepted.
void forEachLink(std::string_view text, const std::function<bool(const FoundLink&)>& found);

std::vector<FoundLink> findLinks(std::string_view text);

}  // namespace vesko::calendar
