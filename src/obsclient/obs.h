// A client for OBS Studio's obs-websocket (protocol version 5) that knows the few requests the
// camera blur needs: versions and the blur plug-in, the inputs, screenshots of a source, and the
// Composite Blur filters on it. Every operation sends its requests on one connection, one after
// another, and waits for each answer; nothing is cached.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/png.h"

namespace obsclient {

// Port used when the configured port is 0.
inline constexpr int64_t DefaultPort = 4455;
// The filter kind of the Composite Blur plug-in.
inline constexpr std::string_view kBlurFilterKind = "obs_composite_blur";

// How to reach OBS. Host "" means "localhost", port 0 means DefaultPort; an empty password offers
// none.
struct ConnectOptions {
  std::string Host;
  int64_t Port = 0;
  std::string Password;
  // TCP connection and the WebSocket opening handshake.
  std::chrono::milliseconds HandshakeTimeout{4000};
  // Each request's wait for its answer (and the wait for OBS's greeting and identification).
  std::chrono::milliseconds RequestTimeout{15000};
  // The largest message accepted from OBS (screenshots of large sources are big).
  size_t MaxMessageBytes = 256u << 20;
};

// Versions and whether the blur filter can be created.
struct Info {
  std::string OBSVersion;        // obs_version
  std::string WebSocketVersion;  // websocket_version
  bool BlurPlugin = false;       // blur_plugin
  core::Json toJson() const;
  bool operator==(const Info&) const = default;
};

// One OBS input as offered for a camera setup.
struct Input {
  std::string Name;     // name
  std::string Kind;     // kind, unversioned
  bool Camera = false;  // camera: isCameraKind(Kind)
  core::Json toJson() const;
  bool operator==(const Input&) const = default;
};

// What is known of one named filter on a source.
struct FilterState {
  bool Exists = false;   // exists
  bool Enabled = false;  // enabled; false when it does not exist
  core::Json toJson() const;
  bool operator==(const FilterState&) const = default;
};

// True when an unversioned input kind looks like a camera: it contains "capture" but none of
// "screen", "window", "monitor", "display", "game", "audio" nor the Linux sound systems' "pulse",
// "alsa", "jack"; v4l2_input (the Linux camera input) is a camera as well. Only a guess that
// sorts the input list.
bool isCameraKind(const std::string& kind);

class Client;

// Filters switched off that must be switched on again before the client is closed.
class Suspension {
 public:
  Suspension(Client* c, std::string source) : c_(c), source_(std::move(source)) {}
  // Switches one more filter off and records it (on success only).
  core::Status Suspend(const std::string& name);
  // Switches every recorded filter on again, in order; errors are ignored. The list stays.
  void Restore();
  const std::string& source() const { return source_; }
  const std::vector<std::string>& names() const { return names_; }

 private:
  friend class Client;
  Client* c_;
  std::string source_;
  std::vector<std::string> names_;
};

// One open connection to OBS. Used by one task at a time; closed by Close or the destructor.
class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Ends the connection (a close frame, then the socket). Later requests fail with
  // "request X: client already disconnected".
  core::Status Close();

  // GetVersion, then whether the blur filter kind is offered.
  core::Result<Info> Check();
  // Every input, cameras first, each group by lower-cased name.
  core::Result<std::vector<Input>> Inputs();
  // Whether the source is active (videoActive) and showing (videoShowing).
  struct Activity {
    bool active = false;
    bool showing = false;
  };
  core::Result<Activity> Active(const std::string& source);
  // The source at its own resolution, PNG-decoded (see decodeScreenshot). "screenshot of
  // \"<source>\": <cause>".
  core::Result<core::PngImage> Screenshot(const std::string& source);
  // One entry per asked name. "filters of \"<source>\": <cause>".
  core::Result<std::map<std::string, FilterState>> FilterStates(
      const std::string& source, const std::vector<std::string>& names);
  // Creates the blur filter (true) or replaces only its mask settings (false).
  // "create filter \"<name>\": <cause>" / "update filter \"<name>\": <cause>".
  core::Result<bool> EnsureBlurFilter(const std::string& source, const std::string& name,
                                      const std::string& maskFile);
  // "filter \"<name>\": <cause>".
  core::Status SetFilterEnabled(const std::string& source, const std::string& name, bool on);
  // Removes the filter when it is there; a missing filter is no error. "remove filter \"<name>\":
  // <cause>".
  core::Status RemoveFilter(const std::string& source, const std::string& name);
  // Switches every enabled filter of the source off; on a failure the ones already switched off
  // are switched on again and the failure is returned.
  core::Result<Suspension> SuspendFilters(const std::string& source);
  // One raw request: the answer's responseData (an empty object when there is none), or
  // "request <type>: <status name> (<code>)[: <comment>]", "request <type>: timeout waiting for
  // response from server" or "request <type>: client already disconnected".
  core::Result<core::Json> Request(const std::string& type, const core::Json& data = nullptr);

  struct Impl;

 private:
  friend core::Result<std::unique_ptr<Client>> Connect(const ConnectOptions& options);
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Opens the connection and identifies (with the password challenge when OBS asks, event
// subscriptions 0). Failures: "obs at <host>:<port>: <cause>", with the defaulted host and port.
core::Result<std::unique_ptr<Client>> Connect(const ConnectOptions& options);
core::Result<std::unique_ptr<Client>> Connect(const std::string& host, int64_t port,
                                              const std::string& password);

}  // namespace obsclient
