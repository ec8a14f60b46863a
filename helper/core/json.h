// The JSON values that every answer and event is built from.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vesko::json {

class Value;
using Array = std::vector<Value>;
// Keys keep their insertion order; readers look them up by name.
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, int64_t, double, std::string, Array, Object>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T i)
      : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(float d) : v_(static_cast<double>(d)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

// Builds an array of strings, the most common list in answers.
inline Array stringArray(const std::vector<std::string>& items) {
  Array out;
  out.reserve(items.size());
  for (const auto& s : items)
    out.emplace_back(s);
  return out;
}

// Growable text without zero-filling: a line of a megabyte is written once,
// into memory touched only as far as it is written.
class TextBuffer {
 public:
  TextBuffer() = default;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  ~TextBuffer();

  // Space for at least k more bytes at tail(); commit(end) then keeps what
  // was written up to end.
  char* reserve(size_t k) {
    if (cap_ - size_ < k)
      grow(k);
    return data_ + size_;
  }
  void commit(char* end) { size_ = static_cast<size_t>(end - data_); }
  void append(const char* s, size_t n) {
    char* o = reserve(n);
    std::memcpy(o, s, n);
    size_ += n;
  }
  void push(char c) { *reserve(1) = c, ++size_; }
  void clear() { size_ = 0; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  void grow(size_t k);
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// Appends the compact text of an object. Returns false, leaving the buffer
// unspecified, when the object holds a NaN or infinite number or a string
// that is not valid UTF-8.
bool appendCompact(TextBuffer& out, const Object& object);

// Appends one JSON string literal with the line writer's escaping.
bool appendString(TextBuffer& out, std::string_view text);

}  // namespace vesko::json
