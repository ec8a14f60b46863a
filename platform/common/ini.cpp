/*
 * One scan, read(), does the parsing, and the two lookups are callbacks on it: value() ends the
 * scan at its first hit, while groups() lets it run to the end. The views passed to a callback
 * point into the caller's text, so both lookups copy what they keep.
 */
#include "platform/common/ini.h"

namespace vesko::ini {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

void read(std::string_view text,
          const std::function<bool(std::string_view group, std::string_view key,
                                   std::string_view value)>& entry) {
  std::optional<std::string_view> group;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos)
      end = text.size();
    auto line = trim(text.substr(pos, end - pos));
    // After a last line without a newline, end is text.size() and pos lands one past it, which
    // ends the loop.
    pos = end + 1;
    if (line.empty() || line[0] == '#')
      continue;
    if (line[0] == '[') {
      // A header that does not close names no group: its keys are passed over.
      group = line.back() == ']' ? std::optional(line.substr(1, line.size() - 2)) : std::nullopt;
      continue;
    }
    // Only the first '=' splits the line: "a=b=c" gives the key "a" and the value "b=c".
    size_t eq = line.find('=');
    if (!group || eq == std::string_view::npos)
      continue;
    if (!entry(*group, trim(line.substr(0, eq)), trim(line.substr(eq + 1))))
      return;
  }
}

std::optional<std::string> value(std::string_view text, std::string_view group,
                                 std::string_view key) {
  std::optional<std::string> found;
  read(text, [&](std::string_view g, std::string_view k, std::string_view v) {
    if (g != group || k != key)
      return true;
    found = std::string(v);
    return false;
  });
  return found;
}

Groups groups(std::string_view text) {
  Groups out;
  read(text, [&](std::string_view g, std::string_view k, std::string_view v) {
    // A group whose header occurs twice is merged into one entry. A group without key lines never
    // reaches this callback and is absent from the result.
    auto it = out.find(g);
    if (it == out.end())
      it = out.emplace(std::string(g), Group{}).first;
    if (it->second.find(k) == it->second.end())
      it->second.emplace(std::string(k), std::string(v));
    return true;
  });
  return out;
}

}  // namespace vesko::ini
