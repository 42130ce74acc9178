// A loopback obs-websocket server for what real OBS cannot be made to do: answer garbage, close
// or drop the connection in the middle of a request, stay silent, send a screenshot that is not a
// PNG. It greets and identifies like OBS (with the password challenge when it has a password) and
// then answers each request with the steps its script returns.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

namespace testsupport {

// One thing the stand-in does in answer to a request.
struct ObsStep {
  enum class Kind { answer, text, binary, close, drop };
  Kind kind = Kind::answer;
  bool ok = true;
  int code = 100;
  std::string comment;
  core::Json data;  // responseData (answer)
  std::string raw;  // text / binary frame; close reason
  int closeCode = 1000;

  static ObsStep success(core::Json data = nullptr);
  static ObsStep failure(int code, std::string comment = {});
  static ObsStep text(std::string raw);
  static ObsStep binary(std::string raw);
  static ObsStep close(int code, std::string reason);
  static ObsStep drop();  // ends the TCP connection without a close frame
};

class ObsStandIn {
 public:
  struct Options {
    std::string password;         // empty: no authentication asked
    bool upgrade = true;          // false: accept TCP and never answer the opening handshake
    bool hello = true;            // false: upgrade and never send the greeting
    std::string helloRaw;         // a greeting to send instead of the proper one
    bool dropAfterHello = false;  // end the TCP connection when the identification arrives
    // The reason of the close that answers a wrong password.
    std::string authFailedReason = "Authentication failed.";
  };
  // Steps for one request; `d` is the request's data object (requestType, requestId,
  // requestData). No steps: the request is never answered.
  using Script = std::function<std::vector<ObsStep>(const core::Json& d)>;

  static std::unique_ptr<ObsStandIn> start(Options options, Script script);
  ~ObsStandIn();

  int port() const { return port_; }
  // What the clients sent, in order: every Identify's data and every request's data.
  std::vector<core::Json> identifies() const;
  std::vector<core::Json> requests() const;
  // The User-Agent header of the last opening handshake.
  std::string userAgent() const;
  // Every text the stand-in received, raw (to check that a secret never travels in the clear).
  std::string transcript() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace testsupport
