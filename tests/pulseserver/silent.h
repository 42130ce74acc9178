// Test support: a sound server that accepts connections on a loopback port and never says a
// word, for the callers that must not hang on it.
#pragma once

#include <memory>
#include <string>

namespace testsupport {

class SilentPulseServer {
 public:
  SilentPulseServer();
  ~SilentPulseServer();  // closes the listener and every connection
  SilentPulseServer(const SilentPulseServer&) = delete;
  SilentPulseServer& operator=(const SilentPulseServer&) = delete;

  // The server's address for the client library ("tcp:127.0.0.1:PORT").
  std::string address() const;
  // Waits until a client has connected (a minute at most, a safety net only).
  bool waitAccepted();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
