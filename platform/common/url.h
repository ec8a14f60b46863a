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

// text with the bytes a URI cannot hold (beyond ASCII, blanks, controls and
// "<>\"\\^`{|}") percent-encoded: the URL that a link written as an IRI stands
// for. Percent signs are kept, so a malformed escape still does not parse.
std::string encoded(std::string_view text);

// Any thread. nullopt when text is not a URI reference, or when uriparser
// cannot be loaded.
std::optional<Parts> parse(std::string_view text);

}  // namespace vesko::url
