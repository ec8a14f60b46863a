#include "helper/capture/meeting_track.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <system_error>
#include <vector>

#include "platform/loop/loop.h"

namespace vesko {

// One serial queue appends the queued samples of every open track, so both
// tracks of a capture cost one wake-up per header interval; it runs while a
// track is open, and in the simulated platform it keeps virtual time. All
// file work happens under its lock, which no audio thread ever takes:
// writers only post. The once-a-second syncs go to a queue of their own: a
// busy disk can hold a sync for longer than the interval, and the appends
// and headers must keep their pace for a kill to cost only the interval.
class TrackFileThread {
 public:
  // Never destroyed: a track closed from a static destructor still finds it.
  static TrackFileThread& get() {
    static auto* files = new TrackFileThread();
    return *files;
  }

  // Owner's thread. False when no queue can be started.
  bool add(MeetingTrack* track) VESKO_EXCLUDES(life_, lock_) {
    MutexLock alive(life_);
    if (!queue_) {
      try {
        queue_ = platform::createSerialQueue("com.kestrovane.vesko.capture.files");
        syncs_ = platform::createSerialQueue("com.kestrovane.vesko.capture.sync");
      } catch (const std::system_error&) {
        queue_.reset();
        return false;
      }
      syncQueue_ = syncs_.get();
      queue_->addRepeatingTimer(MeetingAudioFile::kHeaderInterval,
                                MeetingAudioFile::kHeaderInterval, [this] { batch(); });
      wakeQueue_ = queue_.get();
    }
    MutexLock hold(lock_);
    tracks_.push_back(track);
    return true;
  }

  // Appends what the track still has queued; from then on the queue never
  // touches it. The last track stops the queue.
  void remove(MeetingTrack* track) VESKO_EXCLUDES(life_, lock_) {
    MutexLock alive(life_);
    {
      MutexLock hold(lock_);
      track->appendQueued();
      std::erase(tracks_, track);
      if (!tracks_.empty())
        return;
    }
    wakeQueue_ = nullptr;
    queue_.reset();  // waits for a batch in progress
    syncQueue_ = nullptr;
    syncs_.reset();  // waits for a sync in progress
    MutexLock unsynced(syncLock_);
    for (int fd : toSync_)
      ::close(fd);
    toSync_.clear();
  }

  // Owner's thread: the track's queue, appended now.
  void flush(MeetingTrack* track) VESKO_EXCLUDES(lock_) {
    MutexLock hold(lock_);
    track->appendQueued();
  }

  // A writer whose queue is filling; never waits.
  void wake() {
    if (auto* q = wakeQueue_.load())
      q->post([this] { batch(); });
  }

 private:
  // Each track's queue, then its header, so a kill loses at most about
  // one period.
  void batch() VESKO_EXCLUDES(lock_) {
    MutexLock hold(lock_);
    bool syncs = false;
    for (MeetingTrack* t : tracks_) {
      t->appendQueued();
      if (int fd = t->file_->commit(); fd >= 0) {
        MutexLock unsynced(syncLock_);
        toSync_.push_back(fd);
        syncs = true;
      }
    }
    if (syncs)  // one wake-up for the files that are due
      syncQueue_.load()->post([this] { syncAll(); });
  }

  // The sync queue: each file's descriptor handed over.
  void syncAll() VESKO_EXCLUDES(syncLock_) {
    for (;;) {
      int fd;
      {
        MutexLock unsynced(syncLock_);
        if (toSync_.empty())
          return;
        fd = toSync_.back();
        toSync_.pop_back();
      }
      ::fdatasync(fd);
      ::close(fd);
    }
  }

  Mutex life_;  // starting and stopping the queue
  std::unique_ptr<platform::SerialQueue> queue_ VESKO_GUARDED_BY(life_);
  std::atomic<platform::SerialQueue*> wakeQueue_{nullptr};  // queue_, for writers
  std::unique_ptr<platform::SerialQueue> syncs_ VESKO_GUARDED_BY(life_);
  std::atomic<platform::SerialQueue*> syncQueue_{nullptr};  // syncs_, for batches
  Mutex syncLock_;
  std::vector<int> toSync_ VESKO_GUARDED_BY(syncLock_);  // descriptors to sync, then close
  Mutex lock_;
  std::vector<MeetingTrack*> tracks_ VESKO_GUARDED_BY(lock_);
};

std::unique_ptr<MeetingTrack> MeetingTrack::create(const AudioFormat& sourceFormat,
                                                   const std::string& path,
                                                   std::string* error,
                                                   int* status,
                                                   size_t queueSamples) {
  std::unique_ptr<MeetingTrack> track(new MeetingTrack(queueSamples));
  if (!track->open(sourceFormat, path, error, status))
    return nullptr;
  return track;
}

MeetingTrack::MeetingTrack(size_t queueSamples) : queue_(queueSamples) {}

bool MeetingTrack::open(const AudioFormat& sourceFormat,
                        const std::string& path,
                        std::string* error,
                        int* status) {
  auto failed = [&](int code, std::string message) {
    converter_.reset();
    file_.reset();
    if (status)
      *status = code;
    *error = std::move(message);
    return false;
  };
  converter_ = MeetingFormatConverter::create(sourceFormat);
  if (!converter_)
    return failed(-1, "meeting audio converter unavailable");
  std::string fileError;
  int fileStatus = -1;
  file_ = MeetingAudioFile::create(path, &fileError, &fileStatus);
  if (!file_)
    return failed(fileStatus, fileError);
  if (file_->formatDescription() != meetingFormatDescription())
    return failed(-1, "meeting audio file format " + file_->formatDescription() +
                          " does not match the converter target " + meetingFormatDescription());
  open_ = true;
  if (!TrackFileThread::get().add(this)) {
    open_ = false;
    return failed(-1, "meeting audio file thread unavailable");
  }
  return true;
}

// The last owner of a recorder may let it go on another thread: no owner
// check here.
MeetingTrack::~MeetingTrack() {
  closeFile();
}

void MeetingTrack::closeFile() {
  if (!open_.exchange(false))
    return;
  TrackFileThread::get().remove(this);
  file_->close();
}

void MeetingTrack::close() {
  assert(onOwnerThread());
  closeFile();
}

void MeetingTrack::flush() {
  assert(onOwnerThread());
  if (open_)
    TrackFileThread::get().flush(this);
}

const MeetingAudioFile& MeetingTrack::file() {
  flush();
  return *file_;
}

void MeetingTrack::noteError(int error) {
  int none = 0;
  (void)firstError_.compare_exchange_strong(none, error, std::memory_order_relaxed);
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

bool MeetingTrack::reconfigure(const AudioFormat& sourceFormat, std::string* error) {
  auto next = MeetingFormatConverter::create(sourceFormat);
  if (!next) {
    *error = "meeting audio converter unavailable after a device change";
    return false;
  }
  converter_ = std::move(next);
  return true;
}

void MeetingTrack::hand(std::span<const int16_t> samples) {
  if (samples.empty())
    return;
  if (open_.load(std::memory_order_relaxed)) {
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
      TrackFileThread::get().wake();
  }
  if (onConverted)
    onConverted->take(meetingFormatBytes(samples));
}

int64_t MeetingTrack::write(const AudioBufferView& buffer, uint32_t carriedChannels) {
  auto converted = converter_->convert(buffer);
  if (!converted)
    return 0;
  const size_t n = size_t(buffer.frames) * buffer.format.channels;
  const uint32_t each = std::max<uint32_t>(carriedChannels, 1);
  double sumSquares = 0;
  float bufferPeak = 0;
  for (size_t i = 0; i < n; ++i) {
    const float v = buffer.samples[i];
    // Once per channel, in the channels' order: the sum is the one of the
    // channels' own samples, to the bit.
    for (uint32_t c = 0; c < each; ++c)
      sumSquares += double(v) * v;
    bufferPeak = std::max(bufferPeak, std::fabs(v));
  }
  {
    MutexLock hold(lock_);
    samples_ += int64_t(n * each);
    peak_ = std::max(peak_, bufferPeak);
    windowSumSquares_ += sumSquares;
    windowCount_ += int64_t(n * each);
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
