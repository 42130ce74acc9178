#include "obs/instance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/files.h"

extern char** environ;

namespace obstest {

namespace fs = std::filesystem;

namespace {

std::string toolsDir() {
  return QORV_OBS_TOOLS_DIR;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string tail(const std::string& text, size_t n) {
  return text.size() <= n ? text : "…" + text.substr(text.size() - n);
}

}  // namespace

core::Result<std::string> makeTempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) return core::fail(core::pathError("mkdtemp", tmpl, errno));
  return tmpl;
}

int freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

core::Result<int> runProgram(const std::vector<std::string>& argv,
                             const std::map<std::string, std::string>& extraEnv,
                             const std::string& outFile) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos && extraEnv.contains(entry.substr(0, eq))) continue;
    env.push_back(std::move(entry));
  }
  for (const auto& [k, v] : extraEnv) env.push_back(k + "=" + v);
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) return core::fail(core::Error("fork: " + core::errnoText(errno)));
  if (pid == 0) {
    int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // Nothing of the test process (sockets, pipes) may live on in the long-running children.
    close_range(3, ~0u, 0);
    execve(av[0], av.data(), ev.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return core::fail(core::Error("waitpid: " + core::errnoText(errno)));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

core::Result<std::string> blurPluginDir() {
  std::string dir = QORV_OBS_PLUGINS_DIR;
  if (!fs::exists(dir + "/obs-composite-blur/bin/64bit/obs-composite-blur.so"))
    return core::failf("the blur plug-in is not built in {} (build the obs_blur_plugin target)",
                       dir);
  return dir;
}

// One shell per instance starts OBS, reports the start script's exit status on fd 3 and then
// waits for the end of its standard input, a pipe that only this process holds; at that end it
// stops OBS and removes the folder. So OBS is stopped when stop() closes the pipe, and also when
// the test process dies in any way, even in the middle of the start.
static const char* const kKeeper =
    "/bin/sh \"$1/start-obs.sh\" \"$2/instance\" \"$3\" \"$4\" >\"$2/start.out\" 2>&1 </dev/null "
    "3>&-; "
    // A subshell reports, so that a write to a reader that is gone ends only the subshell.
    "rc=$?; (echo $rc >&3) 2>/dev/null; exec 3>&-; "
    "read _ignored; "
    "/bin/sh \"$1/stop-obs.sh\" \"$2/instance\" >/dev/null 2>&1; rm -rf \"$2\"";

core::Result<std::unique_ptr<ObsInstance>> ObsInstance::start(const ObsOptions& options) {
  auto pw = core::randomHex(12);
  if (!pw) return core::fail(pw.error());
  std::map<std::string, std::string> extra = {
      {"OBS_WIDTH", std::to_string(options.width)},
      {"OBS_HEIGHT", std::to_string(options.height)},
      {"OBS_FPS", std::to_string(options.fps)},
      {"OBS_LP_THREADS", std::to_string(options.lpThreads)},
  };
  if (options.blurPlugin) {
    auto plugins = blurPluginDir();
    if (!plugins) return core::fail(plugins.error());
    extra["OBS_PLUGINS"] = *plugins;
  }
  if (!options.display.empty()) extra["OBS_DISPLAY"] = options.display;
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos && extra.contains(entry.substr(0, eq))) continue;
    env.push_back(std::move(entry));
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);

  // The port is free when chosen but another process may take it before OBS binds: try again.
  std::string output;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::unique_ptr<ObsInstance> obs(new ObsInstance());
    auto dir = makeTempDir("qorv-obs");
    if (!dir) return core::fail(dir.error());
    obs->dir_ = *dir;
    obs->password_ = *pw;
    obs->port_ = freeLoopbackPort();
    if (obs->port_ == 0) return core::fail("no free loopback port");

    int keep[2], status[2];
    if (pipe2(keep, O_CLOEXEC) != 0) return core::fail("pipe: " + core::errnoText(errno));
    if (pipe2(status, O_CLOEXEC) != 0) {
      close(keep[0]);
      close(keep[1]);
      return core::fail("pipe: " + core::errnoText(errno));
    }
    const std::string tools = toolsDir(), port = std::to_string(obs->port_);
    std::vector<const char*> av = {"/bin/sh",    "-c",          kKeeper,
                                   "obs-keeper", tools.c_str(), dir->c_str(),
                                   port.c_str(), pw->c_str(),   nullptr};
    std::vector<char*> ev;
    for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(keep[0], 0);
      dup2(status[1], 3);
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
      }
      close_range(4, ~0u, 0);
      // Its own process group: a signal meant for the test process group leaves it be.
      setpgid(0, 0);
      execve(av[0], const_cast<char* const*>(av.data()), ev.data());
      _exit(127);
    }
    close(keep[0]);
    close(status[1]);
    if (pid < 0) {
      close(keep[1]);
      close(status[0]);
      return core::fail("fork: " + core::errnoText(errno));
    }
    obs->keeper_ = pid;
    obs->keeperPipe_ = keep[1];
    obs->running_ = true;

    std::string code;
    char buf[16];
    ssize_t n;
    while ((n = read(status[0], buf, sizeof buf)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      code.append(buf, static_cast<size_t>(n));
    }
    close(status[0]);
    output = readAll(*dir + "/start.out");
    if (code == "0\n" && output.find("ready ") != std::string::npos) return obs;
    output += "\nobs.log: " + tail(readAll(*dir + "/instance/obs.log"), 1500) +
              "\nforward.log: " + tail(readAll(*dir + "/instance/forward.log"), 500);
    // obs goes out of scope here: its keeper stops whatever is left and removes the folder.
  }
  return core::failf("start-obs.sh failed: {}", tail(output, 4000));
}

void ObsInstance::stop() {
  if (!running_) return;
  running_ = false;
  close(keeperPipe_);
  int status = 0;
  while (waitpid(keeper_, &status, 0) < 0 && errno == EINTR) {
  }
}

ObsInstance::~ObsInstance() {
  stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
}

camblur::ConnectOptions ObsInstance::connectOptions() const {
  return camblur::ConnectOptions{.Host = "127.0.0.1", .Port = port_, .Password = password_};
}

std::string ObsInstance::log() const {
  return readAll(dir_ + "/instance/obs.log");
}

}  // namespace obstest
