// Plays silence on many PulseAudio streams from one client, so a benchmark
// can have more streams than the server takes connections (64).
//
//   stream_players <streams> [application.id]
//
// Prints "ready" on standard output when every stream is playing, then runs
// until it is killed.
#include <pulse/pulseaudio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Players {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  std::vector<pa_stream*> streams;
  int wanted = 0;
  int playing = 0;
  std::string appId;
  std::vector<char> silence = std::vector<char>(65536, 0);
};

void onWrite(pa_stream* s, size_t bytes, void* u) {
  auto* p = static_cast<Players*>(u);
  while (bytes > 0) {
    size_t n = bytes < p->silence.size() ? bytes : p->silence.size();
    pa_stream_write(s, p->silence.data(), n, nullptr, 0, PA_SEEK_RELATIVE);
    bytes -= n;
  }
}

void onStreamState(pa_stream* s, void* u) {
  auto* p = static_cast<Players*>(u);
  switch (pa_stream_get_state(s)) {
    case PA_STREAM_READY:
      if (++p->playing == p->wanted) {
        std::puts("ready");
        std::fflush(stdout);
      }
      break;
    case PA_STREAM_FAILED:
      std::fprintf(stderr, "stream failed: %s\n", pa_strerror(pa_context_errno(p->context)));
      std::exit(1);
    default:
      break;
  }
}

void openStreams(Players* p) {
  pa_sample_spec spec{PA_SAMPLE_S16LE, 44100, 2};
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);
  attr.tlength = uint32_t(pa_usec_to_bytes(50000, &spec));
  for (int i = 0; i < p->wanted; i++) {
    pa_proplist* props = pa_proplist_new();
    if (!p->appId.empty())
      pa_proplist_sets(props, PA_PROP_APPLICATION_ID, p->appId.c_str());
    pa_stream* s = pa_stream_new_with_proplist(p->context, "silence", &spec, nullptr, props);
    pa_proplist_free(props);
    pa_stream_set_state_callback(s, onStreamState, p);
    pa_stream_set_write_callback(s, onWrite, p);
    pa_stream_connect_playback(s, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr);
    p->streams.push_back(s);
  }
}

void onContextState(pa_context* c, void* u) {
  auto* p = static_cast<Players*>(u);
  switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY:
      openStreams(p);
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      std::fprintf(stderr, "connection failed: %s\n", pa_strerror(pa_context_errno(c)));
      std::exit(1);
    default:
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || std::atoi(argv[1]) < 1) {
    std::fprintf(stderr, "usage: stream_players <streams> [application.id]\n");
    return 2;
  }
  Players p;
  p.wanted = std::atoi(argv[1]);
  if (argc == 3)
    p.appId = argv[2];
  p.loop = pa_mainloop_new();
  p.context = pa_context_new(pa_mainloop_get_api(p.loop), "stream_players");
  pa_context_set_state_callback(p.context, onContextState, &p);
  if (pa_context_connect(p.context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
    std::fprintf(stderr, "cannot connect: %s\n", pa_strerror(pa_context_errno(p.context)));
    return 1;
  }
  int ret = 0;
  pa_mainloop_run(p.loop, &ret);
  return ret;
}
