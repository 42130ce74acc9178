// qorv-replay: shows what is inside a replay file, using the companion's own decoders.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/environment.h"
#include "core/files.h"
#include "core/json.h"
#include "netstream/stream.h"
#include "replay/diag.h"
#include "replay/events.h"
#include "replay/walk.h"
#include "replaydecode/decode.h"
#include "replaydecode/diag.h"
#include "replaydecode/route.h"
#include "version/version.h"

namespace {

// A view of a string literal, so its data ends in a null byte; main relies on that when it passes
// kUsage.data() to fputs and %s.
constexpr std::string_view kUsage = R"(usage: qorv-replay COMMAND [options] FILE [options]

Looks into a game replay file and prints JSON on standard output.

commands:
  header FILE    the replay header (versions, length, title, recording state, timestamp)
  walk FILE      the header and every chunk, with the framing of event chunks
  events FILE    the decoded eliminations, match statistics and placing
  decode FILE    the match document the companion would send
      --account ID   the player's account id (owner when it cannot be measured)
      --oodle PATH   decompressor library for route decoding (one that cannot be
                     loaded is an error)
      --names        tie display names to accounts through the actor pass
      --result       print the whole decode result instead of the document only
  stream FILE    the network stream's figures per replay-data chunk and in total: frames,
                 packets, bunches, channels, export groups, movement decodes, why chunks stopped
      --oodle PATH   decompressor library (required)

  --compact      one line of JSON instead of indented output (every command)
  --version      print the version and exit

Options may come before or after FILE, never before the command.

Errors go to standard error with exit status 1; a replay cut short is one ("truncated replay:
the file ends at byte N inside …"). The replay's encryption key is never printed.
)";

// Returns the exit status, so callers can write "return failWith(...)". The length is passed to
// printf because a string_view need not end in a null byte.
int failWith(std::string_view msg) {
  std::fprintf(stderr, "qorv-replay: %.*s\n", static_cast<int>(msg.size()), msg.data());
  return 1;
}

// Texts from the file may hold bytes that are not UTF-8; they are shown as U+FFFD.
void print(const core::Json& j, bool compact) {
  // An indent of -1 gives one line, 2 the indented form. The replace handler matters because the
  // default one throws on invalid UTF-8, which would lose the whole output.
  std::printf("%s\n",
              j.dump(compact ? -1 : 2, ' ', false, core::Json::error_handler_t::replace).c_str());
}

// Used only to find the command behind misplaced options. main compares the names itself when it
// runs a command, so a new command has to be added in both places.
const std::vector<std::string_view> kCommands = {"header", "walk", "events", "decode", "stream"};

// The header as people read it: the game pads the replay's name with blanks.
core::Json headerJson(const replay::Header& h) {
  // Overwrites the friendly_name from toJson with the trimmed one; blanks inside the name stay,
  // and a name of blanks only becomes empty. The header and walk commands both go through here, so
  // they show the same name.
  core::Json j = replay::toJson(h);
  std::string name = h.FriendlyName;
  while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.pop_back();
  j["friendly_name"] = name;
  return j;
}

// A file that is not a replay at all says so before the technical detail.
std::string readError(const core::Error& e) {
  // Recognised by the start of the error text, so this depends on the parser's wording. "bad magic
  // 0x6F712023, ..." becomes "not a replay file (bad magic 0x6F712023, ...)"; other errors pass
  // unchanged.
  if (e.text().starts_with("bad magic")) return "not a replay file (" + e.text() + ")";
  return e.text();
}

// Goes once through the event chunks and decodes the kinds it knows with the key from the header.
// An event that cannot be decoded is noted under "failures" and the loop goes on, so one bad event
// does not hide the others. Eliminations add up in file order, while for the two statistics a
// later event replaces an earlier one; they stay null when none was decoded.
core::Json eventsOf(const replay::WalkResult& w) {
  core::Json elims = core::Json::array();
  core::Json stats = nullptr, team = nullptr;
  core::Json failures = core::Json::array();
  const auto& key = w.Header.EncryptionKey;
  for (const auto& c : w.Chunks) {
    if (c.Type != replay::ChunkEvent || !c.Event) continue;
    const auto& ev = *c.Event;
    // Keeps the chunk index, group and metadata next to the error, so that the event can be found
    // again in the output of walk.
    auto noteFailure = [&](const core::Error& e) {
      failures.push_back({{"chunk", c.Index},
                          {"group", ev.Group},
                          {"metadata", ev.Metadata},
                          {"error", e.text()}});
    };
    // Eliminations are told by their group, the statistics below by their metadata. Events of
    // other kinds are passed over without a failure entry.
    if (ev.Group == "playerElim") {
      if (auto e = replay::DecodePlayerElim(&ev, key))
        elims.push_back(replay::toJson(*e));
      else
        noteFailure(e.error());
    } else if (ev.Metadata == "AthenaMatchStats") {
      if (auto s = replay::DecodeMatchStats(&ev, key))
        stats = replay::toJson(*s);
      else
        noteFailure(s.error());
    } else if (ev.Metadata == "AthenaMatchTeamStats") {
      if (auto t = replay::DecodeMatchTeamStats(&ev, key))
        team = replay::toJson(*t);
      else
        noteFailure(t.error());
    }
  }
  core::Json j;
  j["eliminations"] = std::move(elims);
  j["match_stats"] = std::move(stats);
  j["team_stats"] = std::move(team);
  j["failures"] = std::move(failures);
  return j;
}

// The decoder's running totals, kept so that each chunk's share can be shown.
struct StreamFigures {
  int64_t frames = 0, packets = 0, packetBytes = 0, exportGroups = 0, exportFields = 0,
          externalRecords = 0, bunches = 0, malformed = 0, partials = 0, channelsOpened = 0,
          contentBlocks = 0, properties = 0, movements = 0, movementFailures = 0,
          partialsAbandoned = 0, noOpenChannel = 0;
  // The number of stop texts so far. since uses it as the index of the first new one.
  size_t errors = 0;

  // Copies the counters as they stand now. Two such copies, taken before and after a chunk, give
  // that chunk's share.
  static StreamFigures of(const netstream::StreamDecoder& s) {
    StreamFigures f;
    const auto& fr = s.frameStats();
    const auto& b = s.bunchStats();
    f.frames = fr.Frames;
    f.packets = fr.Packets;
    f.packetBytes = fr.PacketBytes;
    f.exportGroups = fr.ExportGroups;
    f.exportFields = fr.ExportFields;
    f.externalRecords = fr.ExternalDatas;
    f.bunches = b.Bunches;
    f.malformed = b.Malformed;
    f.partials = b.PartialBunch;
    f.errors = fr.Errors.size();
    // There may be no decoder; the figures that come from it then stay 0.
    if (const netstream::Decoder* d = s.decoder()) {
      f.channelsOpened = d->Stats.ChannelsOpened;
      f.contentBlocks = d->Stats.ContentBlocks;
      f.properties = d->Stats.PropertiesRead;
      f.movements = d->Stats.RepMovements;
      f.movementFailures = d->Stats.DecodeFailures;
      f.partialsAbandoned = d->Stats.PartialsAbandoned;
      f.noOpenChannel = d->Stats.NoOpenChannel;
    }
    return f;
  }
  // The figures since before, with the stop texts that arrived since.
  core::Json since(const StreamFigures& before, const netstream::StreamDecoder& s) const {
    core::Json j;
    j["frames"] = frames - before.frames;
    j["packets"] = packets - before.packets;
    j["packet_bytes"] = packetBytes - before.packetBytes;
    j["export_groups"] = exportGroups - before.exportGroups;
    j["export_fields"] = exportFields - before.exportFields;
    j["external_records"] = externalRecords - before.externalRecords;
    j["bunches"] = bunches - before.bunches;
    j["malformed_packets"] = malformed - before.malformed;
    j["partial_bunches"] = partials - before.partials;
    j["partials_abandoned"] = partialsAbandoned - before.partialsAbandoned;
    j["channels_opened"] = channelsOpened - before.channelsOpened;
    j["bunches_without_channel"] = noOpenChannel - before.noOpenChannel;
    j["content_blocks"] = contentBlocks - before.contentBlocks;
    j["properties"] = properties - before.properties;
    j["movement_decodes"] = movements - before.movements;
    j["movement_failures"] = movementFailures - before.movementFailures;
    core::Json stops = core::Json::array();
    const auto& errs = s.frameStats().Errors;
    // Relies on the list only growing at its end: with 2 texts before and 3 now, only the one at
    // index 2 is reported.
    for (size_t i = before.errors; i < errs.size(); ++i) stops.push_back(errs[i]);
    j["stops"] = std::move(stops);
    return j;
  }
};

// Feeds the replay-data chunks through one StreamDecoder and reports what each added, then the
// totals and the pawns. Each step that can fail returns before anything is printed, and the JSON
// goes out in one piece at the end, so an error leaves standard output empty.
int streamReport(const std::string& path, const replaydecode::Options& opts, bool compact) {
  if (opts.OodleDLL.empty()) return failWith("stream needs --oodle PATH");
  auto data = core::readFile(path);
  if (!data) return failWith(data.error().text());
  auto w = replay::Walk(*data, false);
  if (!w) return failWith(readError(w.error()));
  auto buf = replay::asBytes(*data);
  auto header = replaydecode::netstreamHeader(*w, buf);
  if (!header) return failWith("no network stream header: " + header.error().text());
  auto dec = replaydecode::loadDecompressor(opts);
  if (!dec) return failWith(dec.error().text());

  netstream::StreamDecoder stream(*header, {.KeepExternal = true, .ActorPass = true});
  core::Json chunks = core::Json::array();
  // Taken before the first chunk, so that the first share is measured like the later ones.
  StreamFigures before = StreamFigures::of(stream);
  replaydecode::eachReplayData(*w, buf, w->Header.EncryptionKey, *dec,
                               [&](std::span<const uint8_t> raw) {
                                 // The same stream takes chunk after chunk, so its counters run
                                 // on. The share has to be worked out before "before" moves up to
                                 // now; the other way round each difference would be 0.
                                 stream.AddChunk(raw);
                                 StreamFigures now = StreamFigures::of(stream);
                                 core::Json c = now.since(before, stream);
                                 c["bytes"] = raw.size();
                                 chunks.push_back(std::move(c));
                                 before = now;
                               });
  core::Json out;
  const netstream::Header& h = stream.header();
  out["network_version"] = h.NetworkVersion;
  out["engine_network_version"] = h.EngineNetworkVersion;
  out["flags"] = h.Flags;
  out["chunks"] = std::move(chunks);
  // Measured against zeros, so this covers everything the stream has counted and lists every stop
  // text, not only those of the last chunk.
  core::Json total = StreamFigures::of(stream).since(StreamFigures{}, stream);
  total["chunks"] = stream.chunks();
  // The pawns, most movement first: the recording player's own pawn usually leads by far.
  std::vector<netstream::PawnTrack> pawns = stream.Pawns();
  // The stable sort leaves pawns with equally many samples in the order the stream gave them.
  std::stable_sort(pawns.begin(), pawns.end(), [](const auto& a, const auto& b) {
    return a.Samples.size() > b.Samples.size();
  });
  size_t samples = 0;
  core::Json pawnList = core::Json::array();
  for (const auto& p : pawns) {
    samples += p.Samples.size();
    core::Json j{{"guid", p.ActorGUID}, {"samples", p.Samples.size()}};
    // Account, name and bot are written only when known. A missing "bot" therefore means
    // undecided, while false means the pawn is known not to be one.
    if (!p.AccountID.empty()) j["account_id"] = p.AccountID;
    if (!p.Name.empty()) j["name"] = p.Name;
    if (p.IsBot) j["bot"] = *p.IsBot;
    // front() needs a track with at least one sample. The loop looks for the smallest and largest
    // time instead of taking the two ends, so the samples need not be in time order.
    float first = p.Samples.front().TimeSeconds, last = first;
    for (const auto& smp : p.Samples) {
      first = std::min(first, smp.TimeSeconds);
      last = std::max(last, smp.TimeSeconds);
    }
    // Rounded to hundredths of a second: 12.3456 becomes 1234.56, then 1235, then 12.35.
    j["first_s"] = std::round(first * 100) / 100;
    j["last_s"] = std::round(last * 100) / 100;
    pawnList.push_back(std::move(j));
  }
  total["pawns_with_tracks"] = pawns.size();
  total["pawn_samples"] = samples;
  total["player_states"] = stream.PlayerStates().size();
  total["owner_track_samples"] = stream.OwnerTrack().Samples.size();
  core::Json channels = core::Json::object();
  // Without a decoder "channel_names" is still written, as an empty object.
  if (const netstream::Decoder* d = stream.decoder()) {
    for (const auto& [name, n] : d->ChannelNames) channels[name] = n;
  }
  total["channel_names"] = std::move(channels);
  core::Json external = core::Json::object();
  const auto& fr = stream.frameStats();
  for (const auto& [guid, n] : fr.ExternalByGUID) {
    // Records and bytes are kept in two maps; a guid missing from the second is shown with 0
    // bytes. JSON keys are strings, hence to_string for the guid.
    auto bytes = fr.ExternalBytes.find(guid);
    external[std::to_string(guid)] = {
        {"records", n}, {"bytes", bytes == fr.ExternalBytes.end() ? 0 : bytes->second}};
  }
  total["external_by_guid"] = std::move(external);
  out["pawns"] = std::move(pawnList);
  out["total"] = std::move(total);
  print(out, compact);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  core::binaryStandardStreams();
  const std::vector<std::string> programArgs = core::programArguments(argc, argv);
  // These are views into programArgs, which therefore has to live as long as args does.
  std::vector<std::string_view> args(programArgs.begin(), programArgs.end());
  // Looks at every argument before anything else is checked, so "decode FILE --help" prints the
  // usage and exits with 0. If both help and version are asked for, the first one given wins.
  for (auto a : args) {
    if (a == "--help" || a == "-h" || a == "help") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf(
          "qorv-replay %s (%s)\n", version::current().c_str(),
          version::shortRevision().empty() ? "unknown revision" : version::shortRevision().c_str());
      return 0;
    }
  }
  // Without this check the option would be taken for the command.
  if (!args.empty() && args[0].starts_with("--")) {
    // "qorv-replay --result decode FILE": name the command the options belong after.
    auto named = std::find_if(args.begin(), args.end(), [](std::string_view a) {
      return std::find(kCommands.begin(), kCommands.end(), a) != kCommands.end();
    });
    // For "--result decode FILE" the hint reads "decode FILE --result"; with no known command
    // among the arguments it is "COMMAND FILE --result". Only the first option is repeated.
    std::string hint = named == args.end() ? std::string("COMMAND FILE ") + std::string(args[0])
                                           : fmt::format("{} FILE {}", *named, args[0]);
    std::fprintf(stderr, "qorv-replay: the command comes first: qorv-replay %s …\n\n%s",
                 hint.c_str(), kUsage.data());
    return 1;
  }
  // A command alone, such as "decode", gets the usage text. "decode --names" has two arguments,
  // passes here and fails later for want of a FILE.
  if (args.size() < 2) {
    std::fputs(kUsage.data(), stderr);
    return 1;
  }
  std::string_view cmd = args[0];
  std::string path;
  replaydecode::Options opts;
  bool wholeResult = false;
  bool compact = false;
  // Guards the options that only decode takes. For other commands they fall through to the unknown
  // option error instead of being ignored.
  const bool decoding = cmd == "decode";
  for (size_t i = 1; i < args.size(); ++i) {
    auto a = args[i];
    // Takes the argument after the option and moves i onto it, so that the loop does not read it
    // again as FILE. At the end of the line it returns an empty string, which the callers turn
    // into their "needs" errors.
    auto value = [&]() -> std::string {
      return i + 1 < args.size() ? std::string(args[++i]) : std::string();
    };
    // Whatever does not start with two dashes counts as FILE, and there can be only one.
    if (!a.starts_with("--")) {
      if (!path.empty()) return failWith(fmt::format("unexpected argument {}", core::quote(a)));
      path = std::string(a);
    } else if (decoding && a == "--account") {
      opts.AccountID = value();
      if (opts.AccountID.empty()) return failWith("--account needs an id");
    } else if ((decoding || cmd == "stream") && a == "--oodle") {
      opts.OodleDLL = value();
      if (opts.OodleDLL.empty()) return failWith("--oodle needs a path");
    } else if (decoding && a == "--names") {
      opts.ResolveNames = true;
    } else if (decoding && a == "--result") {
      wholeResult = true;
    } else if (a == "--compact") {
      compact = true;
    } else {
      // The command itself has not been checked yet, so an unknown command with an unknown option
      // is reported for the option.
      return failWith(fmt::format("unknown option {} for {}", core::quote(a), cmd));
    }
  }
  if (path.empty()) return failWith(fmt::format("{} needs a replay FILE", cmd));

  if (cmd == "decode") {
    // A decompressor asked for by name that cannot be used is a mistake on the command line,
    // not a decode without the route.
    if (!opts.OodleDLL.empty())
      if (auto dec = replaydecode::loadDecompressor(opts); !dec)
        return failWith("--oodle: " + dec.error().text());
    // The decompressor loaded above was only a test and is already gone; DecodeFile gets the path
    // to it through opts.
    auto r = replaydecode::DecodeFile(path, opts);
    if (!r) return failWith(readError(r.error()));
    // --result is looked at before --compact, so both together print the whole result on one line.
    if (wholeResult) {
      print(replaydecode::toJson(*r), compact);
    } else if (compact) {
      std::printf("%s\n", r->Doc.toJson().c_str());  // the document exactly as it is sent
    } else {
      // The text is parsed again only to indent it. The compact form above skips this, since a
      // round trip through the parser could change its bytes.
      auto doc = core::parseJson(r->Doc.toJson());
      if (!doc) return failWith(doc.error().text());
      print(*doc, false);
    }
    return 0;
  }
  // Runs before the file is read below, because streamReport reads it itself.
  if (cmd == "stream") return streamReport(path, opts, compact);
  if (cmd != "header" && cmd != "walk" && cmd != "events")
    return failWith(fmt::format("unknown command {}", core::quote(cmd)));

  // Only header, walk and events get here. An unknown command was turned away first, so its error
  // is not hidden by one about the file.
  auto data = core::readFile(path);
  if (!data) return failWith(data.error().text());
  if (cmd == "header") {
    auto h = replay::ParseHeader(*data);
    if (!h) return failWith(readError(h.error()));
    print(headerJson(*h), compact);
    return 0;
  }
  auto w = replay::Walk(*data, true);
  if (!w) return failWith(readError(w.error()));
  if (cmd == "walk") {
    core::Json j = replay::toJson(*w);
    // Replaces the header inside the walk result, whose name still has its padding.
    j["header"] = headerJson(w->Header);
    print(j, compact);
  } else {
    print(eventsOf(*w), compact);
  }
  return 0;
}
