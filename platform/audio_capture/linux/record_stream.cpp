/*
 * Connects a PulseAudio record stream and lets the server's thread drain it into a ring. create()
 * gives the object's address to both callbacks before it connects; from then on onRead() moves
 * audio, while onState() turns a failure or termination into a single onEnd call. The destructor
 * detaches the callbacks before it lets the stream go, so the two static functions can use their
 * pointer without a check.
 */
#include "platform/audio_capture/linux/record_stream.h"

namespace vesko::platform {

std::unique_ptr<RecordStream> RecordStream::create(pulse::Connection& c,
                                                   const std::string& mediaName,
                                                   const AudioFormat& format,
                                                   const char* source,
                                                   uint32_t monitorInput,
                                                   std::shared_ptr<FloatRing> ring,
                                                   std::function<void()> onEnd,
                                                   std::function<void()> onData) {
  const auto& a = c.api();
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, uint32_t(format.sampleRate), uint8_t(format.channels)};
  pa_proplist* props = a.pa_proplist_new();
  a.pa_proplist_sets(props, PA_PROP_MEDIA_NAME, mediaName.c_str());
  a.pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
  pa_stream* s =
      a.pa_stream_new_with_proplist(c.context(), mediaName.c_str(), &spec, nullptr, props);
  a.pa_proplist_free(props);
  if (!s)
    return nullptr;
  // From here the object owns the stream, so a failed connect below cleans up through the
  // destructor.
  std::unique_ptr<RecordStream> rs(new RecordStream());
  rs->c_ = &c;
  rs->stream_ = s;
  rs->ring_ = std::move(ring);
  rs->onEnd_ = std::move(onEnd);
  rs->onData_ = std::move(onData);
  // Set before the connect, so that no state change is missed. The raw pointer stays valid when
  // the unique_ptr moves.
  a.pa_stream_set_read_callback(s, &RecordStream::onRead, rs.get());
  a.pa_stream_set_state_callback(s, &RecordStream::onState, rs.get());
  if (monitorInput != PA_INVALID_INDEX)
    a.pa_stream_set_monitor_stream(s, monitorInput);
  pa_buffer_attr attr;
  attr.maxlength = uint32_t(-1);
  // In bytes: whole frames first, then channels, then 4 bytes a float. 48000 Hz stereo gives 4800
  // * 2 * 4 = 38400.
  attr.fragsize = uint32_t(format.sampleRate * kRecordFragmentSeconds) * format.channels * 4;
  attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
  // DONT_MOVE: a switch of the default source must not carry this stream
  // along; the owner follows devices itself.
  auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (a.pa_stream_connect_record(s, source, &attr, flags) != 0)
    return nullptr;
  return rs;
}

RecordStream::~RecordStream() {
  if (!stream_)
    return;
  const auto& a = c_->api();
  // Detached first, since the disconnect below changes the state and would otherwise call
  // onState() on an object being destroyed.
  a.pa_stream_set_read_callback(stream_, nullptr, nullptr);
  a.pa_stream_set_state_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(a.pa_stream_get_state(stream_)))
    a.pa_stream_disconnect(stream_);
  a.pa_stream_unref(stream_);
}

pa_stream_state_t RecordStream::state() const {
  return c_->api().pa_stream_get_state(stream_);
}

// The entry may be absent from the loaded API; the index is then reported as unknown.
uint32_t RecordStream::sourceIndex() const {
  return c_->api().pa_stream_get_device_index ? c_->api().pa_stream_get_device_index(stream_)
                                              : PA_INVALID_INDEX;
}

void RecordStream::onRead(pa_stream* s, size_t, void* self) {
  auto* rs = static_cast<RecordStream*>(self);
  const auto& a = rs->c_->api();
  const void* data = nullptr;
  size_t bytes = 0;
  bool got = false;
  // Zero bytes means that the buffer is empty, and nothing may be dropped then. A hole has a
  // length and must be dropped like audio, or the next peek would return it again.
  while (a.pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
    // A hole in the stream (data == null) is silence of its length.
    rs->ring_->write(static_cast<const float*>(data), bytes / sizeof(float));
    a.pa_stream_drop(s);
    got = true;
  }
  if (got && rs->onData_)
    rs->onData_();
}

void RecordStream::onState(pa_stream* s, void* self) {
  auto* rs = static_cast<RecordStream*>(self);
  rs->c_->lockHeld();
  pa_stream_state_t st = rs->c_->api().pa_stream_get_state(s);
  // The exchange lets onEnd run once at most, and ended() is already true when it does.
  if ((st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && !rs->ended_.exchange(true))
    if (rs->onEnd_)
      rs->onEnd_();
  rs->c_->signal();
}

}  // namespace vesko::platform
