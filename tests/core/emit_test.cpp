#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "helper/core/emit.h"

namespace vesko {
namespace {

TEST(EmitJSON, FailureWritesOnlyTheDiagnostic) {
  EXPECT_EXIT(
      {
        emitJSON({{"x", std::nan("")}});
        std::exit(0);
      },
      testing::ExitedWithCode(5), "^helper response encoding failed\n$");
}

TEST(EmitJSON, TooLongLineWritesNothing) {
  char path[] = "/tmp/vesko-emit-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  EXPECT_EXIT(
      {
        dup2(fd, 1);
        emitJSON({{"s", std::string(1048570, 'x')}});
        std::exit(0);
      },
      testing::ExitedWithCode(5), "helper response encoding failed");
  EXPECT_EQ(lseek(fd, 0, SEEK_END), 0);
  close(fd);
  unlink(path);
}

// Lines far larger than a pipe's atomic write size, from two threads at once.
TEST(EmitJSON, ConcurrentLinesNeverMix) {
  char path[] = "/tmp/vesko-emit-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  int saved = dup(1);
  dup2(fd, 1);
  auto writer = [](const char* who, char fill) {
    for (int i = 0; i < 100; ++i)
      emitJSON({{"who", who}, {"i", i}, {"pad", std::string(70000, fill)}});
  };
  std::thread a(writer, "a", 'a'), b(writer, "b", 'b');
  a.join();
  b.join();
  dup2(saved, 1);
  close(saved);
  close(fd);

  std::ifstream in(path);
  std::string line;
  int count[2] = {0, 0};
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line);
    std::string who = j["who"];
    ASSERT_EQ(j["pad"], std::string(70000, who[0]));
    ++count[who == "b"];
  }
  EXPECT_EQ(count[0], 100);
  EXPECT_EQ(count[1], 100);
  unlink(path);
}

}  // namespace
}  // namespace vesko
