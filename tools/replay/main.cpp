// qorv-replay: shows what is inside a replay file, using the companion's own decoders.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "replay/diag.h"
#include "replay/events.h"
#include "replay/walk.h"
#include "replaydecode/decode.h"
#include "replaydecode/diag.h"

namespace {

constexpr std::string_view usage = R"(usage: qorv-replay COMMAND FILE [options]

Looks into a game replay file and prints JSON on standard output.

commands:
  header FILE    the replay header (versions, length, title, recording state, timestamp)
  walk FILE      the header and every chunk, with the framing of event chunks
  events FILE    the decoded eliminations, match statistics and placing
  decode FILE    the match document the companion would send
      --account ID   the player's account id (owner when it cannot be measured)
      --oodle PATH   decompressor library for route decoding
      --names        tie display names to accounts through the actor pass
      --result       print the whole decode result instead of the document only

Errors go to standard error with exit status 1. The replay's encryption key is never printed.
)";

int failWith(std::string_view msg) {
  std::fprintf(stderr, "qorv-replay: %.*s\n", static_cast<int>(msg.size()), msg.data());
  return 1;
}

// Texts from the file may hold bytes that are not UTF-8; they are shown as U+FFFD.
void print(const core::Json& j) {
  std::printf("%s\n", j.dump(2, ' ', false, core::Json::error_handler_t::replace).c_str());
}

core::Json eventsOf(const replay::WalkResult& w) {
  core::Json elims = core::Json::array();
  core::Json stats = nullptr, team = nullptr;
  core::Json failures = core::Json::array();
  const auto& key = w.Header.EncryptionKey;
  for (const auto& c : w.Chunks) {
    if (c.Type != replay::ChunkEvent || !c.Event) continue;
    const auto& ev = *c.Event;
    auto noteFailure = [&](const core::Error& e) {
      failures.push_back({{"chunk", c.Index},
                          {"group", ev.Group},
                          {"metadata", ev.Metadata},
                          {"error", e.text()}});
    };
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (auto a : args) {
    if (a == "--help" || a == "-h" || a == "help") {
      std::fputs(usage.data(), stdout);
      return 0;
    }
  }
  if (args.size() < 2) {
    std::fputs(usage.data(), stderr);
    return 1;
  }
  std::string_view cmd = args[0];
  std::string path(args[1]);
  replaydecode::Options opts;
  bool wholeResult = false;
  for (size_t i = 2; i < args.size(); ++i) {
    auto a = args[i];
    auto value = [&]() -> std::string {
      return i + 1 < args.size() ? std::string(args[++i]) : std::string();
    };
    if (cmd == "decode" && a == "--account") {
      opts.AccountID = value();
      if (opts.AccountID.empty()) return failWith("--account needs an id");
    } else if (cmd == "decode" && a == "--oodle") {
      opts.OodleDLL = value();
      if (opts.OodleDLL.empty()) return failWith("--oodle needs a path");
    } else if (cmd == "decode" && a == "--names") {
      opts.ResolveNames = true;
    } else if (cmd == "decode" && a == "--result") {
      wholeResult = true;
    } else {
      return failWith(fmt::format("unknown option {} for {}", core::quote(a), cmd));
    }
  }

  if (cmd == "decode") {
    auto r = replaydecode::DecodeFile(path, opts);
    if (!r) return failWith(r.error().text());
    if (wholeResult)
      print(replaydecode::toJson(*r));
    else
      std::printf("%s\n", r->Doc.toJson().c_str());
    return 0;
  }
  if (cmd != "header" && cmd != "walk" && cmd != "events")
    return failWith(fmt::format("unknown command {}", core::quote(cmd)));

  auto data = core::readFile(path);
  if (!data) return failWith(data.error().text());
  if (cmd == "header") {
    auto h = replay::ParseHeader(*data);
    if (!h) return failWith(h.error().text());
    print(replay::toJson(*h));
    return 0;
  }
  auto w = replay::Walk(*data, true);
  if (!w) return failWith(w.error().text());
  print(cmd == "walk" ? replay::toJson(*w) : eventsOf(*w));
  return 0;
}
