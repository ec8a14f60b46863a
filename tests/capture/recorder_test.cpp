// The system-audio recorder's rules over a fake tap layer: counters of an IO
// cycle, the window drain, retargeting and what stop() releases.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "helper/capture/system_recorder.h"
#include "platform/sim/runtime.h"

namespace vesko {
namespace {

using namespace platform;

// Stands in for the system's tap layer: each create, read, write, start, stop and destroy call
// goes through step(), which logs its name in order and answers with a status the test has chosen.
// The tests then compare that log with the sequence they expect.
class FakeAudio final : public AudioCapture {
 public:
  std::vector<std::string> ops;
  // Status to return by operation name; an operation without an entry succeeds with 0.
  std::map<std::string, AudioStatus> fail;
  std::vector<TapDescription> written;
  // Handed to the recorder by readInputStreamFormat(), so a test that needs another format sets it
  // before start().
  AudioFormat format{48000, 2};

  AudioStatus step(const std::string& op) {
    ops.push_back(op);
    // count() comes first because operator[] alone would insert an entry for every operation asked
    // about.
    return fail.count(op) ? fail[op] : 0;
  }
  bool processTapsAvailable() override { return true; }
  AudioStatus createProcessTap(const TapDescription& d, AudioObjectID* tap) override {
    created = d;
    *tap = 7;
    return step("create-tap");
  }
  AudioStatus readTapUID(AudioObjectID, std::string* uid) override {
    *uid = "tap";
    return step("read-uid");
  }
  AudioStatus writeTapDescription(AudioObjectID, const TapDescription& d) override {
    // Stored before the status is known, so a refused write is counted in `written` too.
    written.push_back(d);
    return step("write-tap");
  }
  AudioStatus destroyProcessTap(AudioObjectID) override { return step("destroy-tap"); }
  AudioStatus createAggregateDevice(const AggregateDeviceDescription&, AudioObjectID* d) override {
    *d = 8;
    return step("create-device");
  }
  AudioStatus destroyAggregateDevice(AudioObjectID) override { return step("destroy-device"); }
  AudioStatus readInputStreamFormat(AudioObjectID, AudioFormat* f) override {
    *f = format;
    return step("read-format");
  }
  // The block is dropped and no cycle ever runs by itself; the tests call ioCycle() directly
  // instead.
  AudioStatus createIOProc(AudioObjectID, SerialQueue&, IOBlock, IOProcID* id) override {
    *id = 9;
    return step("create-io");
  }
  AudioStatus startDevice(AudioObjectID, IOProcID) override { return step("start"); }
  AudioStatus stopDevice(AudioObjectID, IOProcID) override { return step("stop"); }
  AudioStatus destroyIOProc(AudioObjectID, IOProcID) override { return step("destroy-io"); }
  std::optional<bool> systemAudioRecordingAuthorized() override { return std::nullopt; }
  TapDescription created;
};

class Recorder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID in the name keeps test processes running at the same time from sharing a
    // file.
    path_ = (std::filesystem::temp_directory_path() /
             ("recorder-" + std::to_string(::getpid()) + ".wav"))
                .string();
    // Two processes, the second with a bundle ID that extends the first's: a target naming only
    // org.example.Meeting is expected to tap both.
    sim::Runtime::get().world("core_audio")["processes"] = {
        {{"id", 11}, {"pid", 501}, {"bundleID", "org.example.Meeting"}},
        {{"id", 12}, {"pid", 502}, {"bundleID", "org.example.Meeting.helper"}}};
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::string path_;
  FakeAudio audio_;
};

TEST_F(Recorder, CountsAnIOCycle) {
  auto r = std::make_shared<SystemAudioFileRecorder>(audio_);
  r->start(path_);
  EXPECT_EQ(r->scope(), "global");
  EXPECT_TRUE(audio_.created.global);
  // A stereo device's mix: each frame stands for both channels.
  std::vector<float> mix(960, 0.5f);
  // Negative on purpose: the peak has to come from the magnitude, 0.75, not from the largest
  // signed sample, 0.5.
  mix[3] = -0.75f;
  r->ioCycle(AudioBufferView{{48000, 1}, mix.data(), 960}, 2);
  EXPECT_EQ(r->sampleCount(), 1920);
  EXPECT_FLOAT_EQ(r->peak(), 0.75f);
  // The bytes are what the file took of what was converted: the resampler
  // holds a little back until the track ends.
  const int64_t early = r->bytesWritten();
  EXPECT_GT(early, 0);
  // 960 frames at 48 kHz last 20 ms, which is 320 frames at 16 kHz, or 640 bytes at two bytes a
  // sample.
  EXPECT_LE(early, 640);
  auto w = r->drainWindow();
  // Each mono frame weighs twice: 959 frames of 0.5 give 1918 samples of power 0.25, and the one
  // of -0.75 gives 2 of 0.5625.
  EXPECT_NEAR(w.rms, std::sqrt((1918 * 0.25 + 2 * 0.5625) / 1920), 1e-9);
  EXPECT_EQ(w.bytes, early);
  w = r->drainWindow();  // nothing new: no level, same total
  EXPECT_EQ(w.rms, 0);
  EXPECT_EQ(w.bytes, early);
  r->stop();
  // The second stop must do nothing: the list of operations below holds each release once.
  r->stop();
  // With the tail: all of 320 frames at 16 kHz, as the file holds them.
  EXPECT_NEAR(double(r->bytesWritten()), 640, 4);
  // The 44 bytes are the WAV header, which bytesWritten() leaves out.
  EXPECT_EQ(r->bytesWritten(), int64_t(std::filesystem::file_size(path_)) - 44);
  EXPECT_EQ(r->sampleCount(), 1920);  // kept after the stop
  // Releases run in the reverse order of creation, so nothing is destroyed while something built
  // on it still exists.
  EXPECT_EQ(audio_.ops, (std::vector<std::string>{"create-tap", "read-uid", "create-device",
                                                  "read-format", "create-io", "start", "stop",
                                                  "destroy-io", "destroy-device", "destroy-tap"}));
}

TEST_F(Recorder, ZeroChannelsCountAsOne) {
  audio_.format = {16000, 0};
  auto r = std::make_shared<SystemAudioFileRecorder>(audio_);
  r->start(path_);
  std::vector<float> samples(100, 0.25f);
  r->ioCycle(AudioBufferView{{16000, 1}, samples.data(), 100}, 0);
  EXPECT_EQ(r->sampleCount(), 100);
  // The input is already at 16 kHz, so all 100 samples are in the count before any stop, at two
  // bytes each.
  EXPECT_EQ(r->bytesWritten(), 200);
}

TEST_F(Recorder, RetargetsOnlyWhenTheProcessesChange) {
  auto r = std::make_shared<SystemAudioFileRecorder>(audio_);
  // Set before start(), which picks the scope from it; without a target the scope is "global".
  r->callAudioTarget = CallAudioTarget({"org.example.Meeting"}, {});
  r->start(path_);
  EXPECT_EQ(r->scope(), "app");
  EXPECT_EQ(r->tappedProcessCount(), 2);
  // The same processes listed in another order: nothing to do.
  sim::Runtime::get().world("core_audio")["processes"] = {
      {{"id", 12}, {"pid", 502}, {"bundleID", "org.example.Meeting.helper"}},
      {{"id", 11}, {"pid", 501}, {"bundleID", "org.example.Meeting"}}};
  r->processListChanged();
  EXPECT_TRUE(audio_.written.empty());
  // A refused update keeps the old processes.
  sim::Runtime::get().world("core_audio")["processes"] = {
      {{"id", 13}, {"pid", 601}, {"bundleID", "org.example.Meeting"}}};
  audio_.fail["write-tap"] = -1;
  r->processListChanged();
  // Keeping the old count is also what lets the next call see a difference and try the write
  // again.
  EXPECT_EQ(r->tappedProcessCount(), 2);
  audio_.fail.clear();
  r->processListChanged();
  // The refused write and the repeated one; the reordered list added none.
  ASSERT_EQ(audio_.written.size(), 2u);
  EXPECT_EQ(audio_.written.back().processes, (std::vector<AudioObjectID>{13}));
  EXPECT_EQ(r->tappedProcessCount(), 1);
  // The application gone for now: the tap keeps what it has.
  sim::Runtime::get().world("core_audio")["processes"] = nlohmann::json::array();
  r->processListChanged();
  EXPECT_EQ(audio_.written.size(), 2u);
}

TEST_F(Recorder, StopAfterAFailedStartReleasesWhatWasMade) {
  // The tap already exists when this step fails, while the device and the IO proc do not.
  audio_.fail["create-device"] = -3;
  auto r = std::make_shared<SystemAudioFileRecorder>(audio_);
  try {
    r->start(path_);
    FAIL();
  } catch (const CaptureRecordError& e) {
    EXPECT_EQ(e.description, "create aggregate device failed (-3)");
  }
  // Drops what start() logged, so that only the releases made by stop() are compared.
  audio_.ops.clear();
  r->stop();
  EXPECT_EQ(audio_.ops, (std::vector<std::string>{"destroy-tap"}));
}

}  // namespace
}  // namespace vesko
