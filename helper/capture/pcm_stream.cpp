#include "helper/capture/pcm_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/process/process.h"

namespace vesko {
namespace {

// At most one pipe buffer page per write: once poll() reports room, a write
// this small cannot block, so the writer can always notice a close.
constexpr size_t kWriteChunk = 4096;
constexpr int kPollMs = 50;

// A reader that went away must end the stream, not the process: threads
// that write blocks keep SIGPIPE blocked. The main thread is left alone (its
// standard output has rules of its own), so it always queues.
bool mayWriteDirectly() {
  thread_local const bool ok = [] {
    if (::syscall(SYS_gettid) == ::getpid())
      return false;
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    return pthread_sigmask(SIG_BLOCK, &pipe, nullptr) == 0;
  }();
  return ok;
}

}  // namespace

PcmOutStream::PcmOutStream(size_t bufferBytes) : capacity_(bufferBytes) {}

PcmOutStream::~PcmOutStream() {
  closePcmOut();
}

bool PcmOutStream::open(int fd) {
  MutexLock hold(pcmOutLock);
  if (state_ != State::kUnopened)
    return state_ == State::kOpen || state_ == State::kReaderGone;
  if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) {
    state_ = State::kFailed;
    stats_.readerGone = true;
    return false;
  }
  state_ = State::kOpen;
  pcmOutHandle = fd;
  struct stat st;
  fifo_ = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
  writer_ = std::thread([this] { serve(); });
  // A simulated run reaches a signal in a moment where a real one gives the
  // writer seconds: a reader that keeps up gets what a real process would
  // have written by then, and a stop finds no backlog a real one never has.
  platform::process().beforeSignal([this] { settle(kDrainLimit); });
  return true;
}

PcmOutStream::State PcmOutStream::state() const {
  MutexLock hold(pcmOutLock);
  return state_;
}

void PcmOutStream::readerGone() {
  if (state_ == State::kOpen)
    state_ = State::kReaderGone;
  stats_.readerGone = true;
}

bool PcmOutStream::push(std::vector<uint8_t> block, bool mayDrop) {
  {
    MutexLock hold(pcmOutLock);
    if (state_ != State::kOpen && state_ != State::kReaderGone)
      return false;  // before the stream, or once it is closing
    if (state_ == State::kReaderGone || (mayDrop && queuedBytes_ + block.size() > capacity_)) {
      countDrop(block);
      return false;
    }
    queuedBytes_ += block.size();
    ++stats_.framesQueued;
    queue_.push_back(std::move(block));
  }
  wake_.notify_one();
  return true;
}

void PcmOutStream::emitPcmAudioFrame(uint8_t tag, std::span<const uint8_t> pcm) {
  if (pcm.empty() || pcm.size() > std::numeric_limits<uint32_t>::max())
    return;
  if (writeDirect(tag, pcm))
    return;
  // Built before taking the lock, so producers hold it only to queue.
  std::vector<uint8_t> frame(5 + pcm.size());
  const auto n = static_cast<uint32_t>(pcm.size());
  frame[0] = tag;
  frame[1] = static_cast<uint8_t>(n);
  frame[2] = static_cast<uint8_t>(n >> 8);
  frame[3] = static_cast<uint8_t>(n >> 16);
  frame[4] = static_cast<uint8_t>(n >> 24);
  std::memcpy(frame.data() + 5, pcm.data(), pcm.size());
  push(std::move(frame), true);
}

bool PcmOutStream::writeDirect(uint8_t tag, std::span<const uint8_t> pcm) {
  if (pcm.size() + 5 > kWriteChunk || !mayWriteDirectly())
    return false;
  {
    MutexLock hold(pcmOutLock);
    if (state_ != State::kOpen || !fifo_ || directBusy_ || writerBusy_ || !queue_.empty())
      return false;
    directBusy_ = true;
  }
  const auto n = static_cast<uint32_t>(pcm.size());
  uint8_t head[5] = {tag, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                     static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
  iovec parts[2] = {{head, sizeof head}, {const_cast<uint8_t*>(pcm.data()), pcm.size()}};
  // With room for a page, a write of at most a page to a pipe goes whole at
  // once and does not block.
  pollfd p{pcmOutHandle, POLLOUT, 0};
  ssize_t w = -1;
  int error = EAGAIN;
  if (::poll(&p, 1, 0) == 1 && !(p.revents & (POLLERR | POLLNVAL))) {
    w = ::writev(pcmOutHandle, parts, 2);
    error = w < 0 ? errno : 0;
  }
  bool done = true;
  bool waited;
  {
    MutexLock hold(pcmOutLock);
    directBusy_ = false;
    // Someone waits only for a queue that built up meanwhile or a close;
    // waking the writer for nothing would cost the switch saved here.
    waited = !queue_.empty() || state_ != State::kOpen;
    if (w == static_cast<ssize_t>(sizeof head + pcm.size())) {
      ++stats_.framesQueued;
      stats_.bytesWritten += static_cast<uint64_t>(w);
    } else if (w < 0 && (error == EAGAIN || error == EINTR)) {
      done = false;  // no room after all: the queue takes it
    } else {
      // EPIPE, EBADF, or a write cut short (not a pipe's rule): the stream
      // cannot stay well-formed, so it ends here as with a reader gone.
      if (w > 0)
        stats_.bytesWritten += static_cast<uint64_t>(w);
      readerGone();
      countDrop(tag, sizeof head + pcm.size());
    }
  }
  if (waited)
    wake_.notify_all();
  return done;
}

void PcmOutStream::emitEndMarker(uint8_t marker) {
  push(std::vector<uint8_t>{marker}, false);
}

void PcmOutStream::countDrop(const std::vector<uint8_t>& block) {
  countDrop(block.empty() ? 0 : block[0], block.size());
}

void PcmOutStream::countDrop(uint8_t tag, size_t bytes) {
  ++stats_.framesDropped;
  stats_.bytesDropped += bytes;
  if (bytes > 1) {
    Drops& d = tag == pcmTagMic ? stats_.mic : stats_.system;
    ++d.frames;
    d.bytes += bytes;
  }
}

void PcmOutStream::dropQueued(bool keepMarkers) {
  std::deque<std::vector<uint8_t>> kept;
  for (auto& b : queue_) {
    if (keepMarkers && b.size() == 1)
      kept.push_back(std::move(b));
    else
      countDrop(b);
  }
  queue_ = std::move(kept);
  queuedBytes_ = queue_.size();
}

void PcmOutStream::serve() {
  // A reader that went away must end the stream, not the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  pthread_setname_np(pthread_self(), "pcm-out");

  std::vector<uint8_t> block;
  for (;;) {
    {
      MutexLock hold(pcmOutLock);
      hold.wait(wake_, [&]() VESKO_REQUIRES(pcmOutLock) {
        return (!queue_.empty() || state_ != State::kOpen) && !directBusy_;
      });
      if (queue_.empty() || state_ == State::kReaderGone)
        return;  // closing, drained
      const bool closing = state_ == State::kClosing;
      auto now = std::chrono::steady_clock::now();
      if (closing && now >= drainDeadline_) {
        dropQueued();
        return;
      }
      // A reader too slow for the rest of the queue still gets the markers.
      if (closing && now >= framesDeadline_) {
        dropQueued(true);
        if (queue_.empty())
          return;
      }
      block = std::move(queue_.front());
      queue_.pop_front();
      writerBusy_ = true;
    }
    size_t off = 0;
    bool gone = false;
    bool expired = false;
    while (off < block.size() && !gone && !expired) {
      pollfd p{pcmOutHandle, POLLOUT, 0};
      int r = ::poll(&p, 1, kPollMs);
      if (r < 0 && errno != EINTR)
        gone = true;
      if (r > 0 && (p.revents & (POLLERR | POLLNVAL)))
        gone = true;
      if (r > 0 && !gone) {
        ssize_t w =
            ::write(pcmOutHandle, block.data() + off, std::min(kWriteChunk, block.size() - off));
        if (w > 0) {
          off += static_cast<size_t>(w);
        } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
          gone = true;  // EPIPE, EBADF and anything else that will not heal
        }
      }
      if (!gone && off < block.size()) {
        MutexLock hold(pcmOutLock);
        expired = state_ == State::kClosing && std::chrono::steady_clock::now() >= drainDeadline_;
      }
    }
    MutexLock hold(pcmOutLock);
    writerBusy_ = false;
    if (queue_.empty())
      wake_.notify_all();  // settle() waits for the queue to drain
    queuedBytes_ -= block.size();
    stats_.bytesWritten += off;
    if (gone)
      readerGone();
    if (gone || expired)
      dropQueued();
    if (expired)
      return;
  }
}

void PcmOutStream::closePcmOut(std::chrono::milliseconds drainLimit) {
  {
    MutexLock hold(pcmOutLock);
    if (state_ != State::kOpen && state_ != State::kReaderGone)
      return;
    state_ = State::kClosing;
    // Real time, not the platform clock: the wait is for a real reader on a
    // real descriptor.
    auto now = std::chrono::steady_clock::now();
    framesDeadline_ = now + drainLimit / 2;
    drainDeadline_ = now + drainLimit;
  }
  wake_.notify_all();
  if (writer_.joinable())
    writer_.join();
  {
    // A producer's own write ends before the descriptor goes.
    MutexLock hold(pcmOutLock);
    hold.wait(wake_, [&]() VESKO_REQUIRES(pcmOutLock) { return !directBusy_; });
  }
  ::close(pcmOutHandle);
  pcmOutHandle = -1;
  MutexLock hold(pcmOutLock);
  state_ = State::kClosed;
}

void PcmOutStream::settle(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  MutexLock hold(pcmOutLock);
  auto settled = [&]() VESKO_REQUIRES(pcmOutLock) {
    return (queue_.empty() && !writerBusy_ && !directBusy_) || stats_.readerGone;
  };
  // In short waits: a producer's own write ends without a wake-up.
  while (!settled() && std::chrono::steady_clock::now() < until)
    (void)hold.waitFor(wake_, std::chrono::milliseconds(10), settled);
}

PcmOutStream::Stats PcmOutStream::stats() const {
  MutexLock hold(pcmOutLock);
  return stats_;
}

PcmOutStream& pcmOut() {
  static auto* stream = new PcmOutStream();  // lives until the process exits
  return *stream;
}

}  // namespace vesko
