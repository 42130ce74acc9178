#include "platform/pulse/pulse.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <memory>

#include "scribe/chunker.h"

namespace pulse {
namespace {

// How long listing may take, once connected, before it is given up.
constexpr std::chrono::microseconds kListTimeout = std::chrono::seconds(10);
constexpr std::string_view kNoAnswer = "the sound server did not answer";

std::string errorText(int err) {
  const char* t = pa_strerror(err);
  return t ? t : "unknown error";
}

// One connection to the server with its own event thread. Every member is used with the
// thread's lock held, except in connect() and the destructor, which take it themselves.
class Connection {
 public:
  // Connects within opts.connectTimeout; the context ends the wait at once. A server that
  // accepts and never answers would otherwise hold the caller for the library's own limit.
  static core::Result<std::unique_ptr<Connection>> connect(const core::Context& ctx,
                                                           const Options& opts) {
    std::unique_ptr<Connection> c(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return core::fail(std::string("out of memory"));
    c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), opts.appName.c_str());
    if (!c->ctx_) return core::fail(std::string("out of memory"));
    pa_context_set_state_callback(c->ctx_, &Connection::wake, c->loop_);
    // No autospawn: a missing server is an error, not a reason to start one.
    if (pa_context_connect(c->ctx_, opts.server.empty() ? nullptr : opts.server.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return core::fail(errorText(pa_context_errno(c->ctx_)));
    if (pa_threaded_mainloop_start(c->loop_) < 0) return core::fail(std::string("no event thread"));
    c->started_ = true;
    // Registered before the lock is taken: it runs at once when the context has ended already.
    bool cancelled = false;
    auto reg = ctx.onDone([&cancelled, loop = c->loop_] {
      Lock lk(loop);
      cancelled = true;
      pa_threaded_mainloop_signal(loop, 0);
    });
    Lock lk(c->loop_);
    Deadline deadline(*c,
                      std::chrono::duration_cast<std::chrono::microseconds>(opts.connectTimeout));
    for (;;) {
      auto st = pa_context_get_state(c->ctx_);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) return core::fail(errorText(pa_context_errno(c->ctx_)));
      if (cancelled) return core::fail(ctx.err().value_or(core::ErrCanceled()));
      if (deadline.passed) return core::fail(std::string(kNoAnswer));
      c->wait();
    }
    return c;
  }

  // A timer on the connection's event loop that wakes the waiting thread once it has passed.
  // Created and destroyed with the loop's lock held.
  struct Deadline {
    Deadline(Connection& c, std::chrono::microseconds after) : loop(c.loop_) {
      event = pa_context_rttime_new(
          c.ctx_, pa_rtclock_now() + static_cast<pa_usec_t>(after.count()), &Deadline::fire, this);
    }
    ~Deadline() {
      if (event) pa_threaded_mainloop_get_api(loop)->time_free(event);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    static void fire(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* p) {
      auto* d = static_cast<Deadline*>(p);
      d->passed = true;
      pa_threaded_mainloop_signal(d->loop, 0);
    }
    pa_threaded_mainloop* loop;
    pa_time_event* event = nullptr;
    bool passed = false;
  };

  ~Connection() {
    if (started_) pa_threaded_mainloop_lock(loop_);
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (started_) {
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  struct Lock {
    explicit Lock(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
  };

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* ctx() const { return ctx_; }
  void wait() { pa_threaded_mainloop_wait(loop_); }
  bool good() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)); }
  std::string error() const { return errorText(pa_context_errno(ctx_)); }

  // Waits until the operation has finished; false when the connection failed or the
  // deadline passed first (the operation is cancelled then).
  bool finish(pa_operation* op, const bool& timedOut) {
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && good() && !timedOut) wait();
    bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
  }

  static void wake(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

 private:
  Connection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
};

struct ListState {
  pa_threaded_mainloop* loop = nullptr;
  std::string defaultSource;
  std::vector<scribe::Device> devices;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* p) {
  auto* st = static_cast<ListState*>(p);
  if (info && info->default_source_name) st->defaultSource = info->default_source_name;
  pa_threaded_mainloop_signal(st->loop, 0);
}

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* p) {
  auto* st = static_cast<ListState*>(p);
  if (eol != 0 || !info) {
    pa_threaded_mainloop_signal(st->loop, 0);
    return;
  }
  // A monitor records what a sink plays: not a microphone.
  if (info->monitor_of_sink != PA_INVALID_INDEX || !info->name || !*info->name) return;
  scribe::Device d;
  d.ID = info->name;
  d.Name = info->description && *info->description ? info->description : info->name;
  st->devices.push_back(std::move(d));
}

// One open record stream and what its callbacks share with the waiting thread.
struct Capture {
  explicit Capture(const scribe::EmitChunk& emit) : chunks(emit) {}
  pa_threaded_mainloop* loop = nullptr;
  pa_stream* stream = nullptr;
  // The wall clock and the steady clock read together at the start: later times are taken from
  // the steady clock, so that a change of the wall clock does not move them.
  core::TimePoint anchorWall;
  std::chrono::steady_clock::time_point anchorSteady;
  scribe::ChunkAssembler chunks;
  bool cancelled = false;
  int readError = 0;

  void read();
  void observe();
};

// Tells the clock when the first byte now waiting in the stream was recorded: its age is the
// stream's latency (for a record stream, how long ago the audio at the read index was captured).
void Capture::observe() {
  pa_usec_t latency = 0;
  int negative = 0;
  if (pa_stream_get_latency(stream, &latency, &negative) != 0 || negative) {
    // No timing yet. Only the first byte needs a time at once: the waiting bytes are at least
    // as old as their own length.
    if (chunks.clock().started()) return;
    latency = pa_bytes_to_usec(pa_stream_readable_size(stream), pa_stream_get_sample_spec(stream));
  }
  auto sinceStart = std::chrono::steady_clock::now() - anchorSteady;
  chunks.clock().observe(chunks.position(),
                         anchorWall + std::chrono::duration_cast<core::TimePoint::duration>(
                                          sinceStart - std::chrono::microseconds(latency)));
}

void Capture::read() {
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    size_t n = 0;
    if (pa_stream_peek(stream, &data, &n) < 0) {
      readError = pa_context_errno(pa_stream_get_context(stream));
      pa_threaded_mainloop_signal(loop, 0);
      return;
    }
    if (n == 0) return;
    observe();
    // Fragments come in whatever size the server grants; a hole (no data) is silence of its
    // length, so that the position keeps counting audio time.
    if (data)
      chunks.append({static_cast<const uint8_t*>(data), n});
    else
      chunks.appendSilence(n);
    pa_stream_drop(stream);
  }
}

void onRead(pa_stream*, size_t, void* p) {
  static_cast<Capture*>(p)->read();
}

void onStreamState(pa_stream*, void* p) {
  pa_threaded_mainloop_signal(static_cast<Capture*>(p)->loop, 0);
}

bool sourceGone(int err) {
  return err == PA_ERR_KILLED || err == PA_ERR_NOENTITY;
}

}  // namespace

core::Result<std::vector<scribe::Device>> listDevices(const Options& opts,
                                                      const core::Context& ctx) {
  auto conn = Connection::connect(ctx, opts);
  if (!conn) return core::fail(conn.error().wrap("list audio devices"));
  Connection& c = **conn;
  ListState st;
  st.loop = c.loop();
  Connection::Lock lk(c.loop());
  bool ok;
  bool timedOut;
  {
    Connection::Deadline deadline(c, kListTimeout);
    ok = c.finish(pa_context_get_server_info(c.ctx(), &onServerInfo, &st), deadline.passed) &&
         c.finish(pa_context_get_source_info_list(c.ctx(), &onSourceInfo, &st), deadline.passed);
    timedOut = deadline.passed;
  }
  if (!ok) {
    if (timedOut) return core::failf("list audio devices: {}", kNoAnswer);
    return core::failf("list audio devices: {}", c.error());
  }
  for (auto& d : st.devices) d.Default = d.ID == st.defaultSource;
  return std::move(st.devices);
}

core::Status captureDevice(const core::Context& ctx, const std::string& deviceID,
                           const scribe::EmitChunk& emit, const Options& opts) {
  Capture cap(emit);
  cap.anchorWall = std::chrono::system_clock::now();
  cap.anchorSteady = std::chrono::steady_clock::now();

  auto conn = Connection::connect(ctx, opts);
  if (!conn) {
    if (auto e = ctx.err()) return core::fail(*e);
    return core::fail(conn.error().wrap("create capture queue"));
  }
  Connection& c = **conn;
  cap.loop = c.loop();
  // Wakes the waiting thread below when the context ends. Registered before the lock is
  // taken: it runs at once when the context has ended already.
  auto reg = ctx.onDone([&cap] {
    pa_threaded_mainloop_lock(cap.loop);
    cap.cancelled = true;
    pa_threaded_mainloop_signal(cap.loop, 0);
    pa_threaded_mainloop_unlock(cap.loop);
  });

  Connection::Lock lk(c.loop());
  const pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<uint32_t>(scribe::kSttSampleRate), 1};
  cap.stream = pa_stream_new(c.ctx(), "microphone", &spec, nullptr);
  if (!cap.stream) return core::failf("create capture queue: {}", c.error());
  struct StreamGuard {
    Capture& cap;
    ~StreamGuard() {
      pa_stream_set_state_callback(cap.stream, nullptr, nullptr);
      pa_stream_set_read_callback(cap.stream, nullptr, nullptr);
      pa_stream_disconnect(cap.stream);
      pa_stream_unref(cap.stream);
    }
  } guard{cap};
  pa_stream_set_state_callback(cap.stream, &onStreamState, &cap);
  pa_stream_set_read_callback(cap.stream, &onRead, &cap);

  // 250 ms fragments are asked for; the server may grant others, and read() assembles chunks.
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(scribe::kCaptureChunkBytes);
  // Never moved to another source: an unplugged microphone ends the capture.
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                     PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
  const std::string quoted = core::quote(deviceID);
  auto startError = [&](int err) -> core::Status {
    if (!deviceID.empty() && sourceGone(err))
      return core::failf("microphone {} not found (unplugged?): {}", quoted, errorText(err));
    return core::failf("start capture (microphone permission?): {}", errorText(err));
  };
  if (pa_stream_connect_record(cap.stream, deviceID.empty() ? nullptr : deviceID.c_str(), &attr,
                               flags) < 0)
    return startError(pa_context_errno(c.ctx()));
  for (;;) {
    auto st = pa_stream_get_state(cap.stream);
    if (st == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(st)) return startError(pa_context_errno(c.ctx()));
    if (cap.cancelled) return core::fail(*ctx.err());
    c.wait();
  }
  // The source actually recorded from (the default one when none was asked for).
  std::string source = deviceID;
  if (const char* name = pa_stream_get_device_name(cap.stream); source.empty() && name)
    source = name;

  for (;;) {
    if (cap.cancelled) return core::fail(*ctx.err());
    if (cap.readError != 0) return core::failf("read capture: {}", errorText(cap.readError));
    if (!c.good()) return core::failf("capture ended: {}", c.error());
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(cap.stream))) {
      int err = pa_context_errno(c.ctx());
      if (sourceGone(err))
        return core::failf("microphone {} not found (unplugged?): {}", core::quote(source),
                           errorText(err));
      return core::failf("capture ended: {}", errorText(err));
    }
    c.wait();
  }
}

scribe::AudioInput audioInput(Options opts) {
  scribe::AudioInput in;
  in.listDevices = [opts] { return listDevices(opts); };
  in.captureDevice = [opts](const core::Context& ctx, const std::string& deviceID,
                            const scribe::EmitChunk& emit) {
    return captureDevice(ctx, deviceID, emit, opts);
  };
  return in;
}

}  // namespace pulse
