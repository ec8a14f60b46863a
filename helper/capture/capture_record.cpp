// capture-record: the microphone and the meeting application's audio to two
// files and, optionally, the live PCM stream, until a signal, the parent's
// exit or a configuration change that is not a switch of microphone.
#include <signal.h>

#include <cassert>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "helper/capture/call_audio.h"
#include "helper/capture/capture_error.h"
#include "helper/capture/capture_record.h"
#include "helper/capture/meeting_audio_file.h"
#include "helper/capture/meeting_format_writer.h"
#include "helper/capture/pcm_stream.h"
#include "helper/capture/system_recorder.h"
#include "helper/core/args.h"
#include "helper/core/emit.h"
#include "helper/core/entries.h"
#include "helper/core/fail.h"
#include "helper/core/settings.h"
#include "helper/core/watchdog.h"
#include "platform/audio_capture/audio_capture.h"
#include "platform/common/thread_safety.h"
#include "platform/common/utf8.h"
#include "platform/loop/loop.h"

namespace vesko {
namespace {

constexpr const char* kUsage =
    "usage: vesko-helper capture-record --mic <wav> --system <wav> [--mic-only] [--pcm-out <fd>] "
    "[--system-app <bundle-root>]... [--system-pid <pid>]...";
constexpr uint32_t kTapFrames = 4096;

// Creates the folder of path with the folders above it (one that exists is
// fine); false, with the event's text in *error, when it cannot.
bool createFolderOf(const std::string& path, std::string* error) {
  std::error_code ec;
  auto folder = std::filesystem::absolute(path, ec).parent_path();
  if (!ec)
    std::filesystem::create_directories(folder, ec);
  if (!ec)
    return true;
  // The path is the host's bytes; the event's text must be UTF-8.
  *error = utf8::makeValid("could not create the folder of " + path + ": " + ec.message());
  return false;
}

// Whether two paths certainly name one file: the same after resolving what
// exists of them, or the same existing file (a hard link). Anything unsure
// counts as different.
bool sameFile(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  std::error_code ea, eb;
  fs::path ra = fs::weakly_canonical(fs::absolute(a, ea), ea);
  fs::path rb = fs::weakly_canonical(fs::absolute(b, eb), eb);
  if (!ea && !eb && ra == rb)
    return true;
  std::error_code ee;
  if (fs::absolute(a, ee).lexically_normal() == fs::absolute(b, ee).lexically_normal() && !ee)
    return true;
  return fs::equivalent(a, b, ee) && !ee;
}

// One capture per process; everything below runs on the main loop except
// the microphone tap (tap thread) and the recorder's queue.
struct Capture {
  bool fullCapture = false;
  // The live stream, opened before anything else, and where each track
  // hands its converted audio on.
  PcmOutStream& pcm = pcmOut();
  PcmTrackSink micStream{pcm, pcmTagMic};
  PcmTrackSink systemStream{pcm, pcmTagSystem};
  std::unique_ptr<platform::MicrophoneEngine> engine;
  std::unique_ptr<MicToMeetingFormatWriter> writer;
  std::shared_ptr<SystemAudioFileRecorder> recorder;
  std::unique_ptr<MeetingAudioFile> emptySystemFile;
  std::optional<uint32_t> defaultInput;
  platform::Duration startTime{};
  bool stopping = false;
  bool observing = false;
  std::optional<platform::MainLoop::Id> heartbeat;
  std::optional<platform::MainLoop::Id> troubleCheck;
  int micFileError = 0;    // kept once the writer is gone
  int64_t micSamples = 0;  // likewise
  struct Told {
    bool micFile = false, systemFile = false, micStream = false, systemStream = false;
  } told;

  // Troubles that do not end the capture, told once each on standard error
  // from the main loop: a file that refuses audio (the capture goes on, the
  // stream still carries it), stream frames the reader did not take.
  void reportTroubles(bool atStop) {
    auto fileTrouble = [](bool& said, int error, const char* track) {
      if (said || error == 0)
        return;
      said = true;
      diagnose(std::string("[capture-record] ") + track + " file: write failed (" +
               std::strerror(error) + "); recording goes on, the file keeps what it holds");
    };
    fileTrouble(told.micFile, writer ? writer->fileError() : micFileError, "microphone");
    fileTrouble(told.systemFile, recorder ? recorder->fileError() : 0, "system audio");
    if (pcm.state() == PcmOutStream::State::kUnopened)
      return;
    auto stats = pcm.stats();
    auto streamTrouble = [&](bool& said, uint64_t frames, const char* track) {
      if (said || frames == 0)
        return;
      said = true;
      diagnose(std::string("[capture-record] pcm-out: dropping ") + track + " frames, " +
               (stats.readerGone ? "the reader has gone" : "the reader is not keeping up"));
    };
    streamTrouble(told.micStream, stats.mic.frames, "microphone");
    streamTrouble(told.systemStream, stats.system.frames, "system audio");
    if (atStop && (stats.mic.frames > 0 || stats.system.frames > 0))
      diagnose("[capture-record] pcm-out dropped " + std::to_string(stats.mic.frames) +
               " microphone frames (" + std::to_string(stats.mic.bytes) + " bytes) and " +
               std::to_string(stats.system.frames) + " system audio frames (" +
               std::to_string(stats.system.bytes) + " bytes)");
  }

  void watchForTroubles() {
    // Once a second: soon enough for a note on standard error, and one
    // wake-up of the main thread where four were.
    troubleCheck = platform::mainLoop().addTimer(std::chrono::seconds(1), std::chrono::seconds(1),
                                                 [this] { reportTroubles(false); });
  }

  void installTap(const AudioFormat& format) {
    engine->installTap(kTapFrames, format, [this](const AudioBufferView& buffer) {
      if (writer)
        (void)writer->write(buffer);  // the track counts what it converted
    });
  }

  void removeTapAndStopEngine() {
    if (!engine)
      return;
    engine->removeTap();
    engine->stop();
  }

  int64_t msSinceStart() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(platform::clock().monotonic() -
                                                                 startTime)
        .count();
  }

  [[noreturn]] void failStart(const std::string& error) {
    removeTapAndStopEngine();
    if (recorder)
      recorder->stop();
    pcm.closePcmOut();  // without markers: the reader sees the capture did not finish
    emitJSON({{"v", helperProtocolVersion},
              {"kind", "capture-record"},
              {"result", "unavailable"},
              {"error", error}});
    exitProcess(1);
  }

  void stopSequence() {
    assert(platform::mainLoop().onMainThread());
    if (stopping)
      return;
    stopping = true;
    observing = false;
    for (auto* timer : {&heartbeat, &troubleCheck}) {
      if (*timer)
        platform::mainLoop().cancelTimer(**timer);
      timer->reset();
    }
    removeTapAndStopEngine();
    if (writer) {
      writer->finish();
      writer->close();  // the file's last refusal is known only then
      micFileError = writer->fileError();
      micSamples = writer->sourceSamples();
    }
    writer.reset();
    emptySystemFile.reset();
    if (recorder)
      recorder->stop();
    // The recording ends with both files; draining the stream to its reader
    // is not part of it.
    const int64_t durationMs = msSinceStart();
    pcm.emitEndMarker(pcmEndMic);
    if (fullCapture)
      pcm.emitEndMarker(pcmEndSystem);
    pcm.closePcmOut();
    reportTroubles(true);
    emitJSON({{"v", helperProtocolVersion},
              {"kind", "capture-record"},
              {"result", "captured"},
              {"durationMs", durationMs},
              {"micSamples", micSamples},
              {"systemSamples", recorder ? recorder->sampleCount() : int64_t(0)},
              {"systemPeak", recorder ? double(recorder->peak()) : 0.0}});
    exitProcess(0);
  }

  void routeChange() {
    assert(platform::mainLoop().onMainThread());
    if (stopping || !observing)
      return;
    if (!fullCapture)
      return stopSequence();
    auto device = engine->defaultInputDevice();
    if (!device)
      return stopSequence();
    if (defaultInput && *defaultInput == *device)
      return stopSequence();
    removeTapAndStopEngine();
    auto format = engine->inputFormat();
    if (!format)
      return stopSequence();
    if (writer) {
      try {
        writer->reconfigure(*format);
      } catch (const CaptureRecordError&) {
        return stopSequence();
      }
    }
    installTap(*format);
    std::string error;
    if (!engine->start(&error))
      return stopSequence();
    defaultInput = device;
    emitJSON({{"v", helperProtocolVersion}, {"kind", "route-change"}, {"atMs", msSinceStart()}});
  }

  // Signals, the configuration observer and the orphan watchdog.
  void armStops() {
    auto& loop = platform::mainLoop();
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    loop.addSignal(SIGINT, [this] { stopSequence(); });
    loop.addSignal(SIGTERM, [this] { stopSequence(); });
    observing = true;
    exitWhenOrphaned(2.0, [this] { platform::mainLoop().postAndWait([this] { stopSequence(); }); });
  }
};

Capture* capture = nullptr;

std::unique_ptr<platform::MicrophoneEngine> makeEngine(Capture& c, AudioFormat& tapFormat) {
  std::string error;
  auto engine = platform::createMicrophoneEngine(&error);
  if (!engine)
    c.failStart(error);
  auto format = engine->inputFormat();
  if (!format)
    c.failStart("no microphone input format");
  tapFormat = *format;
  // The observer only hands the change to the main loop.
  engine->setConfigurationChangeHandler(
      [&c] { platform::mainLoop().post([&c] { c.routeChange(); }); });
  return engine;
}

}  // namespace

platform::MainLoop::Id startCaptureHeartbeat(std::function<LevelWindow()> drainMic,
                                             std::function<LevelWindow()> drainSystem) {
  return platform::mainLoop().addTimer(std::chrono::seconds(2), std::chrono::seconds(2),
                                       [drainMic, drainSystem] {
                                         LevelWindow m = drainMic();
                                         LevelWindow s = drainSystem();
                                         emitJSON({{"v", helperProtocolVersion},
                                                   {"kind", "level"},
                                                   {"mic", m.rms},
                                                   {"sys", s.rms},
                                                   {"micBytes", m.bytes},
                                                   {"sysBytes", s.bytes}});
                                       });
}

void runCaptureRecord(const std::string& micPath,
                      const std::string& systemPath,
                      const std::optional<CallAudioTarget>& callAudio) {
  capture = new Capture();
  Capture& c = *capture;
  c.fullCapture = true;

  AudioFormat tapFormat;
  c.engine = makeEngine(c, tapFormat);
  c.recorder = std::make_shared<SystemAudioFileRecorder>();
  c.recorder->callAudioTarget = callAudio;

  if (std::string error; !createFolderOf(micPath, &error))
    c.failStart(error);
  if (std::string error; !createFolderOf(systemPath, &error))
    c.failStart(error);
  try {
    c.writer = std::make_unique<MicToMeetingFormatWriter>(tapFormat, micPath);
  } catch (const CaptureRecordError& e) {
    c.failStart(e.description);
  }
  if (c.pcm.state() != PcmOutStream::State::kUnopened) {
    c.writer->onConverted = &c.micStream;
    c.recorder->onConverted = &c.systemStream;
  }
  c.installTap(tapFormat);
  if (std::string error; !c.engine->start(&error))
    c.failStart(error);
  try {
    c.recorder->start(systemPath);
  } catch (const CaptureRecordError& e) {
    c.failStart(e.description);
  }
  c.defaultInput = c.engine->defaultInputDevice();
  c.startTime = platform::clock().monotonic();
  c.heartbeat = startCaptureHeartbeat([&c] { return c.writer->drainWindow(); },
                                      [&c] { return c.recorder->drainWindow(); });
  emitJSON({{"v", helperProtocolVersion},
            {"kind", "capture-record"},
            {"result", "recording"},
            {"systemAudio", true},
            {"systemStartedAtMs", c.recorder->systemStartedAtMs()},
            {"systemScope", c.recorder->scope()},
            {"systemProcesses", c.recorder->tappedProcessCount()}});
  c.armStops();
  c.watchForTroubles();
  platform::mainLoop().run();
  exitProcess(0);
}

void runMicOnlyCapture(const std::string& micPath, const std::string& systemPath) {
  capture = new Capture();
  Capture& c = *capture;

  AudioFormat tapFormat;
  c.engine = makeEngine(c, tapFormat);
  if (std::string error; !createFolderOf(micPath, &error))
    c.failStart(error);
  try {
    c.writer = std::make_unique<MicToMeetingFormatWriter>(tapFormat, micPath);
  } catch (const CaptureRecordError& e) {
    c.failStart(e.description);
  }
  if (c.pcm.state() != PcmOutStream::State::kUnopened)
    c.writer->onConverted = &c.micStream;
  std::string fileError;
  c.emptySystemFile = MeetingAudioFile::create(systemPath, &fileError);
  if (!c.emptySystemFile)
    c.failStart(fileError);
  c.installTap(tapFormat);
  if (std::string error; !c.engine->start(&error))
    c.failStart(error);
  c.startTime = platform::clock().monotonic();
  c.heartbeat = startCaptureHeartbeat([&c] { return c.writer->drainWindow(); },
                                      [] {
                                        return LevelWindow{0.0, 0};
                                      });
  emitJSON({{"v", helperProtocolVersion},
            {"kind", "capture-record"},
            {"result", "recording"},
            {"systemAudio", false}});
  c.armStops();
  c.watchForTroubles();
  platform::mainLoop().run();
  exitProcess(0);
}

void runCaptureRecordIfAvailable(const Arguments& arguments) {
  std::optional<std::string> micPath, systemPath;
  std::optional<int32_t> pcmFd;
  bool micOnly = false;
  CallAudioTarget target;
  auto usage = [] { fail(2, kUsage); };
  for (size_t i = 0; i < arguments.size();) {
    const std::string& word = arguments[i];
    bool hasNext = i + 1 < arguments.size();
    if (word == "--system-app" || word == "--system-pid") {
      if (!hasNext || !parseCallAudioFlag(word, arguments[i + 1], target))
        usage();
      i += 2;
    } else if (word == "--mic" || word == "--system") {
      if (!hasNext || arguments[i + 1].empty())
        usage();
      (word == "--mic" ? micPath : systemPath) = arguments[i + 1];
      i += 2;
    } else if (word == "--mic-only") {
      micOnly = true;
      i += 1;
    } else if (word == "--pcm-out") {
      if (!hasNext)
        usage();
      pcmFd = parseInt32(arguments[i + 1]);
      if (!pcmFd)
        usage();
      i += 2;
    } else {
      usage();
    }
  }
  if (!micPath || !systemPath || sameFile(*micPath, *systemPath))
    usage();

  // Before anything else is opened: a number that is not an open descriptor
  // would otherwise name one of our own files a moment later.
  if (pcmFd && !pcmOut().open(*pcmFd))
    diagnose("[capture-record] --pcm-out " + std::to_string(*pcmFd) +
             " is not an open descriptor: nothing is streamed");
  if (micOnly || !platform::audioCapture().processTapsAvailable())
    runMicOnlyCapture(*micPath, *systemPath);
  runCaptureRecord(*micPath, *systemPath,
                   target.isEmpty() ? std::nullopt : std::optional<CallAudioTarget>(target));
}

}  // namespace vesko
