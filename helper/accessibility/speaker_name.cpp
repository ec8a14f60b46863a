#include "helper/accessibility/speaker_name.h"

#include <array>
#include <memory>
#include <vector>

#include "platform/common/icu.h"

namespace vesko::ax {
namespace {

constexpr size_t kMaxNameCharacters = 100;
constexpr size_t kMaxNameWords = 8;

struct Patterns {
  std::unique_ptr<icu::Regex> mentionsSpeech, control, letter, allowed, denied, status;
  std::array<std::unique_ptr<icu::Regex>, 2> extraction;
};

std::unique_ptr<icu::Regex> compile(std::string_view pattern) {
  std::string error;
  return icu::Regex::compile(pattern, &error);  // nullptr when it cannot compile
}

const Patterns& patterns() {
  static const Patterns* p = [] {
    auto* q = new Patterns;
    q->mentionsSpeech = compile("(?i)speaking|talking|active speaker");
    q->control = compile("[\\p{Cc}\\p{Cf}]");
    q->extraction[0] = compile("(?i)^(.{1,100}?)(?:, is |, | is )(?:speaking|talking)[.]?$");
    q->extraction[1] = compile("(?i)^(?:active speaker|speaking|talking)[: -]+(.{1,100})$");
    q->letter = compile("[\\p{L}]");
    q->allowed = compile("^[\\p{L}\\p{M}\\p{N} .,'\u2019()\\-]+$");
    q->denied = compile(
        "(?i)^(?:you|me|myself|unknown|guest|user|participant|speaker|host|co-host|presenter|"
        "everyone|someone|active speaker|speaking|talking|microphone|audio|video|screen share)"
        "(?:\\s*\\d+)?$");
    q->status =
        compile("(?i)\\b(?:is speaking|is talking|not speaking|muted|unmuted|screen sharing)\\b");
    return q;
  }();
  return *p;
}

bool finds(const std::unique_ptr<icu::Regex>& re, std::string_view text) {
  return re && re->find(text);
}

// Decodes one code point of valid UTF-8 at text[i], advancing i.
char32_t next(std::string_view text, size_t& i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = n == 1 ? c : c & (0x7F >> n);
  for (size_t k = 1; k < n && i + k < text.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += n;
  return cp;
}

// Runs of white space become one space; the words are counted on the way.
std::string collapseSpaces(std::string_view text, size_t* words) {
  std::string out;
  bool inSpace = false;
  *words = 0;
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    if (icu::isWhiteSpace(next(text, i))) {
      inSpace = true;
      continue;
    }
    if (inSpace && !out.empty())
      out += ' ';
    if (inSpace || out.empty())
      ++*words;
    inSpace = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::optional<std::string> accept(std::string candidate) {
  const Patterns& p = patterns();
  size_t words = 0;
  std::string name = collapseSpaces(icu::trim(candidate), &words);
  if (name.empty() || icu::graphemeCount(name) > kMaxNameCharacters)
    return std::nullopt;
  if (words > kMaxNameWords)
    return std::nullopt;
  if (!finds(p.letter, name) || !finds(p.allowed, name))
    return std::nullopt;
  if (finds(p.denied, name) || finds(p.status, name))
    return std::nullopt;
  return name;
}

}  // namespace

std::optional<std::string> speakerName(std::string_view label) {
  const Patterns& p = patterns();
  if (!finds(p.mentionsSpeech, label) || !p.control || p.control->find(label))
    return std::nullopt;
  for (auto& re : p.extraction) {
    std::vector<std::optional<std::string>> groups;
    if (!re || !re->find(label, &groups) || groups.size() < 2 || !groups[1])
      continue;
    if (auto name = accept(std::move(*groups[1])))
      return name;
  }
  return std::nullopt;
}

std::string speakerKey(std::string_view name) {
  return icu::lower(icu::nfc(name));
}

}  // namespace vesko::ax
