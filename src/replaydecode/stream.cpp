#include "replaydecode/stream.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "netstream/stream.h"
#include "replay/decrypt.h"
#include "wire/bytecursor.h"

namespace replaydecode {

void sortByTime(std::vector<fortnite::RouteSample>& t) {
  std::stable_sort(
      t.begin(), t.end(),
      [](const fortnite::RouteSample& a, const fortnite::RouteSample& b) { return a.T < b.T; });
}

namespace {

fortnite::RouteSample routeSample(float t, const netstream::Vec3& loc,
                                  const netstream::Rotator& rot, const netstream::Vec3& vel) {
  return fortnite::RouteSample{double(t), loc.X, loc.Y, loc.Z, rot.Yaw, vel.Z};
}

// Newer builds record the owner's position without its velocity. The landing search tells a
// glide from standing on the ground by the vertical speed, so it is taken from the heights: the
// climb since the previous sample (towards the next one for the first sample).
void deriveVerticalSpeed(std::vector<fortnite::RouteSample>& route) {
  for (size_t i = 0; i < route.size(); ++i) {
    const size_t a = i == 0 ? 0 : i - 1;
    const size_t b = i == 0 ? std::min<size_t>(1, route.size() - 1) : i;
    const double dt = route[b].T - route[a].T;
    route[i].VZ = dt > 0 ? (route[b].Z - route[a].Z) / dt : (i > 0 ? route[i - 1].VZ : 0);
  }
}

}  // namespace

core::Result<netstream::Header> netstreamHeader(const replay::WalkResult& w,
                                                std::span<const uint8_t> buf) {
  for (const auto& c : w.Chunks) {
    if (c.Type != replay::ChunkHeader) continue;
    // The walk only records chunks whose bodies lie inside the buffer.
    return netstream::ParseHeaderChunk(
        buf.subspan(static_cast<size_t>(c.DataStart), static_cast<size_t>(c.Size)));
  }
  return core::fail("no header chunk");
}

namespace {

// A buffer reused from chunk to chunk: it grows to the largest chunk and is never cleared, as
// everything handed out is overwritten first. A fresh allocation per chunk cost a page fault per
// page of every chunk (they are above malloc's mmap threshold) and the zeroing of each.
class Scratch {
 public:
  std::span<uint8_t> take(size_t n) {
    if (n > cap_) {
      buf_ = std::make_unique_for_overwrite<uint8_t[]>(n);
      cap_ = n;
    }
    return {buf_.get(), n};
  }

 private:
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;
};

}  // namespace

int eachReplayData(const replay::WalkResult& w, std::span<const uint8_t> buf,
                   std::span<const uint8_t> key, const oodle::Decompressor& dec,
                   const std::function<void(std::span<const uint8_t> raw)>& fn) {
  int handed = 0;
  Scratch plainBuf, rawBuf;
  for (const auto& c : w.Chunks) {
    if (c.Type != replay::ChunkReplayData || c.Size < 0) continue;
    const auto start = static_cast<size_t>(c.DataStart);
    const auto size = static_cast<size_t>(c.Size);
    if (start > buf.size() || size > buf.size() - start || size < kMinReplayDataBody) continue;
    const auto cipher = buf.subspan(start + kReplayDataPrefix, size - kReplayDataPrefix);
    std::span<uint8_t> plain = plainBuf.take(cipher.size());
    if (!replay::DecryptECBInto(cipher, key, plain)) continue;
    wire::ByteCursor sizes(plain);
    const int32_t rawSize = sizes.ReadInt32(), compSize = sizes.ReadInt32();
    if (rawSize <= 0 || rawSize > kMaxReplayDataRaw || compSize <= 0 ||
        static_cast<size_t>(compSize) + 8 > plain.size() ||
        int64_t(rawSize) > kMaxReplayDataRatio * int64_t(compSize))
      continue;
    std::span<uint8_t> raw = rawBuf.take(static_cast<size_t>(rawSize));
    if (!dec.decompressInto(plain.subspan(8, static_cast<size_t>(compSize)), raw)) continue;
    fn(raw);
    ++handed;
  }
  return handed;
}

core::Result<oodle::Decompressor> loadDecompressor(const Options& opts) {
  if (opts.OodleDLL.empty())
    return core::fail(core::wrapf(ErrNoOodle(), "no decompressor configured"));
  return oodle::load(opts.OodleDLL);
}

StreamRead readStream(const replay::WalkResult& w, std::span<const uint8_t> buf,
                      const netstream::Header& header, const oodle::Decompressor& dec,
                      bool actorPass) {
  netstream::StreamDecoder stream(header, {.KeepExternal = true, .ActorPass = actorPass});
  StreamRead out;
  out.chunks = eachReplayData(w, buf, w.Header.EncryptionKey, dec,
                              [&](std::span<const uint8_t> raw) { stream.AddChunk(raw); });

  out.frameErrors = stream.frameStats().Errors;

  netstream::OwnerTrackResult owner = stream.OwnerTrack();
  out.route.reserve(owner.Samples.size());
  for (const auto& o : owner.Samples)
    out.route.push_back(routeSample(o.TimeSeconds, o.Location, o.Rotation, o.Velocity));
  sortByTime(out.route);
  const bool velocityRecorded =
      std::any_of(owner.Samples.begin(), owner.Samples.end(),
                  [](const netstream::OwnerSample& o) { return o.Velocity != netstream::Vec3{}; });
  if (!velocityRecorded) deriveVerticalSpeed(out.route);

  const netstream::Decoder* d = stream.decoder();
  if (!actorPass || d == nullptr || d->Samples.empty()) return out;
  ActorPass pass;
  for (netstream::PawnTrack& p : stream.TakePawns()) {
    auto& track = pass.tracks[p.ActorGUID];
    track.reserve(p.Samples.size());
    for (const auto& smp : p.Samples)
      track.push_back(routeSample(smp.TimeSeconds, smp.Location, smp.Rotation, smp.Velocity));
    std::vector<netstream::Sample>().swap(p.Samples);  // one copy of the samples at a time
    if (!p.Name.empty()) pass.name[p.ActorGUID] = std::move(p.Name);
    if (p.IsBot) pass.isBot[p.ActorGUID] = *p.IsBot;
    if (!p.AccountID.empty()) pass.account[p.ActorGUID] = std::move(p.AccountID);
  }
  out.pass = std::move(pass);
  return out;
}

core::Result<std::vector<fortnite::RouteSample>> decodeRoute(const replay::WalkResult& w,
                                                             std::span<const uint8_t> buf,
                                                             const Options& opts) {
  auto dec = loadDecompressor(opts);
  if (!dec) return core::fail(dec.error());
  auto header = netstreamHeader(w, buf);
  if (!header) return core::fail("replaydecode: no netstream header");
  return readStream(w, buf, *header, *dec, false).route;
}

std::optional<ActorPass> runActorPass(const replay::WalkResult& w, std::span<const uint8_t> buf,
                                      const Options& opts) {
  auto dec = loadDecompressor(opts);
  if (!dec) return std::nullopt;
  auto header = netstreamHeader(w, buf);
  if (!header) return std::nullopt;
  return readStream(w, buf, *header, *dec, true).pass;
}

namespace {

// What the two operations of one networkRoute() source share within one decode.
struct SharedRead {
  const uint8_t* data = nullptr;  // the replay this state belongs to
  size_t size = 0;
  std::string dll;
  std::optional<oodle::Decompressor> dec;
  std::optional<netstream::Header> header;
  bool passRead = false;  // the route's read also ran the actor pass
  std::optional<ActorPass> pass;

  bool belongsTo(std::span<const uint8_t> buf, const Options& opts) const {
    return dec && data == buf.data() && size == buf.size() && dll == opts.OodleDLL;
  }
};

}  // namespace

RouteSource networkRoute() {
  auto shared = std::make_shared<SharedRead>();
  RouteSource src;
  src.decodeRoute = [shared](
                        const replay::WalkResult& w, std::span<const uint8_t> buf,
                        const Options& opts) -> core::Result<std::vector<fortnite::RouteSample>> {
    SharedRead& s = *shared;
    s = SharedRead{};
    auto dec = loadDecompressor(opts);
    if (!dec) return core::fail(dec.error());
    auto header = netstreamHeader(w, buf);
    if (!header) return core::fail("replaydecode: no netstream header");
    s.data = buf.data();
    s.size = buf.size();
    s.dll = opts.OodleDLL;
    s.dec = std::move(*dec);
    s.header = std::move(*header);
    // With names asked for the pipeline always runs the actor pass after a decoded route, so one
    // read serves both. Without, the pass is only needed for the pawn fallback, which most
    // replays with an external route never reach: the bunch decoder is not run for nothing.
    StreamRead read = readStream(w, buf, *s.header, *s.dec, opts.ResolveNames);
    if (opts.ResolveNames) {
      s.passRead = true;
      s.pass = std::move(read.pass);
    }
    return std::move(read.route);
  };
  src.runActorPass = [shared](const replay::WalkResult& w, std::span<const uint8_t> buf,
                              const Options& opts) -> std::optional<ActorPass> {
    SharedRead& s = *shared;
    if (!s.belongsTo(buf, opts)) return runActorPass(w, buf, opts);
    if (s.passRead) {
      s.passRead = false;
      return std::exchange(s.pass, std::nullopt);
    }
    return readStream(w, buf, *s.header, *s.dec, true).pass;
  };
  return src;
}

}  // namespace replaydecode
