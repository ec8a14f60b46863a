// The line writer against RapidJSON's Writer on a 1 MiB line of mixed text
// with many escapes.
#include <benchmark/benchmark.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <random>
#include <string>

#include "helper/core/emit.h"

namespace {

// Words, paths, quotes, newlines, tabs, control bytes and non-ASCII text.
std::string mixedText(size_t bytes) {
  const char* pieces[] = {"meeting ",
                          "notes/",
                          "\"quoted\" ",
                          "back\\slash ",
                          "line\n",
                          "tab\t",
                          "caf\xC3\xA9 ",
                          "\xE6\x97\xA5\xE6\x9C\xAC ",
                          "\xF0\x9F\x8E\x99 ",
                          "https://example.org/a/b ",
                          "\x01",
                          "plain words here "};
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < bytes)
    s += pieces[rng() % (sizeof pieces / sizeof *pieces)];
  return s;
}

const std::string& text() {
  static const std::string t = mixedText(1 << 20);
  return t;
}

void BM_VeskoLine(benchmark::State& state) {
  vesko::json::Object o{{"v", 1}, {"kind", "ax-read"}, {"text", text()}};
  vesko::json::TextBuffer line;
  for (auto _ : state) {
    vesko::encodeJSONLine(o, line);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_VeskoLine)->Unit(benchmark::kMillisecond);

// RapidJSON copies bytes from 0x80 unchecked by default; the validating
// variant does what the line writer must do.
template <unsigned Flags>
void BM_RapidJsonWriter(benchmark::State& state) {
  for (auto _ : state) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                      rapidjson::CrtAllocator, Flags>
        w(buf);
    w.StartObject();
    w.Key("v");
    w.Int(1);
    w.Key("kind");
    w.String("ax-read");
    w.Key("text");
    w.String(text().data(), static_cast<rapidjson::SizeType>(text().size()));
    w.EndObject();
    benchmark::DoNotOptimize(buf.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_RapidJsonWriter<rapidjson::kWriteDefaultFlags>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonWriter<rapidjson::kWriteValidateEncodingFlag>)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
