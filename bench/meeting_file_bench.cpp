// Appending to a meeting audio file, with and without rewriting the header
// and syncing after every append: why the header follows the audio once a
// second rather than after every buffer. One append is a 4096-frame tap
// buffer at 48 kHz after conversion (1365 samples); the file lives in the
// system's temporary folder.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "helper/capture/meeting_audio_file.h"

namespace {

std::string benchPath() {
  return (std::filesystem::temp_directory_path() /
          ("vesko-file-bench-" + std::to_string(::getpid()) + ".wav"))
      .string();
}

void run(benchmark::State& state, bool headerEveryAppend) {
  const std::string path = benchPath();
  std::vector<int16_t> chunk(1365, 1000);
  {
    vesko::MeetingAudioFile file(path);
    for (auto _ : state) {
      file.append(chunk);
      if (headerEveryAppend)
        file.updateHeader();
    }
  }
  std::filesystem::remove(path);
}

void BM_Append(benchmark::State& state) {
  run(state, false);
}
void BM_AppendThenHeaderAndSync(benchmark::State& state) {
  run(state, true);
}
// Fixed counts keep the file small (55 MB and 5 MB).
BENCHMARK(BM_Append)->Iterations(20000);
BENCHMARK(BM_AppendThenHeaderAndSync)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
