// qorv-sttserver: a stand-in for the realtime speech-to-text service on a loopback address,
// over TLS or plain WebSocket. It checks the upgrade (path, query, API key), greets with
// session_started, turns the audio it receives into transcripts (a real recogniser, or a
// script), and does what its steps and failure switches say.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "standin/loopback_server.h"
#include "sttserver/recognizer.h"
#include "sttserver/script.h"

namespace sttserver {

inline constexpr const char* kRealtimePath = "/v1/speech-to-text/realtime";

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0 picks a free port
  // TLS when both are set.
  std::string certFile;
  std::string keyFile;
  // The key clients must send in xi-api-key; empty accepts any non-empty key.
  std::string apiKey;
  // Scripted mode; without a script the recogniser transcribes.
  std::optional<Script> script;
  RecognizerOptions recognizer;
  // Failure switches: steps added to every session (or to the first failSessions sessions).
  std::vector<Step> extraSteps;
  int failSessions = -1;
  // Refuse the upgrade with this status and body (every upgrade request, or the first
  // failSessions ones).
  int refuseStatus = 0;
  std::string refuseBody;
  // Wait this long before answering a commit (also limited by failSessions).
  std::chrono::milliseconds commitDelay{0};
  // Keep each session's audio as <audioDir>/session-N.raw.
  std::string audioDir;
  // One compact JSON object per event (session opened, message received or sent, closed);
  // called on the connections' threads, possibly at the same time.
  std::function<void(const std::string&)> onEvent;
};

// The speech-to-text protocol on a loopback server; stop() ends every session abruptly.
class Server : public standin::LoopbackServer {
 public:
  static core::Result<std::unique_ptr<Server>> start(Options opts);
  ~Server() override;

  // "ws://HOST:PORT" or "wss://HOST:PORT"
  std::string baseUrl() const;
  // Every session so far, as GET /_dev/sessions answers.
  core::Json sessions() const;

 private:
  Server();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sttserver
