/*
 * Runs a private PulseAudio server for tests and steers it through command-line tools. start()
 * builds a temporary folder with the configuration, launches the server as a child, polls it until
 * it answers, and then loads the microphone and makes it the default source. The module and source
 * calls all go through pactl(), which runs the tool with the environment from env(), so server and
 * clients agree on folder and socket. speak() stands apart from the server and only prepares audio
 * files that play() can feed into a sink.
 */
#include "pulseserver/pulseserver.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/files.h"

namespace testsupport {
namespace {

// The null sink at the capture format so that nothing is resampled, and no rewinds: with
// rewinds the first few hundred milliseconds of what is played never reach the monitor.
constexpr const char* kConfig = R"(load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=micfeed format=s16le rate=16000 channels=1 norewinds=1
)";

// stoul stops at the first character that is not a digit, so the output "23" with a newline gives
// 23. Output without a leading number throws, and the error then quotes what was printed.
core::Result<uint32_t> parseIndex(const std::string& out) {
  try {
    size_t used = 0;
    unsigned long v = std::stoul(out, &used);
    return static_cast<uint32_t>(v);
  } catch (const std::exception&) {
    return core::failf("load-module answered {}", core::quote(out));
  }
}

// Runs a program to its end; its standard output, or an error with its standard error.
core::Result<std::string> runProgram(std::vector<std::string> argv,
                                     const std::vector<std::string>& env) {
  // Looked up in the test's own PATH, not in the child's environment. The full path also appears
  // in the error message below.
  argv[0] = programPath(argv[0]);
  auto r = testsupport::run(argv, {.extraEnv = env, .stdinNull = true});
  if (!r) return core::fail(r.error());
  if (r->status != 0) {
    std::string err = r->err;
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    return core::failf("{}: exit status {}: {}", argv[0], r->status, err);
  }
  return r->out;
}

}  // namespace

// Tries the entries of PATH in order, and an empty entry between colons means the current
// directory. With "/a::/b" and the name "sox" it tries /a/sox, ./sox and /b/sox.
std::string programPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    // Without a further colon, substr takes the whole rest, which is the last entry; the loop then
    // ends at the break.
    std::string dir(rest.substr(0, colon));
    std::string full = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return name;
}

// An early return destroys s, and its destructor ends a server that was already spawned and
// removes the folder. That is why dir_ and process_ are filled in as soon as they exist.
core::Result<std::unique_ptr<PulseServer>> PulseServer::start() {
  std::unique_ptr<PulseServer> s(new PulseServer());
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the X characters in place, so pattern holds the real folder name afterwards.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qorv-pulse-XXXXXX";
  if (!::mkdtemp(pattern.data())) return core::fail(core::pathError("mkdtemp", pattern, errno));
  s->dir_ = pattern;
  // The server insists on a private runtime folder.
  for (const char* sub : {"/xdg", "/home", "/home/.config", "/home/.config/pulse"})
    if (auto st = core::makeDirs(s->dir_ + sub, 0700); !st) return core::fail(st.error());
  ::chmod((s->dir_ + "/xdg").c_str(), 0700);
  // Clients of this server never start one of their own.
  if (auto st = core::writeFileAtomic(s->dir_ + "/home/.config/pulse/client.conf",
                                      "autospawn = no\n", 0600);
      !st)
    return core::fail(st.error());
  if (auto st = core::writeFileAtomic(s->dir_ + "/test.pa", kConfig, 0600); !st)
    return core::fail(st.error());
  // Set before the spawn because env() builds PULSE_SERVER from it. The path lies under the folder
  // given as XDG_RUNTIME_DIR, where the server puts its socket.
  s->address_ = "unix:" + s->dir_ + "/xdg/pulse/native";

  // Without daemonizing, the child's PID is that of the server itself, which kill() relies on. The
  // idle time of -1 keeps the server alive while no client is connected, and -n skips the system's
  // default script so that only test.pa is loaded.
  auto proc = testsupport::Child::spawn(
      {programPath("pulseaudio"), "--daemonize=no", "--system=no", "--exit-idle-time=-1", "-n",
       "-F", s->dir_ + "/test.pa", "--log-target=file:" + s->dir_ + "/server.log"},
      {.extraEnv = s->env(), .stdinNull = true});
  if (!proc) return core::fail(proc.error());
  s->process_.emplace(std::move(*proc));

  // Ready once it answers; a server that ends first failed to start.
  bool answered = false;
  // Each round runs "pactl info" once and asks whether the server has ended only if that failed.
  // The wait thus stops early on success as well as on a failed start.
  testsupport::waitUntil(
      [&] { return (answered = s->pactl({"info"}).has_value()) || s->process_->exited(); },
      std::chrono::minutes(1));
  if (!answered && s->process_->exited()) {
    auto log = core::readFile(s->dir_ + "/server.log", 1 << 16);
    return core::failf("sound server did not start: {}", log ? *log : log.error().text());
  }
  if (!answered) return core::fail("sound server did not answer within a minute");
  // Both calls need a server that answers, and the source has to exist before it can become the
  // default.
  auto mic = s->addMicrophone(kMicrophone, kMicrophoneDescription);
  if (!mic) return core::fail(mic.error());
  s->micModule_ = *mic;
  if (auto st = s->setDefaultSource(kMicrophone); !st) return core::fail(st.error());
  return s;
}

// The server is killed first, so that it is not still using the folder while it is removed. The
// error code overload keeps a failed removal from throwing out of the destructor. dir_ is empty if
// mkdtemp failed, and then there is nothing to remove.
PulseServer::~PulseServer() {
  kill();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::vector<std::string> PulseServer::env() const {
  return {"PULSE_SERVER=" + address_, "HOME=" + dir_ + "/home", "XDG_RUNTIME_DIR=" + dir_ + "/xdg"};
}

core::Result<std::string> PulseServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"pactl", "--server=" + address_};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, env());
}

core::Result<uint32_t> PulseServer::loadModule(const std::string& name,
                                               const std::vector<std::string>& args) const {
  std::vector<std::string> a{"load-module", name};
  a.insert(a.end(), args.begin(), args.end());
  auto out = pactl(a);
  if (!out) return core::fail(out.error());
  return parseIndex(*out);
}

// Takes an index returned by loadModule(), addSink() or addMicrophone().
core::Status PulseServer::unloadModule(uint32_t index) const {
  auto out = pactl({"unload-module", std::to_string(index)});
  if (!out) return core::fail(out.error());
  return {};
}

// The new sink's monitor is what a microphone is built on: after addSink("other"), passing "other"
// as the sink to addMicrophone() makes other.monitor the master.
core::Result<uint32_t> PulseServer::addSink(const std::string& name) const {
  return loadModule("module-null-sink", {"sink_name=" + name, "format=s16le", "rate=16000",
                                         "channels=1", "norewinds=1"});
}

// For the description "Test Microphone" the last argument reads
// source_properties='device.description="Test Microphone"'.
core::Result<uint32_t> PulseServer::addMicrophone(const std::string& name,
                                                  const std::string& description,
                                                  const std::string& sink) const {
  // The property list is parsed by the server; quotes keep blanks in the description.
  return loadModule("module-remap-source",
                    {fmt::format("master={}.monitor", sink), "source_name=" + name,
                     fmt::format("source_properties='device.description=\"{}\"'", description)});
}

core::Status PulseServer::setDefaultSource(const std::string& name) const {
  auto out = pactl({"set-default-source", name});
  if (!out) return core::fail(out.error());
  return {};
}

// Returns as soon as pacat is spawned, not when the sound has ended. The format arguments match
// the null sink's, so the samples need no conversion.
core::Result<testsupport::Child> PulseServer::play(const std::string& rawPath,
                                                   const std::string& sink) const {
  return testsupport::Child::spawn(
      {programPath("pacat"), "--server=" + address_, "--playback", "--device=" + sink, "--raw",
       "--format=s16le", "--rate=16000", "--channels=1", rawPath},
      {.extraEnv = env(), .stdinNull = true});
}

// Does nothing if no server was spawned, as when start() fails early and the destructor calls
// this.
void PulseServer::kill() {
  if (process_) process_->kill(SIGKILL);
}

// The folder must exist already. Files are named after name alone, so a second call with the same
// dir and name uses the same paths again.
core::Result<std::string> speak(const std::string& text, const std::string& dir,
                                const std::string& name) {
  std::string wav = dir + "/" + name + ".wav";
  std::string raw = dir + "/" + name + ".raw";
  // espeak-ng keeps state under HOME; keep it inside the folder.
  std::vector<std::string> env{"HOME=" + dir};
  if (auto out = runProgram({"espeak-ng", "-w", wav, text}, env); !out)
    return core::fail(out.error());
  if (auto out = runProgram({"sox", wav, "-r", "16000", "-c", "1", "-b", "16", "-e",
                             "signed-integer", "-t", "raw", raw},
                            env);
      !out)
    return core::fail(out.error());
  return raw;
}

}  // namespace testsupport
