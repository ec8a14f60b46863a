#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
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

// Some hosts hand over a non-blocking pipe: a full pipe is waited for, never
// a reason to cut a line or to end.
TEST(EmitJSON, NonBlockingOutputGetsWholeLines) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string text(300000, 'x');  // several pipe buffers
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the pipe fills first
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
      got.append(buf, size_t(n));
  });
  EXPECT_TRUE(writeAll(fds[1], text.data(), text.size()));
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(got, text);
}

TEST(EmitJSON, NonBlockingOutputWhoseReaderHasGone) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  signal(SIGPIPE, SIG_IGN);
  const std::string text(300000, 'x');
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    close(fds[0]);
  });
  EXPECT_FALSE(writeAll(fds[1], text.data(), text.size()));
  closer.join();
  close(fds[1]);
  signal(SIGPIPE, SIG_DFL);
}

}  // namespace
}  // namespace vesko
