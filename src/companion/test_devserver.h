// Test support: the stand-in service (qorv-devserver) as a child process on a loopback port, and a
// temporary HOME/XDG_CONFIG_HOME for tests that write configuration, autostart or install files.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/http.h"

namespace companion::testing {

// HOME and XDG_CONFIG_HOME point into a fresh temporary folder for the life of the object.
class TempHome {
 public:
  TempHome() {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qorv-svc-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    home_ = root_ + "/home";
    // This is also the default place when XDG_CONFIG_HOME is unset, so code that falls back to
    // HOME finds the same folder.
    xdg_ = home_ + "/.config";
    std::filesystem::create_directories(xdg_);
    // The old values have to be read before the setenv calls below replace them.
    save("HOME", oldHome_);
    save("XDG_CONFIG_HOME", oldXdg_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", xdg_.c_str(), 1);
  }
  ~TempHome() {
    restore("HOME", oldHome_);
    restore("XDG_CONFIG_HOME", oldXdg_);
    std::error_code ec;
    // The error_code overload reports file system errors in ec; the throwing one could end the
    // test program from a destructor.
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }
  const std::string& xdg() const { return xdg_; }

 private:
  static void save(const char* k, std::optional<std::string>& into) {
    // An unset variable leaves the optional empty, which differs from one set to an empty string.
    // restore() then unsets it again.
    if (const char* v = std::getenv(k)) into = v;
  }
  static void restore(const char* k, const std::optional<std::string>& v) {
    if (v)
      ::setenv(k, v->c_str(), 1);
    else
      ::unsetenv(k);
  }
  std::string root_, home_, xdg_;
  std::optional<std::string> oldHome_, oldXdg_;
};

// qorv-devserver started on port 0; stopped by its PID when the object goes.
class DevServer {
 public:
  // Starts the child, then blocks until its first output line tells which port it got. On each
  // failure path url_ stays empty, so ok() is false and the test can stop there.
  explicit DevServer(std::vector<std::string> args = {}) {
    std::string bin = std::string(QORV_BINARY_DIR) + "/qorv-devserver";
    // Checked before the fork, because a failed exec would show up only as a child that exits
    // without a line.
    if (::access(bin.c_str(), X_OK) != 0) {
      ADD_FAILURE() << bin << " is missing: build the qorv-devserver target first";
      return;
    }
    // Port 0 lets the kernel pick a free port, so several servers can run side by side. The
    // caller's arguments follow these.
    std::vector<std::string> argv{bin, "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers lead into the strings of argv, which must not change until the exec. execv
    // needs the closing null pointer.
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the new program. The copy that dup2
    // makes on stdout does not inherit the flag and stays open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
    std::string line;
    char ch;
    pollfd p{out_, POLLIN, 0};
    // Reads byte by byte so nothing after the first line is swallowed. The 20 seconds apply to
    // each wait, not to the whole line; a timeout or end of file leaves the line incomplete.
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0 &&
           ::read(out_, &ch, 1) == 1)
      line.push_back(ch);
    constexpr std::string_view prefix = "listening on ";
    if (!line.starts_with(prefix)) {
      ADD_FAILURE() << "devserver said: " << line;
      return;
    }
    url_ = line.substr(prefix.size());
    while (!url_.empty() && (url_.back() == '\n' || url_.back() == '\r')) url_.pop_back();
    // Keep reading whatever else it prints, so it never blocks on a full pipe.
    drain_ = std::thread([fd = out_] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  ~DevServer() {
    // The guard matters: kill with a PID of -1 would signal every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    // The order counts. Once the child is gone its end of the pipe closes, the drain thread reads
    // end of file and can be joined, and only then is the descriptor closed under it.
    if (drain_.joinable()) drain_.join();
    if (out_ >= 0) ::close(out_);
  }
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  bool ok() const { return !url_.empty(); }
  // "http://127.0.0.1:PORT"
  const std::string& url() const { return url_; }

  // Sends one request and waits up to 10 seconds. A failed exchange marks the test as failed and
  // gives back a default response, so the caller's later checks still run.
  core::http::Response request(const std::string& method, const std::string& path,
                               const std::string& body = {},
                               const std::string& contentType = "application/json") {
    core::http::Client client;
    core::http::Request req;
    req.method = method;
    req.url = url_ + path;
    req.body = body;
    if (!body.empty()) req.headers.emplace_back("Content-Type", contentType);
    req.timeout = std::chrono::seconds(10);
    auto resp = client.send(core::Context::background(), req);
    if (!resp) {
      ADD_FAILURE() << method << " " << path << ": " << resp.error().text();
      return {};
    }
    return *resp;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string url_;
  std::thread drain_;
};

}  // namespace companion::testing
