// Unicode text rules through ICU, loaded on first use.
//
// ICU costs start-up time that most sub-commands must not pay, and its
// exported names carry the library's major version, so the tables are filled
// at run time from whichever ICU the system has. Every function takes and
// returns UTF-8; invalid input sequences count as U+FFFD. Any thread.
//
// When ICU is missing (available() is false) the text functions fall back to
// answers that keep callers safe: lower() and nfc() return the text as given,
// graphemeCount() counts code points, and Regex::compile() fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::icu {

bool available();

// Full Unicode lower-casing in the root locale ("İ" becomes "i̇").
std::string lower(std::string_view text);

// Canonical composition (NFC).
std::string nfc(std::string_view text);

// Extended grapheme clusters: user-perceived characters.
size_t graphemeCount(std::string_view text);
// The first n clusters of text (all of it when it has fewer).
std::string graphemePrefix(std::string_view text, size_t n);

// Unicode White_Space, which includes the line breaks.
bool isWhiteSpace(char32_t c);
// text without White_Space at either end.
std::string trim(std::string_view text);

// A regular expression in ICU syntax; options go inline ("(?i)"). Any
// thread; calls on one object take turns.
class Regex {
 public:
  struct Match {
    size_t begin = 0;  // UTF-8 byte offsets into the (valid) text
    size_t end = 0;
    // Group 0 is the whole match; a group that took no part is nullopt.
    std::vector<std::optional<std::string>> groups;
  };

  // nullptr, with *error filled, when the pattern is invalid or ICU is
  // missing.
  static std::unique_ptr<Regex> compile(std::string_view pattern, std::string* error);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Whether the pattern matches somewhere in text; *match (when given) gets
  // the first match, and is left alone when there is none.
  bool find(std::string_view text, Match* match = nullptr) const;
  // The same, giving only the groups of the first match.
  bool find(std::string_view text, std::vector<std::optional<std::string>>* groups) const;
  // Whether the pattern matches the whole text.
  bool matchesWhole(std::string_view text) const;
  // Every non-overlapping match, in order, at most limit of them.
  std::vector<Match> findAll(std::string_view text, size_t limit = SIZE_MAX) const;

 private:
  struct Impl;
  explicit Regex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesko::icu
