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

#include "core/files.h"
#include "netstream/bytes.h"
#include "netstream/stream.h"
#include "netwriter/netwriter.h"

namespace {

using namespace netstream;
using netwriter::BitWriter;
using netwriter::Properties;

constexpr const char* statePath = "/Game/Athena/PlayerStateAthena.PlayerStateAthena_C";
constexpr uint32_t pawns = 100;
constexpr size_t chunkTarget = 1 << 20;
constexpr int chunkCount = 54;

const Header& header() {
  static const Header h = netwriter::modernHeader();
  return h;
}

std::vector<uint8_t> packetOf(const netwriter::BunchFields& b) {
  BitWriter pk;
  netwriter::bunch(pk, header().engineVersion(), b);
  return pk.packet();
}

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
  netwriter::BunchFields b{.ch = ch, .close = close};
  std::uniform_real_distribution<double> pos(-200000, 200000), vel(-1200, 1200);
  Properties props;
  if (rng() % 3 == 0) {
    props.add(0,
              netwriter::repMovement(32, {pos(rng), pos(rng), pos(rng) / 20}, double(rng() % 360),
                                     {vel(rng), vel(rng), vel(rng)}, false));
  }
  for (uint32_t i = 0, n = 1 + rng() % 3; i < n; ++i) {
    BitWriter other;
    other.bits(rng(), 8 + rng() % 24);
    props.add(2, other);
  }
  netwriter::actorBlock(b.payload, props.bits());
  return packetOf(b);
}

std::vector<std::vector<uint8_t>> makeStream() {
  std::mt19937 rng(7);
  const Header& h = header();
  std::vector<std::vector<uint8_t>> chunks;
  uint32_t nextGuid = 1000;
  int frame = 0;
  for (int c = 0; c < chunkCount; ++c) {
    std::vector<uint8_t> chunk;
    while (chunk.size() < chunkTarget) {
      netwriter::Frame f;
      f.time = float(frame) / 30;
      if (frame == 0) {
        f.groups = {
            {.index = 1,
             .path = pawnClassAthena,
             .numExports = 3,
             .field = netwriter::FieldExport{0, "ReplicatedMovement"}},
            {.index = 1, .field = netwriter::FieldExport{1, "PlayerState"}},
            {.index = 1, .field = netwriter::FieldExport{2, "Health"}},
            {.index = 2,
             .path = statePath,
             .numExports = 3,
             .field = netwriter::FieldExport{0, "UniqueId"}},
            {.index = 2, .field = netwriter::FieldExport{1, "PlayerNamePrivate"}},
            {.index = 2, .field = netwriter::FieldExport{2, "bIsABot"}},
        };
        f.guids = {{.guid = 20, .path = pawnClassAthena}, {.guid = 22, .path = statePath}};
        for (uint32_t p = 0; p < pawns; ++p) {
          f.packets.push_back(openPawn(10 + p, nextGuid, rng));
          f.packets.push_back(openState(200 + p, nextGuid + 1));
          nextGuid += 2;
        }
      }
      for (int k = 0; k < 10; ++k) {
        uint32_t ch = 10 + uint32_t(rng() % pawns);
        bool close = frame % 60 == 59 && k == 0;
        f.packets.push_back(updatePawn(ch, rng, close));
        if (close) f.packets.push_back(openPawn(ch, nextGuid += 2, rng));
      }
      if (frame % 4 == 0) {
        f.externals = {{.guid = 77,
                        .payload = netwriter::ownerBlob(3, {double(frame), 0, 90000.0 - frame},
                                                        {0, 90, 0}, {}, externalShortRecordSize)}};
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

int64_t streamBytes() {
  int64_t n = 0;
  for (const auto& c : stream()) n += int64_t(c.size());
  return n;
}

// The decoder's whole work: frames, packets, bunches, channels, properties, owner track.
void BM_DecodeStream(benchmark::State& state) {
  stream();  // built before timing
  for (auto _ : state) {
    StreamDecoder s(header());
    for (const auto& c : stream()) s.AddChunk(Bytes(c.data(), c.size()));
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

// The real recordings' decompressed chunks, in recording order (skipped when absent).
void BM_DecodeRealStream(benchmark::State& state, const std::string& name, uint32_t engine,
                         uint32_t flags, uint32_t network) {
  std::vector<std::pair<float, std::string>> chunks;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(
           std::string(QORV_TESTDATA_DIR) + "/decompressed/" + name, ec)) {
    auto d = core::readFile(e.path().string());
    if (!d || d->size() < 8) continue;
    float t;
    std::memcpy(&t, d->data() + 4, 4);
    chunks.emplace_back(t, std::move(*d));
  }
  if (chunks.empty()) {
    state.SkipWithError("no decompressed chunks");
    return;
  }
  std::sort(chunks.begin(), chunks.end(), [](auto& a, auto& b) { return a.first < b.first; });
  Header h = header();
  h.EngineNetworkVersion = engine;
  h.Flags = flags;
  h.NetworkVersion = network;
  int64_t bytes = 0;
  for (const auto& c : chunks) bytes += int64_t(c.second.size());
  for (auto _ : state) {
    StreamDecoder s(h);
    for (const auto& c : chunks) s.AddChunk(asBytes(c.second));
    benchmark::DoNotOptimize(s.decoder()->Samples.size());
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK_CAPTURE(BM_DecodeRealStream, chapter4, std::string("Chapter4_Season5"), 32, 171, 19)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeRealStream, fv6, std::string("fv6-v22.00-client"), 27, 139, 18)
    ->Unit(benchmark::kMillisecond);

// One pass that reads every byte through the bounds-checked byte reader.
void BM_PlainPassByteReader(benchmark::State& state) {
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
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const auto& c : stream()) sum = std::accumulate(c.begin(), c.end(), sum);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * streamBytes());
}
BENCHMARK(BM_PlainPassMemory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
