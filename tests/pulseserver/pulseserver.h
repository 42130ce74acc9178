// Test support: a private sound server in a temporary folder, with a null sink that plays the
// role of the room and a remapped source on its monitor that looks like a real microphone
// (it is not flagged as a monitor). Speech made with espeak-ng and sox is played into the
// sink and comes out of the microphone byte for byte.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "support/child.h"

namespace testsupport {

class PulseServer {
 public:
  // The sink fed with speech, and the microphone made on its monitor at start.
  static constexpr const char* kSink = "micfeed";
  static constexpr const char* kMicrophone = "testmic";
  static constexpr const char* kMicrophoneDescription = "Test Microphone";

  // Creates the folder, starts the server and waits until it answers. The microphone is
  // loaded and is the default source.
  static core::Result<std::unique_ptr<PulseServer>> start();
  ~PulseServer();  // stops the server (by PID) and removes the folder
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // "unix:<folder>/xdg/pulse/native": what clients pass as the server (or PULSE_SERVER).
  const std::string& address() const { return address_; }
  // The temporary folder; tests may keep their own files in it.
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // PULSE_SERVER, HOME and XDG_RUNTIME_DIR ("NAME=value") for a child process that should use
  // this server (testsupport::ChildOptions::extraEnv).
  std::vector<std::string> env() const;

  // pactl against this server; its standard output.
  core::Result<std::string> pactl(const std::vector<std::string>& args) const;
  // Loads a module and returns its index.
  core::Result<uint32_t> loadModule(const std::string& name,
                                    const std::vector<std::string>& args) const;
  core::Status unloadModule(uint32_t index) const;
  // Another microphone on a sink's monitor: a remapped source with that name and description.
  core::Result<uint32_t> addMicrophone(const std::string& name, const std::string& description,
                                       const std::string& sink = kSink) const;
  // Another null sink at the capture format (for a microphone that hears something else).
  core::Result<uint32_t> addSink(const std::string& name) const;
  // The module that made kMicrophone at start (unload it to "unplug" the microphone).
  uint32_t microphoneModule() const { return micModule_; }
  core::Status setDefaultSource(const std::string& name) const;
  // Starts playing raw 16 kHz mono S16LE audio into the sink; wait() on the result for the
  // end of the playback (0 when all was played).
  core::Result<testsupport::Child> play(const std::string& rawPath,
                                        const std::string& sink = kSink) const;

  // Ends the server now (SIGKILL by PID): clients see the connection terminated.
  void kill();

 private:
  PulseServer() = default;
  std::string dir_;
  std::string address_;
  std::optional<testsupport::Child> process_;
  uint32_t micModule_ = 0;
};

// The program's path from PATH (the name itself when it is not found there).
std::string programPath(const std::string& name);

// Speech for tests: espeak-ng says `text` into <dir>/<name>.wav, sox converts it to 16 kHz
// mono signed 16-bit little-endian raw audio in <dir>/<name>.raw. Returns the raw path.
core::Result<std::string> speak(const std::string& text, const std::string& dir,
                                const std::string& name);

}  // namespace testsupport
