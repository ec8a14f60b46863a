#include <gtest/gtest.h>

#include "helper/core/args.h"

namespace vesko {
namespace {

struct PidCase {
  const char* text;
  std::optional<int32_t> pid;
};

TEST(NumericArguments, Pids) {
  const PidCase cases[] = {
      {"42", 42},   {"+42", 42},
      {"+7", 7},    {"2147483647", 2147483647},
      {"0", {}},    {"-5", {}},
      {"-0", {}},   {"4x", {}},
      {" 42", {}},  {"42 ", {}},
      {"", {}},     {"+", {}},
      {"-", {}},    {"2147483648", {}},
      {"++1", {}},  {"1.0", {}},
      {"0x10", {}}, {"99999999999999999999999", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parsePid(c.text), c.pid) << '"' << c.text << '"';
}

TEST(NumericArguments, SignedInt32KeepsNegativesAndZero) {
  EXPECT_EQ(parseInt32("-2147483648"), INT32_MIN);
  EXPECT_EQ(parseInt32("-2147483649"), std::nullopt);
  EXPECT_EQ(parseInt32("-0"), 0);
  EXPECT_EQ(parseInt32("007"), 7);
}

TEST(NumericArguments, DisplayIDs) {
  struct Case {
    const char* text;
    std::optional<uint32_t> id;
  } cases[] = {
      {"0", 0u},
      {"-0", 0u},
      {"+0", 0u},
      {"4294967295", 4294967295u},
      {"69733382", 69733382u},
      {"4294967296", {}},
      {"-1", {}},
      {"", {}},
      {"1e3", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseDisplayID(c.text), c.id) << '"' << c.text << '"';
}

}  // namespace
}  // namespace vesko
