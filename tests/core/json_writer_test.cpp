#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "helper/core/emit.h"
#include "helper/core/json.h"
#include "helper/core/settings.h"
#include "platform/common/utf8.h"

namespace vesko {
namespace {

std::string encode(const json::Object& o) {
  json::TextBuffer line;
  EXPECT_TRUE(encodeJSONLine(o, line));
  return std::string(line.view());
}

std::string quoted(std::string_view text, bool* ok = nullptr) {
  json::TextBuffer out;
  bool good = json::appendString(out, text);
  if (ok)
    *ok = good;
  return good ? std::string(out.view()) : std::string();
}

TEST(JsonWriter, EscapesAsTheHostExpects) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a/b", R"("a\/b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak\r\t", R"("line\nbreak\r\t")"},
      {"\b\f", R"("\b\f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"caf\xC3\xA9 \xF0\x9F\x8E\x99", "\"caf\xC3\xA9 \xF0\x9F\x8E\x99\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
      {"0123456789abcdef/0123456789abcdef", R"("0123456789abcdef\/0123456789abcdef")"},
  };
  for (const auto& c : cases) {
    bool ok;
    std::string out = quoted(c.in, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(out, c.out);
    // Whatever the escape, a reader gets the same text back.
    EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), c.in);
  }
}

TEST(JsonWriter, RefusesInvalidUtf8) {
  for (std::string bad :
       {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "ok\xFF", "\xE2\x82"}) {
    bool ok;
    quoted(bad, &ok);
    EXPECT_FALSE(ok) << bad;
  }
}

// The writer checks 16 bytes at a time: every sequence, valid or not, at
// every offset across a block boundary must be judged as the plain decoder
// judges it.
TEST(JsonWriter, Utf8CheckAgreesAtEveryOffset) {
  const std::string pieces[] = {
      "\xC3\xA9",     "\xE6\x97\xA5", "\xF0\x9F\x8E\x99", "\xC3",     "\xE6\x97",
      "\xF0\x9F\x8E", "\x80",         "\xED\xA0\x80",     "\xC0\xAF", "\xF4\x90\x80\x80",
      "\xC3\xA9\xA9", "\xE0\x9F\xBF"};
  for (const auto& piece : pieces) {
    for (size_t at = 0; at < 40; ++at) {
      for (const char* tail : {"", "a", "/\n", "\xC3\xA9 plain text after it"}) {
        std::string text = std::string(at, 'x') + piece + tail;
        bool ok;
        std::string out = quoted(text, &ok);
        ASSERT_EQ(ok, utf8::isValid(text)) << "offset " << at << " piece size " << piece.size();
        if (ok) {
          EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), text);
        }
      }
    }
  }
}

TEST(JsonWriter, CompactObjectsOfEveryKind) {
  json::Object o{{"v", helperProtocolVersion},
                 {"kind", "test"},
                 {"n", nullptr},
                 {"t", true},
                 {"f", false},
                 {"neg", -7},
                 {"d", 0.25},
                 {"big", int64_t{9007199254740993}},
                 {"list", json::Array{1, "two", json::Array{}}},
                 {"obj", json::Object{{"k", "v"}}}};
  EXPECT_EQ(encode(o), R"({"v":1,"kind":"test","n":null,"t":true,"f":false,"neg":-7,"d":0.25,)"
                       R"("big":9007199254740993,"list":[1,"two",[]],"obj":{"k":"v"}})"
                       "\n");
}

TEST(JsonWriter, DoublesReadBackExactly) {
  for (double d : {0.1, 1.0 / 3.0, 1e300, -2.5e-310, 1798761600123.375, 0.0}) {
    auto line = encode({{"d", d}});
    EXPECT_EQ(nlohmann::json::parse(line)["d"].get<double>(), d) << line;
  }
}

TEST(JsonWriter, RefusesNonFiniteNumbersAnywhere) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  json::TextBuffer line;
  EXPECT_FALSE(encodeJSONLine({{"x", nan}}, line));
  EXPECT_FALSE(encodeJSONLine({{"x", json::Array{1, -inf}}}, line));
  EXPECT_FALSE(encodeJSONLine({{"x", json::Object{{"y", json::Object{{"z", inf}}}}}}, line));
  EXPECT_FALSE(encodeJSONLine({{"bad\xFF", 1}}, line));
}

// {"s":"..."} is 8 bytes around the string.
json::Object objectOfLength(size_t textBytes) {
  return {{"s", std::string(textBytes - 8, 'x')}};
}

TEST(JsonWriter, LimitIsExactAtTheBoundary) {
  json::TextBuffer line;
  ASSERT_TRUE(encodeJSONLine(objectOfLength(1048576), line));
  EXPECT_EQ(line.size(), 1048577u);
  EXPECT_EQ(line.view().back(), '\n');
  EXPECT_FALSE(encodeJSONLine(objectOfLength(1048577), line));
}

TEST(JsonWriter, LimitCountsEscapedUtf8Bytes) {
  // Each slash becomes two bytes and each e-acute stays two bytes.
  std::string s;
  for (int i = 0; i < 262141; ++i)
    s += "/\xC3\xA9";  // 4 bytes of text each
  json::TextBuffer line;
  ASSERT_TRUE(encodeJSONLine({{"s", s}}, line));
  EXPECT_EQ(line.size(), 262141u * 4 + 8 + 1);
  s += "//";
  EXPECT_TRUE(encodeJSONLine({{"s", s}}, line));  // exactly 1048576
  s += "/";
  EXPECT_FALSE(encodeJSONLine({{"s", s}}, line));
}

}  // namespace
}  // namespace vesko
