// Throughput of the network stream decoder (frames, bunches, properties) over a synthetic
// decompressed stream of realistic frames, against plain passes over the same bytes.
//
// The stream: 54 chunks of about 1 MB, 30 frames a second, each frame with a few packets of
// pawn updates (movement and one other property), occasional channel opens with names, IDs and
// bot flags and closes, and the owner's external record every few frames.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <random>

#include <map>

#include <fmt/format.h>

#include "../ratio_reporter.h"
#include "core/files.h"
#include "netstream/bytes.h"
#include "netstream/stream.h"
#include "netwriter/netwriter.h"

namespace {

using namespace netstream;
using netwriter::BitWriter;
using netwriter::Properties;

constexpr const char* kStatePath = "/Game/Athena/PlayerStateAthena.PlayerStateAthena_C";
constexpr uint32_t kPawns = 100;
// A lower bound: a chunk is closed after the first frame that reaches it, so chunks end up at this
// size or slightly above.
constexpr size_t kChunkTarget = 1 << 20;
constexpr int kChunkCount = 54;

const Header& header() {
  static const Header h = netwriter::modernHeader();
  return h;
}

std::vector<uint8_t> packetOf(const netwriter::BunchFields& b) {
  BitWriter pk;
  netwriter::bunch(pk, header().engineVersion(), b);
  return pk.packet();
}

// Class GUID 20 and handles 0 (movement) and 1 (player state) must match the GUIDs and field
// exports that makeStream writes into frame 0. The player state is referred to as actor + 1, the
// GUID that makeStream gives the state opened next to the pawn in frame 0.
std::vector<uint8_t> openPawn(uint32_t ch, uint32_t actor, std::mt19937& rng) {
  netwriter::BunchFields b{.ch = ch, .open = true, .reliable = true};
  netwriter::actorHeader(b.payload, actor, 20, 32);
  std::uniform_real_distribution<double> pos(-200000, 200000);
  netwriter::actorBlock(
      b.payload,
      Properties()
          .add(0, netwriter::repMovement(32, {pos(rng), pos(rng), 5000}, 10, {300, 0, 0}, false))
          .add(1, netwriter::packedPayload(actor + 1))
          .bits());
  return packetOf(b);
}

std::vector<uint8_t> openState(uint32_t ch, uint32_t actor) {
  netwriter::BunchFields b{.ch = ch, .open = true, .reliable = true};
  netwriter::actorHeader(b.payload, actor, 22, 32);
  // The low byte of the actor GUID, repeated 16 times. The states have the odd GUIDs 1001 to 1199,
  // a span below 256, so no two players share an ID.
  std::vector<uint8_t> id(16, uint8_t(actor));
  netwriter::actorBlock(b.payload,
                        Properties()
                            .add(0, netwriter::uniqueId(id))
                            .add(1, netwriter::stringPayload("Player" + std::to_string(actor)))
                            .add(2, BitWriter().bit(actor % 3 == 0))
                            .bits());
  return packetOf(b);
}

// A pawn update: movement in about a third of them (as in real recordings), otherwise one to three
// small properties.
std::vector<uint8_t> updatePawn(uint32_t ch, std::mt19937& rng, bool close) {
  // A closing update still carries its properties: the close flag sits on the same bunch as the
  // payload.
  netwriter::BunchFields b{.ch = ch, .close = close};
  std::uniform_real_distribution<double> pos(-200000, 200000), vel(-1200, 1200);
  Properties props;
  if (rng() % 3 == 0) {
    props.add(0,
              netwriter::repMovement(32, {pos(rng), pos(rng), pos(rng) / 20}, double(rng() % 360),
                                     {vel(rng), vel(rng), vel(rng)}, false));
  }
  // These follow in either case, after the movement if there is one. Each is 8 to 31 random bits
  // under handle 2, so one block can hold that handle up to three times.
  for (uint32_t i = 0, n = 1 + rng() % 3; i < n; ++i) {
    BitWriter other;
    other.bits(rng(), 8 + rng() % 24);
    props.add(2, other);
  }
  netwriter::actorBlock(b.payload, props.bits());
  return packetOf(b);
}

// The fixed seed gives the same stream on each run of a build, so times can be compared between
// runs. The frame number runs on across chunks, which makes them one continuous recording: frame
// 90 has time 3 s whichever chunk it falls in.
std::vector<std::vector<uint8_t>> makeStream() {
  std::mt19937 rng(7);
  const Header& h = header();
  std::vector<std::vector<uint8_t>> chunks;
  uint32_t nextGuid = 1000;
  int frame = 0;
  for (int c = 0; c < kChunkCount; ++c) {
    std::vector<uint8_t> chunk;
    while (chunk.size() < kChunkTarget) {
      netwriter::Frame f;
      f.time = float(frame) / 30;
      // The exports, class paths and first channel opens are written once, in the first chunk.
      // Later chunks make sense only to a decoder that has already taken that one, so a pass must
      // feed all chunks in order to the same decoder state.
      if (frame == 0) {
        f.groups = {
            {.index = 1,
             .path = kPawnClassAthena,
             .numExports = 3,
             .field = netwriter::FieldExport{0, "ReplicatedMovement"}},
            {.index = 1, .field = netwriter::FieldExport{1, "PlayerState"}},
            {.index = 1, .field = netwriter::FieldExport{2, "Health"}},
            {.index = 2,
             .path = kStatePath,
             .numExports = 3,
             .field = netwriter::FieldExport{0, "UniqueId"}},
            {.index = 2, .field = netwriter::FieldExport{1, "PlayerNamePrivate"}},
            {.index = 2, .field = netwriter::FieldExport{2, "bIsABot"}},
        };
        f.guids = {{.guid = 20, .path = kPawnClassAthena}, {.guid = 22, .path = kStatePath}};
        // Pawns take channels 10 to 109 and states 200 to 299, so the two ranges cannot collide.
        // GUIDs go in pairs: pawn 1000 with state 1001, pawn 1002 with state 1003, and so on.
        for (uint32_t p = 0; p < kPawns; ++p) {
          f.packets.push_back(openPawn(10 + p, nextGuid, rng));
          f.packets.push_back(openState(200 + p, nextGuid + 1));
          nextGuid += 2;
        }
      }
      for (int k = 0; k < 10; ++k) {
        uint32_t ch = 10 + uint32_t(rng() % kPawns);
        // One close every 60 frames (frames 59, 119, ...), that is every two seconds. The channel
        // is reopened with a new actor in the next packet of the same frame, so the remaining nine
        // updates may pick it again and still find it open.
        bool close = frame % 60 == 59 && k == 0;
        f.packets.push_back(updatePawn(ch, rng, close));
        if (close) f.packets.push_back(openPawn(ch, nextGuid += 2, rng));
      }
      if (frame % 4 == 0) {
        f.externals = {{.guid = 77,
                        .payload = netwriter::ownerBlob(3, {double(frame), 0, 90000.0 - frame},
                                                        {0, 90, 0}, {}, kExternalShortRecordSize)}};
      }
      auto bytes = netwriter::demoFrame(h, f);
      chunk.insert(chunk.end(), bytes.begin(), bytes.end());
      ++frame;
    }
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

const std::vector<std::vector<uint8_t>>& stream() {
  static const auto s = makeStream();
  return s;
}

// The sum of the real chunk sizes, which exceed the target a little; throughput figures and the
// per-byte comparison in main divide by it.
int64_t streamBytes() {
  int64_t n = 0;
  for (const auto& c : stream()) n += int64_t(c.size());
  return n;
}

// The decoder's whole work: frames, packets, bunches, channels, properties, owner track.
void BM_DecodeStream(benchmark::State& state) {
  stream();  // built before timing
  for (auto _ : state) {
    // A new decoder for each pass, because it keeps exports and channels between chunks; reusing
    // it would open the same channels twice. Its construction is part of the measured time.
    StreamDecoder s(header());
    for (const auto& c : stream()) s.AddChunk(Bytes(c.data(), c.size()));
    // A pass that dropped part of the stream would look faster than it is, so errors or malformed
    // bunches mark the benchmark as failed.
    if (!s.frameStats().Errors.empty() || s.bunchStats().Malformed != 0) {
      state.SkipWithError("the synthetic stream did not decode cleanly");
    }
    benchmark::DoNotOptimize(s.OwnerTrack().Samples.size());
    state.counters["samples"] = double(s.decoder()->Samples.size());
    state.counters["bunches"] = double(s.bunchStats().Bunches);
  }
  state.SetBytesProcessed(state.iterations() * streamBytes());
}
BENCHMARK(BM_DecodeStream)->Unit(benchmark::kMillisecond);

// Only the frame level: exports, external data and packet views.
void BM_ReadDemoFrames(benchmark::State& state) {
  stream();
  for (auto _ : state) {
    // One cache serves all chunks of a pass, since the exports come only in the first; it is
    // renewed for each iteration so that every pass does the same work.
    GuidCache cache;
    FrameStats stats;
    size_t packets = 0;
    for (const auto& c : stream())
      packets += ReadDemoFrames(header(), Bytes(c.data(), c.size()), cache, stats).size();
    benchmark::DoNotOptimize(packets);
  }
  state.SetBytesProcessed(state.iterations() * streamBytes());
}
BENCHMARK(BM_ReadDemoFrames)->Unit(benchmark::kMillisecond);

// The real recordings' decompressed chunks, in recording order (skipped when absent), with the
// header values of their streams.
struct RealStream {
  // Both the folder name under decompressed/ and the middle part of the benchmark name.
  const char* name;
  uint32_t engine, flags, network;
};
constexpr RealStream kRealStreams[] = {
    {"Chapter4_Season5", 32, 171, 19},   // 2023
    {"fv6-v22.00-client", 27, 139, 18},  // 2022
    {"fv6-v19.00-client", 20, 11, 16},   // 2021: classic packed vectors
};

struct LoadedStream {
  Header h;
  std::vector<std::string> chunks;
  int64_t bytes = 0;
};

const LoadedStream& loaded(const RealStream& rs) {
  static std::map<std::string, LoadedStream> cache;
  // The entry is made before anything is read, so a stream without files is remembered as empty
  // and not looked for again. References to map entries stay valid as others are added, which lets
  // callers keep the result.
  auto [it, added] = cache.try_emplace(rs.name);
  if (!added) return it->second;
  std::vector<std::pair<float, std::string>> chunks;
  // With an error code, a missing folder gives an empty iteration instead of an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(
           std::string(QORV_TESTDATA_DIR) + "/decompressed/" + rs.name, ec)) {
    auto d = core::readFile(e.path().string());
    // Bytes 4 to 7 hold the time of the chunk's first frame, so anything shorter than 8 bytes
    // cannot be placed. The time is only peeked at: the stored chunk keeps these bytes for the
    // decoder.
    if (!d || d->size() < 8) continue;
    float t;
    std::memcpy(&t, d->data() + 4, 4);
    chunks.emplace_back(t, std::move(*d));
  }
  // Directory iteration has no defined order, while decoding depends on the exports and opens of
  // earlier chunks.
  std::sort(chunks.begin(), chunks.end(), [](auto& a, auto& b) { return a.first < b.first; });
  LoadedStream& l = it->second;
  l.h = header();
  l.h.EngineNetworkVersion = rs.engine;
  l.h.Flags = rs.flags;
  l.h.NetworkVersion = rs.network;
  for (auto& c : chunks) {
    // Counted before the move, after which the string's size is unspecified.
    l.bytes += int64_t(c.second.size());
    l.chunks.push_back(std::move(c.second));
  }
  return l;
}

// The stages of one decode: the frame level alone; frames and every packet's bunch headers;
// the whole decoder (channels, content blocks, properties, the owner's track).
enum class Stage { Frames, Bunches, Properties };

void BM_RealStream(benchmark::State& state, RealStream rs, Stage stage) {
  const LoadedStream& l = loaded(rs);
  // The files were loaded above, outside the timed loop; an absent recording skips this benchmark
  // and leaves the others running.
  if (l.chunks.empty()) {
    state.SkipWithError("no decompressed chunks");
    return;
  }
  for (auto _ : state) {
    if (stage == Stage::Properties) {
      StreamDecoder s(l.h);
      for (const auto& c : l.chunks) s.AddChunk(asBytes(c));
      benchmark::DoNotOptimize(s.decoder()->Samples.size());
      continue;
    }
    GuidCache cache;
    FrameStats stats;
    BunchStats bunches;
    std::vector<Packet> packets;
    Bunch b;
    int64_t n = 0;
    for (const auto& c : l.chunks) {
      readDemoFramesInto(l.h, asBytes(c), cache, stats, packets);
      if (stage == Stage::Frames) continue;
      for (const Packet& p : packets) {
        // Adding up the bunch sizes gives the walk a result that the compiler must keep.
        forEachPacketBunch(l.h, p.Data, bunches, p.TimeSeconds, b,
                           [&](Bunch& bunch) { n += int64_t(bunch.NumBits); });
      }
    }
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(stats.Packets);
  }
  state.SetBytesProcessed(state.iterations() * l.bytes);
}

// Registers three stages for each stream, whether or not its files exist. Must run before the
// benchmarks do; main rebuilds the same names to find the times.
void registerRealStreams() {
  for (const RealStream& rs : kRealStreams) {
    for (auto [stage, label] : {std::pair{Stage::Frames, "frames"},
                                {Stage::Bunches, "bunches"},
                                {Stage::Properties, "properties"}}) {
      benchmark::RegisterBenchmark(fmt::format("BM_RealStream/{}/{}", rs.name, label).c_str(),
                                   BM_RealStream, rs, stage)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

// Field exports of one group with the largest claimed size, in descending and ascending handle
// order: the order must not change the cost.
std::vector<uint8_t> exportsChunk(bool descending) {
  netwriter::Frame f;
  const uint32_t n = kMaxExportsPerGroup;
  for (uint32_t i = 0; i < n; ++i) {
    // Only the first entry names the group and claims its size. With n = 4 the handles would run
    // 3, 2, 1, 0 or 0, 1, 2, 3: the same set, so only the order differs.
    f.groups.push_back({.index = 1,
                        .path = i == 0 ? "/G.G" : "",
                        .numExports = i == 0 ? n : 0,
                        .field = netwriter::FieldExport{descending ? n - 1 - i : i, "F"}});
  }
  return netwriter::demoFrame(header(), f);
}

void BM_FieldExports(benchmark::State& state, bool descending) {
  const std::vector<uint8_t> chunk = exportsChunk(descending);
  for (auto _ : state) {
    // Must be new for each iteration: a kept cache would already hold the group from the second
    // pass on.
    GuidCache cache;
    FrameStats stats;
    ReadDemoFrames(header(), Bytes(chunk.data(), chunk.size()), cache, stats);
    benchmark::DoNotOptimize(stats.ExportFields);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(chunk.size()));
}
BENCHMARK_CAPTURE(BM_FieldExports, ascending, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FieldExports, descending, true)->Unit(benchmark::kMillisecond);

// One pass that reads every byte through the bounds-checked byte reader.
void BM_PlainPassByteReader(benchmark::State& state) {
  stream();  // built before timing
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const auto& c : stream()) {
      ByteCursor r(Bytes(c.data(), c.size()));
      while (!r.AtEnd()) sum += r.ReadUint8();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * streamBytes());
}
BENCHMARK(BM_PlainPassByteReader)->Unit(benchmark::kMillisecond);

// One pass that reads every byte as fast as memory allows.
void BM_PlainPassMemory(benchmark::State& state) {
  stream();
  for (auto _ : state) {
    uint64_t sum = 0;
    // The sum has the type of the starting value, so passing the 64-bit total keeps the bytes from
    // being added in a narrower type.
    for (const auto& c : stream()) sum = std::accumulate(c.begin(), c.end(), sum);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * streamBytes());
}
BENCHMARK(BM_PlainPassMemory)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  registerRealStreams();
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  auto ratio = [&](const std::string& a, const std::string& b) {
    // Looks before indexing, since indexing would add an entry for a benchmark that did not run.
    if (t.contains(a) && t.contains(b) && t[b] > 0)
      std::printf("%s / %s = %.2f\n", a.c_str(), b.c_str(), t[a] / t[b]);
  };
  // Per byte: each real stream's stages against the plain pass over the synthetic stream.
  const double plainPerByte =
      t.contains("BM_PlainPassMemory") ? t["BM_PlainPassMemory"] / double(streamBytes()) : 0;
  for (const RealStream& rs : kRealStreams) {
    // Comes from the cache if the stream's benchmarks ran; if a filter left them out, the files
    // are read here.
    const LoadedStream& l = loaded(rs);
    for (const char* stage : {"frames", "bunches", "properties"}) {
      std::string key = fmt::format("BM_RealStream/{}/{}", rs.name, stage);
      if (!t.contains(key) || l.bytes == 0 || plainPerByte == 0) continue;
      // Milliseconds per byte. 50 million bytes in 100 ms give 2e-6, and 1e-3 / 2e-6 = 500 MB/s.
      double perByte = t[key] / double(l.bytes);
      // Times are in milliseconds.
      std::printf("%s: %.0f MB/s, %.1f x the plain pass's time per byte\n", key.c_str(),
                  1e-3 / perByte, perByte / plainPerByte);
    }
  }
  // A value near 1 shows that the handle order does not matter.
  ratio("BM_FieldExports/descending", "BM_FieldExports/ascending");
  benchmark::Shutdown();
  return 0;
}
