#include "helper/capture/meeting_track.h"

#include <algorithm>
#include <cmath>

#include "helper/capture/capture_error.h"

namespace vesko {

MeetingTrack::MeetingTrack(const AudioFormat& sourceFormat, const std::string& path, int* status) {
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
}

MeetingTrack::~MeetingTrack() = default;

void MeetingTrack::reconfigure(const AudioFormat& sourceFormat) {
  auto next = MeetingFormatConverter::create(sourceFormat);
  if (!next)
    throw CaptureRecordError("meeting audio converter unavailable after a device change");
  converter_ = std::move(next);
}

void MeetingTrack::hand(std::span<const int16_t> samples) {
  if (samples.empty())
    return;
  const int64_t before = file_->frames();
  (void)file_->append(samples);  // a refusal is kept in firstError()
  bytes_.fetch_add((file_->frames() - before) * int64_t(sizeof(int16_t)),
                   std::memory_order_relaxed);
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

int64_t MeetingTrack::bytes() const {
  return bytes_.load(std::memory_order_relaxed);
}

}  // namespace vesko
