#include "keychain/reply.h"

#include <algorithm>
#include <charconv>

namespace vesko::keychain {
namespace {

void appendString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

Reply& Reply::set(std::string_view key, bool b) {
  fields_.emplace_back(key, b);
  return *this;
}
Reply& Reply::set(std::string_view key, int64_t i) {
  fields_.emplace_back(key, i);
  return *this;
}
Reply& Reply::set(std::string_view key, std::nullptr_t) {
  fields_.emplace_back(key, nullptr);
  return *this;
}
Reply& Reply::setText(std::string_view key, std::string_view text) {
  fields_.emplace_back(key, Text{text});
  return *this;
}

size_t replyCapacity(size_t n) {
  return n * 6 + 128;
}

void Reply::write(std::string& out) const {
  auto sorted = fields_;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out += '{';
  bool first = true;
  for (const auto& [key, field] : sorted) {
    if (!first)
      out += ',';
    first = false;
    appendString(out, key);
    out += ':';
    if (std::holds_alternative<std::nullptr_t>(field)) {
      out += "null";
    } else if (const bool* b = std::get_if<bool>(&field)) {
      out += *b ? "true" : "false";
    } else if (const int64_t* i = std::get_if<int64_t>(&field)) {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, *i);
      out.append(buf, r.ptr);
    } else {
      appendString(out, std::get<Text>(field).text);
    }
  }
  out += "}\n";
}

}  // namespace vesko::keychain
