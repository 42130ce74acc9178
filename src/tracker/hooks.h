// What the tracker reports to its owner: the hook callbacks and their records.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/error.h"
#include "core/timefmt.h"
#include "fortnite/matchdoc.h"
#include "replaydecode/decode.h"

namespace tracker {

// One successful decode.
struct MatchDecoded {
  std::string ReplayID;
  fortnite::MatchDoc Doc;
  replaydecode::DecodeResult Result;
  std::chrono::nanoseconds Took{0};  // start of processing to end of decoding
  std::string File;                  // the replay's file name in the folder
  // Empty for a new decode (delivery follows); for a replay delivered or set aside by an
  // earlier start, its remembered state ("pushed", "spooled", "rejected"): nothing is sent.
  std::string Delivery;
};

// One finished poll of the replay folder.
struct Heartbeat {
  core::TimePoint At = core::kZeroTime;
  std::string Dir;
};

// Callbacks, each optional, all called on the engine's task (a flush asked for by the user calls
// the delivery hooks on the caller's task).
struct Hooks {
  std::function<void(const MatchDecoded&)> Decoded;
  std::function<void(const std::string& replayID)> Pushed;
  std::function<void(const std::string& replayID, const core::Error& err)> Spooled;
  std::function<void(const std::string& fileName, int status, const std::string& body)> Rejected;
  std::function<void(int sent, int failed)> Flushed;
  // The server refused the tracker credential itself (401 or 403) on a delivery.
  std::function<void(int status, const std::string& body)> Refused;
  // A replay that could not be decoded at all (file name in the folder).
  std::function<void(const std::string& file, const core::Error& err)> DecodeFailed;
  std::function<void(const tracker::Heartbeat&)> Heartbeat;
  // Stages: "read dir" (the folder), "header" (not a replay this build reads), "decode" (the
  // replay did not decode, one cut short included: nothing was delivered), "process" (delivery
  // or the JSON copy failed).
  std::function<void(const std::string& stage, const std::string& file, const core::Error& err)>
      Error;
};

}  // namespace tracker
