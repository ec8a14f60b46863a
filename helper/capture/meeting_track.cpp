#include "helper/capture/meeting_track.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "helper/capture/capture_error.h"

namespace vesko {

MeetingTrack::MeetingTrack(const AudioFormat& sourceFormat,
                           const std::string& path,
                           int* status,
                           size_t queueSamples)
    : queue_(queueSamples) {
  auto failed = [status](int code, const std::string& message) {
    if (status)
      *status = code;
    throw CaptureRecordError(message);
  };
  converter_ = MeetingFormatConverter::create(sourceFormat);
  if (!converter_)
    failed(-1, "meeting audio converter unavailable");
  std::string error;
  int fileStatus = -1;
  file_ = MeetingAudioFile::create(path, &error, &fileStatus);
  if (!file_)
    failed(fileStatus, error);
  if (file_->formatDescription() != meetingFormatDescription()) {
    std::string message = "meeting audio file format " + file_->formatDescription() +
                          " does not match the converter target " + meetingFormatDescription();
    file_.reset();
    failed(-1, message);
  }
  try {
    fileThread_ = std::thread([this] { fileLoop(); });
  } catch (const std::system_error&) {
    file_.reset();
    failed(-1, "meeting audio file thread unavailable");
  }
}

// The last owner of a recorder may let it go on another thread: no owner
// check here.
MeetingTrack::~MeetingTrack() {
  stopFileThread();
}

void MeetingTrack::stopFileThread() {
  if (stage_.load() == Stage::closed)
    return;
  {
    MutexLock hold(fileLock_);
    stage_.store(Stage::closing);
  }
  fileWake_.notify_one();
  fileThread_.join();
  file_->close();
  stage_.store(Stage::closed);
}

void MeetingTrack::close() {
  assert(onOwnerThread());
  stopFileThread();
}

void MeetingTrack::flush() {
  assert(onOwnerThread());
  if (stage_.load() != Stage::open)
    return;  // closed: the file already holds everything
  const uint64_t target = queue_.pushed();
  MutexLock hold(fileLock_);
  if (appended_ >= target)
    return;
  flushTo_ = std::max(flushTo_, target);
  fileWake_.notify_one();
  hold.wait(fileDone_, [&]() VESKO_REQUIRES(fileLock_) { return appended_ >= target; });
}

const MeetingAudioFile& MeetingTrack::file() {
  flush();
  return *file_;
}

void MeetingTrack::noteError(int error) {
  int none = 0;
  (void)firstError_.compare_exchange_strong(none, error, std::memory_order_relaxed);
}

// One batch per wake: everything queued, then the header, so a kill loses
// at most about one period.
void MeetingTrack::fileLoop() {
  for (;;) {
    bool closing = false;
    {
      MutexLock hold(fileLock_);
      (void)hold.waitFor(fileWake_, MeetingAudioFile::kHeaderInterval,
                         [&]() VESKO_REQUIRES(fileLock_) {
                           return stage_.load() != Stage::open || flushTo_ > appended_ ||
                                  queue_.size() >= queue_.capacity() / 2;
                         });
      closing = stage_.load() != Stage::open;
    }
    appendQueued();
    file_->commit();
    bool flushed = false;
    {
      MutexLock hold(fileLock_);
      flushed = flushTo_ > appended_;
      appended_ = queue_.popped();
    }
    if (flushed)
      fileDone_.notify_all();
    if (closing)
      return;  // the writers have stopped: the batch above was the last
  }
}

void MeetingTrack::appendQueued() {
  size_t taken = 0;
  for (std::span<const int16_t> piece : queue_.front()) {
    if (piece.empty())
      continue;
    const int64_t before = file_->frames();
    if (!file_->append(piece))
      noteError(file_->firstError() ? file_->firstError() : EIO);
    const int64_t refused = int64_t(piece.size()) - (file_->frames() - before);
    if (refused > 0)
      bytes_.fetch_sub(refused * int64_t(sizeof(int16_t)), std::memory_order_relaxed);
    taken += piece.size();
  }
  queue_.pop(taken);
}

void MeetingTrack::reconfigure(const AudioFormat& sourceFormat) {
  auto next = MeetingFormatConverter::create(sourceFormat);
  if (!next)
    throw CaptureRecordError("meeting audio converter unavailable after a device change");
  converter_ = std::move(next);
}

void MeetingTrack::hand(std::span<const int16_t> samples) {
  if (samples.empty())
    return;
  if (stage_.load(std::memory_order_relaxed) == Stage::open) {
    const size_t half = queue_.capacity() / 2;
    const bool belowHalf = queue_.size() < half;
    const size_t queued = queue_.push(samples);
    bytes_.fetch_add(int64_t(queued * sizeof(int16_t)), std::memory_order_relaxed);
    if (queued < samples.size()) {
      dropped_.fetch_add(int64_t(samples.size() - queued), std::memory_order_relaxed);
      noteError(ENOBUFS);
    }
    // Only a filling queue is worth a wake-up; otherwise the file thread
    // comes by on its own.
    if (belowHalf && queue_.size() >= half)
      fileWake_.notify_one();
  }
  if (onConverted)
    onConverted(meetingFormatBytes(samples));
}

int64_t MeetingTrack::write(const AudioBufferView& buffer) {
  auto converted = converter_->convert(buffer);
  if (!converted)
    return 0;
  const size_t n = size_t(buffer.frames) * buffer.format.channels;
  double sumSquares = 0;
  float bufferPeak = 0;
  for (size_t i = 0; i < n; ++i) {
    const float v = buffer.samples[i];
    sumSquares += double(v) * v;
    bufferPeak = std::max(bufferPeak, std::fabs(v));
  }
  {
    MutexLock hold(lock_);
    samples_ += int64_t(n);
    peak_ = std::max(peak_, bufferPeak);
    windowSumSquares_ += sumSquares;
    windowCount_ += int64_t(n);
  }
  hand(*converted);
  return int64_t(converted->size_bytes());
}

void MeetingTrack::finish() {
  hand(converter_->finish());
}

LevelWindow MeetingTrack::drainWindow() {
  MutexLock hold(lock_);
  LevelWindow w{windowCount_ > 0 ? std::sqrt(windowSumSquares_ / double(windowCount_)) : 0.0,
                bytes_.load(std::memory_order_relaxed)};
  windowSumSquares_ = 0;
  windowCount_ = 0;
  return w;
}

int64_t MeetingTrack::sourceSamples() const {
  MutexLock hold(lock_);
  return samples_;
}

float MeetingTrack::peak() const {
  MutexLock hold(lock_);
  return peak_;
}

}  // namespace vesko
