#include "helper/capture/meeting_audio_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "helper/capture/meeting_format_converter.h"
#include "helper/core/settings.h"
#include "platform/common/utf8.h"
#include "platform/loop/loop.h"
#include "platform/media/sndfile.h"

namespace vesko {
namespace {

SNDFILE* sf(void* handle) {
  return static_cast<SNDFILE*>(handle);
}

std::string describeInfo(const SF_INFO& info) {
  const char* sample = "Unknown";
  switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16:
      sample = "Int16";
      break;
    case SF_FORMAT_PCM_32:
      sample = "Int32";
      break;
    case SF_FORMAT_FLOAT:
      sample = "Float32";
      break;
  }
  return std::to_string(info.channels) + " ch, " + std::to_string(info.samplerate) + " Hz, " +
         sample + ", interleaved";
}

// The canonical 44-byte header of an empty file in the meeting audio format.
std::array<uint8_t, 44> emptyWavHeader() {
  std::array<uint8_t, 44> h{};
  auto put = [&](size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
      h[at + i] = uint8_t(v >> (8 * i));
  };
  const uint32_t rate = uint32_t(meetingAudioFileSettings.sampleRate);
  const uint32_t channels = meetingAudioFileSettings.channels;
  std::memcpy(&h[0], "RIFF", 4);
  put(4, 36, 4);
  std::memcpy(&h[8], "WAVEfmt ", 8);
  put(16, 16, 4);
  put(20, 1, 2);  // integer PCM
  put(22, channels, 2);
  put(24, rate, 4);
  put(28, rate * channels * 2, 4);
  put(32, channels * 2, 2);
  put(34, 16, 2);
  std::memcpy(&h[36], "data", 4);
  put(40, 0, 4);
  return h;
}

// Makes the new file's name survive a power loss as its data does.
void syncFolderOf(const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0)
    return;
  ::fsync(dir);
  ::close(dir);
}

}  // namespace

std::unique_ptr<MeetingAudioFile> MeetingAudioFile::create(const std::string& path,
                                                           std::string* error,
                                                           int* status) {
  auto failure = [&](const std::string& why, int code) {
    *error = utf8::makeValid("cannot create audio file " + path + ": " + why);
    if (status)
      *status = code;
    return nullptr;
  };
  const media::SndfileApi* api = media::sndfile();
  if (!api) {
    *error = "audio file library (libsndfile) unavailable";
    if (status)
      *status = -1;
    return nullptr;
  }
  // Not truncated on opening: an older file turns into a valid empty one
  // with one write, and only then loses its old audio.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return failure(std::strerror(errno), errno);
  const auto header = emptyWavHeader();
  if (::pwrite(fd, header.data(), header.size(), 0) != ssize_t(header.size()) ||
      ::ftruncate(fd, off_t(header.size())) != 0) {
    int e = errno ? errno : EIO;
    ::close(fd);
    return failure(std::strerror(e), e);
  }
  // libsndfile continues the valid file rather than writing a header of its
  // own (which gives the RIFF chunk a size strict readers refuse). The
  // descriptor stays ours: libsndfile would close it also on failure.
  SF_INFO info{};
  SNDFILE* handle = api->sf_open_fd(fd, SFM_RDWR, &info, SF_FALSE);
  if (!handle) {
    std::string message = api->sf_strerror(nullptr);
    ::close(fd);
    return failure(message, -1);
  }
  (void)api->sf_seek(handle, 0, SEEK_END | SFM_WRITE);
  std::unique_ptr<MeetingAudioFile> file(new MeetingAudioFile(path));
  file->handle_ = handle;
  file->fd_ = fd;
  file->formatDescription_ = describeInfo(info);
  syncFolderOf(path);
  file->updateHeader();
  return file;
}

MeetingAudioFile::~MeetingAudioFile() {
  close();
}

bool MeetingAudioFile::append(std::span<const int16_t> samples) {
  if (!handle_)
    return false;
  bool ok = true;
  if (!samples.empty()) {
    const media::SndfileApi* api = media::sndfile();
    sf_count_t n =
        api->sf_write_short(sf(handle_), samples.data(), static_cast<sf_count_t>(samples.size()));
    int error = errno;
    if (n > 0) {
      frames_.fetch_add(n, std::memory_order_relaxed);
      headerDirty_ = true;
    }
    ok = n == static_cast<sf_count_t>(samples.size());
    if (!ok && firstError_.load(std::memory_order_relaxed) == 0)
      firstError_.store(error ? error : EIO, std::memory_order_relaxed);
  }
  auto now = platform::clock().monotonic();
  if (headerDirty_ && now - lastHeaderUpdate_ >= kHeaderInterval)
    updateHeader(false);
  return ok;
}

int MeetingAudioFile::commit() {
  if (!headerDirty_)
    return -1;
  updateHeader(false);
  if (lastHeaderUpdate_ - lastSync_ < kSyncInterval)
    return -1;
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd >= 0)
    lastSync_ = lastHeaderUpdate_;
  return fd;
}

void MeetingAudioFile::updateHeader(bool sync) {
  if (!handle_)
    return;
  media::sndfile()->sf_command(sf(handle_), SFC_UPDATE_HEADER_NOW, nullptr, 0);
  headerDirty_ = false;
  lastHeaderUpdate_ = platform::clock().monotonic();
  // The page cache already survives a killed process; the sync keeps the
  // audio up to this header across a power loss too.
  if (sync) {
    ::fdatasync(fd_);
    lastSync_ = lastHeaderUpdate_;
  }
}

void MeetingAudioFile::close() {
  if (!handle_)
    return;
  media::sndfile()->sf_close(sf(handle_));  // completes the header
  ::close(fd_);
  handle_ = nullptr;
  fd_ = -1;
}

}  // namespace vesko
