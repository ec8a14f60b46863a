// The window server's pure decisions: what a list read for one query
// answers of another.
#include <gtest/gtest.h>

#include "platform/window_server/window_server.h"

namespace vesko::platform {
namespace {

TEST(WindowQueries, WhatAReadCovers) {
  using V = std::vector<uint32_t>;
  constexpr auto kNumbers = WindowFields::kNumbers;
  struct Case {
    const char* name;
    WindowQuery taken, asked;
    bool covered;
  } cases[] = {
      {"everything answers anything", {}, {.fields = kNumbers, .numbers = V{5}}, true},
      {"numbers alone do not give the fields", {.fields = kNumbers}, {}, false},
      {"numbers answer numbers", {.fields = kNumbers}, {.fields = kNumbers}, true},
      {"a subset, in any order and repeated", {.numbers = V{3, 1, 2}},
       {.numbers = V{2, 2, 3}}, true},
      {"one window more", {.numbers = V{1, 2}}, {.numbers = V{2, 4}}, false},
      {"some windows do not answer all", {.numbers = V{1, 2}}, {}, false},
      {"no window answers none", {.numbers = V{}}, {.numbers = V{}}, true},
      {"desktop elements are the backend's to leave out",
       {.excludeDesktopElements = true}, {.excludeDesktopElements = false}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(covers(c.taken, c.asked), c.covered) << c.name;
}

}  // namespace
}  // namespace vesko::platform
