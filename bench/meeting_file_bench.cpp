// Appending to a meeting audio file, and what the header policy adds: a
// header rewrite (every 0.25 s of recording) and a header rewrite with a
// sync (once a second), against rewriting and syncing after every append.
// One append is a 4096-frame tap buffer at 48 kHz after conversion (1365
// samples, about 11.7 a second); the file lives in the system's temporary
// folder.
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

enum class After { nothing, header, headerAndSync };

void run(benchmark::State& state, After after) {
  const std::string path = benchPath();
  std::vector<int16_t> chunk(1365, 1000);
  {
    std::string error;
    auto made = vesko::MeetingAudioFile::create(path, &error);
    if (!made)
      return;
    vesko::MeetingAudioFile& file = *made;
    for (auto _ : state) {
      file.append(chunk);
      if (after != After::nothing)
        file.updateHeader(after == After::headerAndSync);
    }
  }
  std::filesystem::remove(path);
}

void BM_Append(benchmark::State& state) {
  run(state, After::nothing);
}
void BM_AppendThenHeader(benchmark::State& state) {
  run(state, After::header);
}
void BM_AppendThenHeaderAndSync(benchmark::State& state) {
  run(state, After::headerAndSync);
}
// Fixed counts keep the file small (55 MB and 5 MB).
BENCHMARK(BM_Append)->Iterations(20000);
BENCHMARK(BM_AppendThenHeader)->Iterations(20000);
BENCHMARK(BM_AppendThenHeaderAndSync)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
