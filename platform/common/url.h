// URI references (RFC 3986) through uriparser, loaded on first use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesko::url {

struct Parts {
  std::optional<std::string> scheme;  // as written
  std::optional<std::string> host;    // as written; an IP literal without its brackets
};

// Any thread. nullopt when text is not a URI reference, or when uriparser
// cannot be loaded.
std::optional<Parts> parse(std::string_view text);

}  // namespace vesko::url
