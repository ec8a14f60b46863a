// Drives the capture writer pieces the way a capture does, for the
// end-to-end tests:
//   writer-probe record --mic <wav> --system <wav> --seconds <n>
//                       [--pcm-out <fd>] [--pcm-buffer <bytes>]
//     two producer threads in real time (48 kHz stereo microphone through
//     MicToMeetingFormatWriter, 44.1 kHz mono system audio through a
//     MeetingTrack, as the system recorder has it), "m" and "t" frames on
//     the stream, a progress line every 100 ms (the frames handed to each
//     file), then the normal stop.
//   writer-probe read <wav>
//     reads the file with libsndfile and prints what it found.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "helper/capture/meeting_format_writer.h"
#include "helper/capture/meeting_track.h"
#include "helper/capture/pcm_stream.h"
#include "platform/media/sndfile.h"

using namespace vesko;
using Clock = std::chrono::steady_clock;

namespace {

int readFile(const char* path) {
  const media::SndfileApi* api = media::sndfile();
  if (!api)
    return 3;
  SF_INFO info{};
  SNDFILE* f = api->sf_open(path, SFM_READ, &info);
  if (!f) {
    std::printf("{\"error\":\"%s\"}\n", api->sf_strerror(nullptr));
    return 1;
  }
  std::vector<short> buf(4096 * static_cast<size_t>(info.channels));
  long long got = 0;
  for (;;) {
    sf_count_t n = api->sf_readf_short(f, buf.data(), 4096);
    if (n <= 0)
      break;
    got += n;
  }
  api->sf_close(f);
  std::printf("{\"frames\":%lld,\"readFrames\":%lld,\"rate\":%d,\"channels\":%d,\"format\":%d}\n",
              static_cast<long long>(info.frames), got, info.samplerate, info.channels,
              info.format);
  return 0;
}

struct Track {
  std::atomic<int64_t> fileFrames{0};
  std::atomic<int64_t> bytes{0};
};

std::vector<float> tone(double rate,
                        uint32_t frames,
                        uint32_t channels,
                        double hz,
                        uint64_t start) {
  std::vector<float> s(static_cast<size_t>(frames) * channels);
  for (uint32_t n = 0; n < frames; ++n) {
    auto v = static_cast<float>(
        0.25 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(start + n) / rate));
    for (uint32_t c = 0; c < channels; ++c)
      s[n * channels + c] = v;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "read")
    return readFile(argv[2]);
  if (argc < 2 || std::string(argv[1]) != "record")
    return 2;
  std::string mic, system;
  double seconds = 0;
  int pcmFd = -1;
  size_t pcmBuffer = PcmOutStream::kDefaultBufferBytes;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--mic")
      mic = v;
    if (k == "--system")
      system = v;
    if (k == "--seconds")
      seconds = std::atof(v.c_str());
    if (k == "--pcm-out")
      pcmFd = std::atoi(v.c_str());
    if (k == "--pcm-buffer")
      pcmBuffer = std::strtoull(v.c_str(), nullptr, 10);
  }

  PcmOutStream stream(pcmBuffer);
  if (pcmFd >= 0)
    stream.open(pcmFd);
  PcmTrackSink micStream(stream, pcmTagMic), systemStream(stream, pcmTagSystem);
  MicToMeetingFormatWriter writer({48000, 2}, mic);
  writer.onConverted = &micStream;
  MicToMeetingFormatWriter sysTrackWriter({44100, 1}, system);
  sysTrackWriter.onConverted = &systemStream;

  Track micTrack, sysTrack;
  std::atomic<bool> stop{false};
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  // Both producers deliver one 20 ms buffer per period, as a capture's
  // worker threads do.
  auto run = [&](bool isMic) {
    const double rate = isMic ? 48000 : 44100;
    const uint32_t frames = isMic ? 960 : 882;
    const uint32_t channels = isMic ? 2 : 1;
    uint64_t at = 0;
    auto next = start;
    while (!stop && Clock::now() < end) {
      auto in = tone(rate, frames, channels, isMic ? 440 : 660, at);
      at += frames;
      AudioBufferView view{{rate, channels}, in.data(), frames};
      // The counts that never wait for the file.
      if (isMic) {
        micTrack.bytes += writer.write(view);
        micTrack.fileFrames = writer.bytes() / 2;
      } else {
        sysTrack.bytes += sysTrackWriter.write(view);
        sysTrack.fileFrames = sysTrackWriter.bytes() / 2;
      }
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
  };
  std::thread micThread(run, true);
  std::thread sysThread(run, false);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    std::printf("{\"ms\":%lld,\"mic\":%lld,\"sys\":%lld}\n", static_cast<long long>(ms),
                static_cast<long long>(micTrack.fileFrames.load()),
                static_cast<long long>(sysTrack.fileFrames.load()));
    std::fflush(stdout);
  }
  stop = true;
  micThread.join();
  sysThread.join();
  writer.close();
  sysTrackWriter.close();
  micTrack.fileFrames = writer.file().frames();
  sysTrack.fileFrames = sysTrackWriter.file().frames();
  stream.emitEndMarker(pcmEndMic);
  stream.emitEndMarker(pcmEndSystem);
  stream.closePcmOut();
  auto st = stream.stats();
  std::printf(
      "{\"done\":true,\"micBytes\":%lld,\"sysBytes\":%lld,\"micFrames\":%lld,\"sysFrames\":%lld,"
      "\"framesDropped\":%llu,\"readerGone\":%s}\n",
      static_cast<long long>(micTrack.bytes.load()), static_cast<long long>(sysTrack.bytes.load()),
      static_cast<long long>(micTrack.fileFrames.load()),
      static_cast<long long>(sysTrack.fileFrames.load()),
      static_cast<unsigned long long>(st.framesDropped), st.readerGone ? "true" : "false");
  return 0;
}
