// Lowering other applications' playback for as long as this process lives.
#pragma once

#include <functional>
#include <string>

namespace vesko::platform {

struct DuckingStart {
  enum class Result {
    kDucking,
    kUnavailable,  // the system cannot duck other audio
    kFailed,       // the facility is there but would not start
  };
  Result result = Result::kFailed;
  std::string error;  // what went wrong, for a diagnostic
};

// Owned by the platform; lives until the process exits. start() on the main
// thread; stop() on any thread.
class OtherAudioDucking {
 public:
  virtual ~OtherAudioDucking() = default;

  // Starts ducking at level (0 the system default, 10 min, 20 mid, 30 max;
  // min lowers least). The ducking belongs to the process: it ends when the
  // process ends, however it ends. ended runs on the main loop if the ducking
  // stops by itself before then (the audio server went away). Whatever an
  // earlier process left on the audio server when it was killed is taken
  // away first.
  virtual DuckingStart start(int level, std::function<void()> ended) = 0;

  // Ends the ducking and takes away what start() put on the audio server,
  // unless another process ducks with it too. Safe more than once, and
  // before or without start(). For ways out that can run code.
  virtual void stop() = 0;
};

OtherAudioDucking& otherAudioDucking();

}  // namespace vesko::platform
