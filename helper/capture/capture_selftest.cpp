// capture-selftest: a synthetic tone through the microphone writer.
#include <sys/stat.h>

#include <locale.h>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "helper/capture/capture_error.h"
#include "helper/capture/meeting_format_writer.h"
#include "helper/core/args.h"
#include "helper/core/emit.h"
#include "helper/core/entries.h"
#include "helper/core/fail.h"
#include "helper/core/settings.h"
#include "platform/common/utf8.h"

namespace vesko {
namespace {

// Options come in name and value pairs in any order; only --out is required, the rest default to
// 48000 Hz and one channel.
constexpr const char* kUsage =
    "usage: vesko-helper capture-selftest --out <path> [--rate <hz>] [--channels <n>]";
constexpr uint32_t kBlockFrames = 4096;

// The C library's reading in the C locale, taking the whole word; 0 when it
// does not parse.
double parseRate(const std::string& text) {
  // strtod_l skips leading white space by itself, so " 48000" would otherwise pass the whole-word
  // check below.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
    return 0;
  static locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  char* end = nullptr;
  double v = strtod_l(text.c_str(), &end, c);
  // "48000Hz" stops at the H and gives 0, which the caller refuses as a rate. "inf" and "nan" do
  // parse, so the caller has to check for them.
  if (end != text.c_str() + text.size())
    return 0;
  return v;
}

// For failures of the setup, reported as JSON with exit status 1; wrong arguments go through
// fail() with 2 instead.
[[noreturn]] void unavailable(const std::string& error) {
  // Paths in the text come from the command line, in whatever bytes.
  emitJSON({{"v", helperProtocolVersion},
            {"kind", "capture-selftest"},
            {"result", "unavailable"},
            {"error", utf8::makeValid(error)}});
  exitProcess(1);
}

}  // namespace

void runCaptureSelftest(const Arguments& arguments) {
  std::string out;
  bool haveOut = false;
  double rate = 48000.0;
  uint32_t channels = 1;
  // An even count keeps arguments[i + 1] in range in the loop below. A repeated option takes its
  // last value.
  if (arguments.size() % 2 != 0)
    fail(2, kUsage);
  for (size_t i = 0; i < arguments.size(); i += 2) {
    const std::string& name = arguments[i];
    const std::string& value = arguments[i + 1];
    if (name == "--out") {
      out = value;
      haveOut = true;
    } else if (name == "--rate") {
      rate = parseRate(value);
    } else if (name == "--channels") {
      // A value that does not parse becomes 0, which is refused below along with a literal 0.
      channels = parseDisplayID(value).value_or(0);
    } else {
      fail(2, kUsage);
    }
  }
  // An infinite rate would never end the tone.
  if (!haveOut || !(rate > 0) || !std::isfinite(rate) || channels == 0)
    fail(2, kUsage);
  // About one second of tone, rounded up to whole blocks: 48000 / 4096 is 11.7, so 12 blocks or
  // 49152 frames.
  const double blocks = std::ceil(rate / kBlockFrames);
  if (blocks >= 9.2e18)
    fail(2, kUsage);  // more blocks than a signed 64-bit count

  AudioFormat format{rate, channels};
  // Checked before the folder is made, so a refused channel count leaves nothing on disk.
  if (channels > MeetingFormatConverter::kMaxSourceChannels)
    unavailable("source format unavailable");

  std::filesystem::path path(out);
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
      unavailable("cannot create folder " + path.parent_path().string() + ": " + ec.message());
  }

  int64_t bytesWritten = 0;
  // What the stream would carry.
  struct Counted final : TrackSink {
    int64_t bytes = 0;
    void take(std::span<const uint8_t> pcm) override { bytes += int64_t(pcm.size()); }
  } streamed;
  {
    std::unique_ptr<MicToMeetingFormatWriter> writer;
    try {
      writer = std::make_unique<MicToMeetingFormatWriter>(format, out);
    } catch (const CaptureRecordError& e) {
      unavailable(e.description);
    }
    writer->onConverted = &streamed;
    // Radians per frame, about 0.0576 at 48000 Hz; dividing by the rate keeps the pitch the same
    // at any rate.
    const double step = 2764.601535159018 / rate;
    // Carried across blocks, so the sine has no jump where one block meets the next.
    double phase = 0;
    std::vector<float> block(static_cast<size_t>(kBlockFrames) * channels);
    for (double b = 0; b < blocks; ++b) {
      for (uint32_t n = 0; n < kBlockFrames; ++n) {
        auto v = static_cast<float>(std::sin(phase) * 0.25);
        // The same sample in every channel: the converter's average to mono then gives the tone
        // back at its own level.
        for (uint32_t c = 0; c < channels; ++c)
          block[n * channels + c] = v;
        phase += step;
      }
      // At 16000 Hz, 4 blocks make 16384 frames and so 32768 bytes here; with the 44-byte header
      // the file holds 32812 when every append succeeds.
      bytesWritten += writer->write(AudioBufferView{format, block.data(), kBlockFrames});
    }
  }  // the writer completes the file

  int64_t fileBytes = 0;
  struct stat st {};
  // Only after the writer is gone does the size include all its appends; if stat fails, 0 is
  // reported.
  if (::stat(out.c_str(), &st) == 0)
    fileBytes = st.st_size;
  emitJSON({{"v", helperProtocolVersion},
            {"kind", "capture-selftest"},
            {"result", "ok"},
            {"sourceRate", rate},
            {"sourceChannels", channels},
            {"bytesWritten", bytesWritten},
            {"streamedBytes", streamed.bytes},
            {"fileBytes", fileBytes}});
  exitProcess(0);
}

}  // namespace vesko
