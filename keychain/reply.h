// The reply line: one compact JSON object with its keys in ascending order,
// escaped as the system's serialiser does, so hosts that compare bytes see
// the same line on every platform.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesko::keychain {

class Reply {
 public:
  Reply& set(std::string_view key, bool b);
  Reply& set(std::string_view key, int64_t i);
  Reply& set(std::string_view key, std::nullptr_t);
  // text must be valid UTF-8; it is referenced, not copied, until write.
  Reply& setText(std::string_view key, std::string_view text);

  // Appends the line and its "\n" to out. Strings are escaped with \" \\ \/
  // \b \f \n \r \t and \u00XX for the other control characters; everything
  // else is copied.
  void write(std::string& out) const;

 private:
  struct Text {
    std::string_view text;
  };
  using Field = std::variant<std::nullptr_t, bool, int64_t, Text>;
  std::vector<std::pair<std::string_view, Field>> fields_;
};

// Upper bound of the line's size for a text of n bytes, for reserving once.
size_t replyCapacity(size_t n);

}  // namespace vesko::keychain
