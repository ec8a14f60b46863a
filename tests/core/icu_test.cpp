#include "platform/common/icu.h"

#include <gtest/gtest.h>

namespace vesko::icu {
namespace {

TEST(Icu, Loads) {
  ASSERT_TRUE(available());
}

TEST(Icu, TextRules) {
  // Full case mapping grows text; NFC joins what was decomposed.
  EXPECT_EQ(lower("İX.APP"), "i\u0307x.app");
  EXPECT_EQ(lower("STRASSE Σ"), "strasse σ");
  EXPECT_EQ(nfc("e\u0301"), "\u00e9");
  EXPECT_EQ(nfc("\u00e9"), "\u00e9");
  EXPECT_EQ(lower("a\xff"), "a\uFFFD");

  struct Case {
    const char* text;
    size_t clusters;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"e\u0301", 1},
      {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 2},    // two flags
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},  // a family
      {"\r\n", 1},
      {"\xff\xfe", 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(graphemeCount(c.text), c.clusters) << c.text;

  EXPECT_EQ(graphemePrefix("e\u0301a\U0001F1E9\U0001F1EAz", 3), "e\u0301a\U0001F1E9\U0001F1EA");
  EXPECT_EQ(graphemePrefix("ab", 5), "ab");
  EXPECT_EQ(graphemePrefix("ab", 0), "");

  EXPECT_EQ(trim(" \t\u00a0\u3000x y\n\u2028\r\n"), "x y");
  EXPECT_EQ(trim("\u00a0 \n"), "");
  EXPECT_EQ(trim("\u200bx"), "\u200bx");  // a zero-width space is not white space
  EXPECT_TRUE(isWhiteSpace(0x2029));
  EXPECT_FALSE(isWhiteSpace('x'));
}

TEST(Icu, RegexFindsWithGroupsAndByteOffsets) {
  std::string error;
  auto re = Regex::compile("(?i)speaking:\\s*(\\p{L}+)( jr)?", &error);
  ASSERT_TRUE(re) << error;
  Regex::Match m;
  const std::string text = "\U0001F600 SPEAKING: Zoë";
  ASSERT_TRUE(re->find(text, &m));
  EXPECT_EQ(m.begin, 5u);  // after the four-byte emoji and the space
  EXPECT_EQ(m.end, text.size());
  ASSERT_EQ(m.groups.size(), 3u);
  EXPECT_EQ(m.groups[1], "Zoë");
  EXPECT_EQ(m.groups[2], std::nullopt);
  EXPECT_FALSE(re->find("nobody"));

  auto control = Regex::compile("[\\p{Cc}\\p{Cf}]", &error);
  ASSERT_TRUE(control);
  EXPECT_TRUE(control->find("a\u200Eb"));
  EXPECT_FALSE(control->find("plain"));

  auto word = Regex::compile("\\b\\w+?\\b", &error);
  ASSERT_TRUE(word);
  auto all = word->findAll("one two  three", 2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].groups[0], "two");
  EXPECT_TRUE(word->matchesWhole("alone"));
  EXPECT_FALSE(word->matchesWhole("not alone"));
}

TEST(Icu, RegexRefusesBadPatterns) {
  std::string error;
  EXPECT_EQ(Regex::compile("(unclosed", &error), nullptr);
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace vesko::icu
