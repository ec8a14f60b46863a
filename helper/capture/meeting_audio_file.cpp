#include "helper/capture/meeting_audio_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "helper/capture/capture_error.h"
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

MeetingAudioFile::MeetingAudioFile(const std::string& path) : path_(path) {
  const media::SndfileApi* api = media::sndfile();
  if (!api)
    throw CaptureRecordError("audio file library (libsndfile) unavailable");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw CaptureRecordError(
        utf8::makeValid("cannot create audio file " + path + ": " + std::strerror(errno)));
  }
  SF_INFO info{};
  info.samplerate = static_cast<int>(meetingAudioFileSettings.sampleRate);
  info.channels = meetingAudioFileSettings.channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_FILE;
  // The descriptor stays ours: libsndfile would close it also on failure.
  SNDFILE* file = api->sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
  if (!file) {
    std::string message = api->sf_strerror(nullptr);
    ::close(fd);
    throw CaptureRecordError(utf8::makeValid("cannot create audio file " + path + ": " + message));
  }
  handle_ = file;
  fd_ = fd;
  formatDescription_ = describeInfo(info);
  syncFolderOf(path);
  // The header libsndfile writes on opening gives the RIFF chunk a size of 8,
  // which strict readers refuse; a complete empty header makes the file valid
  // from the first moment.
  updateHeader();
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
    if (n > 0) {
      frames_ += n;
      headerDirty_ = true;
    }
    ok = n == static_cast<sf_count_t>(samples.size());
  }
  if (headerDirty_ && platform::clock().monotonic() - lastHeaderUpdate_ >= kHeaderInterval) {
    updateHeader();
  }
  return ok;
}

void MeetingAudioFile::updateHeader() {
  if (!handle_)
    return;
  media::sndfile()->sf_command(sf(handle_), SFC_UPDATE_HEADER_NOW, nullptr, 0);
  // The page cache already survives a killed process; the sync keeps the
  // audio up to this header across a power loss too.
  ::fdatasync(fd_);
  headerDirty_ = false;
  lastHeaderUpdate_ = platform::clock().monotonic();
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
