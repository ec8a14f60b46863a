#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helper/capture/pcm_stream.h"

namespace vesko {
namespace {

using Bytes = std::vector<uint8_t>;

// A pipe, or a socket pair (a host may hand over either).
struct Pipe {
  int read = -1;
  int write = -1;
  explicit Pipe(bool socket = false) {
    int fds[2];
    if (socket) {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    } else {
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    }
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    if (read >= 0)
      ::close(read);
  }
  Bytes readAll() {
    Bytes out;
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::read(read, buf, sizeof buf);
      if (n <= 0)
        break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
};

Bytes payload(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = static_cast<uint8_t>(seed + i);
  return b;
}

// A payload that carries its number in its first bytes, so a reader sees
// loss and order.
Bytes numbered(size_t n, uint8_t seed, int number) {
  Bytes b = payload(n, seed);
  std::memcpy(b.data(), &number, sizeof number);
  return b;
}
int numberOf(const Bytes& b) {
  int number;
  std::memcpy(&number, b.data(), sizeof number);
  return number;
}

struct Parsed {
  std::vector<std::pair<uint8_t, Bytes>> frames;
  std::string markers;
  bool wellFormed = true;
};

// Reads a stream back the way the host does: demultiplexes by tag.
Parsed parse(const Bytes& s) {
  Parsed p;
  size_t i = 0;
  while (i < s.size()) {
    uint8_t tag = s[i];
    if (tag == pcmEndMic || tag == pcmEndSystem) {
      p.markers += static_cast<char>(tag);
      ++i;
      continue;
    }
    if ((tag != pcmTagMic && tag != pcmTagSystem) || !p.markers.empty() || i + 5 > s.size()) {
      p.wellFormed = false;
      return p;
    }
    uint32_t n = s[i + 1] | s[i + 2] << 8 | s[i + 3] << 16 | static_cast<uint32_t>(s[i + 4]) << 24;
    if (n == 0 || n % 2 != 0 || i + 5 + n > s.size()) {
      p.wellFormed = false;
      return p;
    }
    p.frames.emplace_back(tag, Bytes(s.begin() + i + 5, s.begin() + i + 5 + n));
    i += 5 + n;
  }
  return p;
}

TEST(PcmStream, FramesEndMarkersThenEndOfFile) {
  Pipe pipe;
  PcmOutStream stream;
  stream.open(pipe.write);
  Bytes four = {1, 2, 3, 4};
  stream.emitPcmAudioFrame(pcmTagMic, four);
  stream.emitPcmAudioFrame(pcmTagMic, {});  // no frame for an empty buffer
  Bytes big = payload(300, 7);
  stream.emitPcmAudioFrame(pcmTagSystem, big);
  stream.emitEndMarker(pcmEndMic);
  stream.emitEndMarker(pcmEndSystem);
  stream.closePcmOut();
  EXPECT_EQ(stream.state(), PcmOutStream::State::kClosed);
  stream.emitPcmAudioFrame(pcmTagMic, four);  // dropped silently after close
  stream.closePcmOut();                     // does nothing

  Bytes expected = {0x6D, 0x04, 0x00, 0x00, 0x00, 1, 2, 3, 4, 0x74, 0x2C, 0x01, 0x00, 0x00};
  expected.insert(expected.end(), big.begin(), big.end());
  expected.push_back('M');
  expected.push_back('T');
  EXPECT_EQ(pipe.readAll(), expected);  // and then end-of-file: the descriptor is closed
}

// No stream asked for, or a number that is no open descriptor: nothing is
// written, waited for or closed.
TEST(PcmStream, WithoutAStreamEverythingIsANoOp) {
  Pipe spare;  // a descriptor that must stay open
  const int closedNumber = spare.read;
  ::close(spare.read);
  spare.read = -1;
  for (int fd : {-2, closedNumber}) {
    SCOPED_TRACE(fd);
    PcmOutStream stream;
    const bool asked = fd != -2;
    if (asked) {
      EXPECT_FALSE(stream.open(fd));
    }
    EXPECT_EQ(stream.state(),
              asked ? PcmOutStream::State::kFailed : PcmOutStream::State::kUnopened);
    Bytes four = {1, 2, 3, 4};
    stream.emitPcmAudioFrame(pcmTagMic, four);
    stream.emitEndMarker(pcmEndMic);
    stream.closePcmOut();
    EXPECT_EQ(stream.state(),
              asked ? PcmOutStream::State::kFailed : PcmOutStream::State::kUnopened);
    EXPECT_EQ(stream.stats().framesQueued, 0u);
    EXPECT_EQ(stream.stats().framesDropped, 0u);
  }
  EXPECT_NE(::fcntl(spare.write, F_GETFD), -1);
  ::close(spare.write);
}

// A reader that stops reading: producers go on at full speed, whole frames
// are dropped, and the markers still arrive once the reader reads again.
TEST(PcmStream, StalledReaderDropsWholeFramesAndNeverBlocksProducers) {
  Pipe pipe;
  PcmOutStream stream(32 * 1024);
  stream.open(pipe.write);
  constexpr int kFrames = 2000;  // about 1.3 MB, far more than pipe and buffer hold
  for (int i = 0; i < kFrames; ++i) {
    stream.emitPcmAudioFrame(i % 2 ? pcmTagSystem : pcmTagMic, numbered(640, 0, i));
  }
  stream.emitEndMarker(pcmEndMic);
  stream.emitEndMarker(pcmEndSystem);
  auto stats = stream.stats();
  EXPECT_GT(stats.framesDropped, 0u);
  // Counted per track, whole frames with their headers; no marker dropped.
  EXPECT_GT(stats.mic.frames, 0u);
  EXPECT_GT(stats.system.frames, 0u);
  EXPECT_EQ(stats.mic.frames + stats.system.frames, stats.framesDropped);
  EXPECT_EQ(stats.mic.bytes, stats.mic.frames * 645);
  EXPECT_EQ(stats.system.bytes, stats.system.frames * 645);

  std::thread reader([&] {
    Bytes all = pipe.readAll();
    Parsed p = parse(all);
    EXPECT_TRUE(p.wellFormed);
    EXPECT_EQ(p.markers, "MT");
    EXPECT_EQ(p.frames.size() + stream.stats().framesDropped, static_cast<size_t>(kFrames));
    int last = -1;
    for (auto& [tag, bytes] : p.frames) {
      const int i = numberOf(bytes);
      EXPECT_GT(i, last);  // capture order kept, gaps only where frames were dropped
      EXPECT_EQ(tag, i % 2 ? pcmTagSystem : pcmTagMic);
      last = i;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a reader that comes back late
  stream.closePcmOut();
  reader.join();
}

TEST(PcmStream, VanishedReaderEndsTheStreamQuietly) {
  // The default action of SIGPIPE would end this test process.
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
  // From a worker thread a frame to a pipe is written by the producer itself.
  for (auto [socket, worker] : {std::pair{false, false}, {true, false}, {false, true}}) {
    SCOPED_TRACE(std::string(socket ? "socket pair" : "pipe") + (worker ? ", worker" : ""));
    Pipe pipe(socket);
    PcmOutStream stream;
    stream.open(pipe.write);
    ::close(pipe.read);
    pipe.read = -1;
    Bytes p = payload(640, 1);
    auto produce = [&] {
      for (int i = 0; i < 200; ++i) {
        stream.emitPcmAudioFrame(pcmTagMic, p);
        if (i == 10)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    };
    if (worker)
      std::thread(produce).join();
    else
      produce();
    stream.emitEndMarker(pcmEndMic);
    auto started = std::chrono::steady_clock::now();
    stream.closePcmOut();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    EXPECT_TRUE(stream.stats().readerGone);  // also once closed
    EXPECT_EQ(stream.state(), PcmOutStream::State::kClosed);
    EXPECT_GT(stream.stats().framesDropped, 0u);
  }
}

TEST(PcmStream, CloseGivesUpOnAReaderThatNeverReads) {
  Pipe pipe;
  PcmOutStream stream;
  stream.open(pipe.write);
  Bytes p = payload(4000, 2);
  for (int i = 0; i < 100; ++i)
    stream.emitPcmAudioFrame(pcmTagMic, p);  // 400 KB > the pipe
  stream.emitEndMarker(pcmEndMic);
  auto started = std::chrono::steady_clock::now();
  stream.closePcmOut(std::chrono::milliseconds(200));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  // The descriptor is closed: what the pipe holds, then end-of-file.
  EXPECT_FALSE(pipe.readAll().empty());
}

// A reader that reads, but too slowly for what is queued at the stop: the
// rest of the frames is dropped (counted) so that the markers arrive.
TEST(PcmStream, SlowReaderAtCloseStillGetsTheMarkers) {
  Pipe pipe;
  PcmOutStream stream;
  stream.open(pipe.write);
  constexpr int kFrames = 150;  // 600 KB: far more than the reader takes in the limit
  for (int i = 0; i < kFrames; ++i)
    stream.emitPcmAudioFrame(i % 2 ? pcmTagSystem : pcmTagMic, payload(4000, uint8_t(i)));
  stream.emitEndMarker(pcmEndMic);
  stream.emitEndMarker(pcmEndSystem);
  Bytes all;
  std::thread reader([&] {
    uint8_t buf[4096];
    for (ssize_t n; (n = ::read(pipe.read, buf, sizeof buf)) > 0;) {
      all.insert(all.end(), buf, buf + n);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // about 400 KB/s
    }
  });
  stream.closePcmOut(std::chrono::milliseconds(1000));
  reader.join();
  Parsed p = parse(all);
  ASSERT_TRUE(p.wellFormed);
  EXPECT_EQ(p.markers, "MT");
  auto stats = stream.stats();
  EXPECT_GT(stats.mic.frames + stats.system.frames, 0u);
  EXPECT_EQ(p.frames.size() + stats.mic.frames + stats.system.frames, size_t(kFrames));
}

// A worker's frame to a pipe with room goes out before emitPcmAudioFrame returns:
// no thread switch; one that finds the pipe full takes the queue, in order.
TEST(PcmStream, WorkerFramesGoOutAtOnceWhileThePipeHasRoom) {
  Pipe pipe;
  PcmOutStream stream;
  stream.open(pipe.write);
  std::thread([&] {
    stream.emitPcmAudioFrame(pcmTagSystem, payload(1280, 3));
    EXPECT_EQ(stream.stats().bytesWritten, 1285u);
    // Far more than the pipe holds: the rest waits in the queue.
    for (int i = 1; i <= 200; ++i)
      stream.emitPcmAudioFrame(pcmTagSystem, numbered(1280, 3, i));
  }).join();
  EXPECT_LT(stream.stats().bytesWritten, 201u * 1285u);
  Bytes all;
  std::thread reader([&] { all = pipe.readAll(); });
  stream.emitEndMarker(pcmEndSystem);
  stream.closePcmOut();
  reader.join();
  Parsed p = parse(all);
  ASSERT_TRUE(p.wellFormed);
  EXPECT_EQ(p.markers, "T");
  ASSERT_EQ(p.frames.size(), 201u);
  for (int i = 1; i <= 200; ++i)
    EXPECT_EQ(numberOf(p.frames[size_t(i)].second), i);
}

TEST(PcmStream, TwoProducersKeepFramesWholeAndInOrderPerTag) {
  Pipe pipe;
  PcmOutStream stream;
  stream.open(pipe.write);
  Bytes all;
  std::thread reader([&] { all = pipe.readAll(); });
  constexpr int kEach = 500;
  auto produce = [&](uint8_t tag, size_t size) {
    for (int i = 0; i < kEach; ++i)
      stream.emitPcmAudioFrame(tag, numbered(size, tag, i));
  };
  std::thread mic(produce, pcmTagMic, 640);
  std::thread sys(produce, pcmTagSystem, 1282);
  mic.join();
  sys.join();
  stream.emitEndMarker(pcmEndMic);
  stream.emitEndMarker(pcmEndSystem);
  stream.closePcmOut();
  reader.join();

  Parsed p = parse(all);
  ASSERT_TRUE(p.wellFormed);
  EXPECT_EQ(p.markers, "MT");
  std::map<uint8_t, int> next;
  for (auto& [tag, bytes] : p.frames) {
    EXPECT_EQ(numberOf(bytes), next[tag]++);
    EXPECT_EQ(bytes.size(), tag == pcmTagMic ? 640u : 1282u);
  }
  EXPECT_EQ(next[pcmTagMic], kEach);
  EXPECT_EQ(next[pcmTagSystem], kEach);
}

}  // namespace
}  // namespace vesko
