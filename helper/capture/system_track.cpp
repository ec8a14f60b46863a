#include "helper/capture/system_track.h"

#include "helper/capture/meeting_audio_file.h"
#include "helper/capture/meeting_format_converter.h"

namespace vesko {
namespace {

class ConvertingTrackFile final : public SystemTrackFile {
 public:
  ConvertingTrackFile(std::unique_ptr<MeetingFormatConverter> converter,
                      std::unique_ptr<MeetingAudioFile> file)
      : converter_(std::move(converter)), file_(std::move(file)) {}

  bool append(const float* mono, uint32_t frames, std::vector<uint8_t>& converted) override {
    converted.clear();
    auto out = converter_->convert(AudioBufferView{converter_->sourceFormat(), mono, frames});
    if (!out || out->empty())
      return true;
    bool ok = file_->append(*out);
    // The file and the stream carry the same little-endian samples.
    auto* bytes = reinterpret_cast<const uint8_t*>(out->data());
    converted.assign(bytes, bytes + out->size() * sizeof(int16_t));
    return ok;
  }
  bool finish(std::vector<uint8_t>& converted) override {
    auto tail = converter_->finish();
    auto bytes = meetingFormatBytes(tail);
    converted.assign(bytes.begin(), bytes.end());
    return tail.empty() || file_->append(tail);
  }
  int firstError() const override { return file_->firstError(); }

 private:
  std::unique_ptr<MeetingFormatConverter> converter_;
  std::unique_ptr<MeetingAudioFile> file_;
};

}  // namespace

std::unique_ptr<SystemTrackFile> createSystemTrackFile(const std::string& path,
                                                       double sourceRate,
                                                       int32_t* status) {
  auto converter = MeetingFormatConverter::create(AudioFormat{sourceRate, 1});
  if (!converter) {
    *status = -1;
    return nullptr;
  }
  std::string error;
  auto file = MeetingAudioFile::create(path, &error, status);
  if (!file)
    return nullptr;
  *status = 0;
  return std::make_unique<ConvertingTrackFile>(std::move(converter), std::move(file));
}

}  // namespace vesko
