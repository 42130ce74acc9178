#include "xorg.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "support/child.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

std::string script() {
  return std::string(QORV_DESKTOP_TOOLS_DIR) + "/start-xorg-dummy.sh";
}

// Runs argv to its end with extra environment entries, its output (both streams) into outFile;
// returns the exit status.
core::Result<int> runProgram(const std::vector<std::string>& argv,
                             const std::vector<std::string>& extraEnv, const std::string& outFile) {
  auto r = testsupport::run(argv, {.extraEnv = extraEnv,
                                   .stdoutPath = outFile,
                                   .stdinNull = true,
                                   .stderrToStdout = true,
                                   .closeOtherFds = true});
  if (!r) return core::fail(r.error());
  return r->status;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the start script on dir and returns its "DISPLAY PID" answer.
core::Result<std::pair<std::string, pid_t>> runScript(const std::string& dir) {
  std::string out = dir + "/start.out";
  auto rc = runProgram({"/bin/bash", script(), dir}, {}, out);
  if (!rc) return core::fail(rc.error());
  std::string text = readAll(out);
  std::istringstream lines(text);
  std::string line, display;
  long pid = 0;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string d;
    long p = 0;
    if (words >> d >> p && d.starts_with(":")) {
      display = d;
      pid = p;
    }
  }
  if (*rc != 0 || display.empty() || pid <= 0) {
    return core::failf("start-xorg-dummy.sh {} (status {}): {}", dir, *rc, text);
  }
  return std::pair{display, static_cast<pid_t>(pid)};
}

void endServer(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (kill(pid, 0) != 0) return;
    // The server is the script's child, not ours: wait for it to disappear.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
}

// The unpacked X server packages, fetched once per build tree (under a lock, since tests run
// in parallel): the script fetches them on its first run into the cache's own folder.
core::Status ensureCache(const fs::path& cache) {
  fs::create_directories(cache);
  int fd = open((cache / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail(core::pathError("open", (cache / ".lock").string(), errno));
  flock(fd, LOCK_EX);
  core::Status st;
  if (!fs::exists(cache / "deb/ex/usr/lib/xorg/Xorg")) {
    auto started = runScript(cache.string());
    if (!started) {
      st = core::fail(started.error());
    } else {
      endServer(started->second);
    }
  }
  flock(fd, LOCK_UN);
  close(fd);
  return st;
}

}  // namespace

core::Result<std::unique_ptr<XorgDummy>> XorgDummy::start(const std::string& dir) {
  fs::path cache = fs::path(dir).parent_path() / "xorg-packages";
  if (auto s = ensureCache(cache); !s) return core::fail(s.error());
  fs::create_directories(dir);
  std::error_code ec;
  fs::remove(fs::path(dir) / "deb", ec);
  fs::create_directory_symlink(cache / "deb", fs::path(dir) / "deb", ec);
  if (ec) return core::failf("link {}: {}", dir, ec.message());
  auto started = runScript(dir);
  if (!started) return core::fail(started.error());
  std::unique_ptr<XorgDummy> x(new XorgDummy());
  x->dir_ = dir;
  x->display_ = started->first;
  x->pid_ = started->second;
  // GDK lists the second monitor only after some client has asked for the monitor list.
  auto rc = runProgram({"/usr/bin/xrandr", "--listmonitors"}, {"DISPLAY=" + x->display_},
                       dir + "/listmonitors.out");
  if (!rc || *rc != 0)
    return core::failf("xrandr --listmonitors: {}", readAll(dir + "/listmonitors.out"));
  return x;
}

XorgDummy::~XorgDummy() {
  endServer(pid_);
}

core::Status XorgDummy::setSecondMonitor(bool on) {
  std::vector<std::string> argv = {"/usr/bin/xrandr", "--output", "DUMMY1"};
  if (on) {
    for (const char* a : {"--mode", "1920x1080", "--pos", "1920x0"}) argv.push_back(a);
  } else {
    argv.push_back("--off");
  }
  std::string out = dir_ + "/xrandr.out";
  auto rc = runProgram(argv, {"DISPLAY=" + display_}, out);
  if (!rc) return core::fail(rc.error());
  if (*rc != 0) return core::failf("xrandr: {}", readAll(out));
  return {};
}

}  // namespace testsupport

// Last: Xlib defines macros (Status, None) that clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace testsupport {

int XorgDummy::viewableWindowsTitled(const std::string& title) const {
  ::Display* d = XOpenDisplay(display_.c_str());
  if (d == nullptr) return -1;
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  int found = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n; ++i) {
      XTextProperty prop;
      if (XGetWMName(d, kids[i], &prop) && prop.value != nullptr) {
        std::string name(reinterpret_cast<char*>(prop.value), prop.nitems);
        XWindowAttributes attrs;
        if (name == title && XGetWindowAttributes(d, kids[i], &attrs) &&
            attrs.map_state == IsViewable) {
          ++found;
        }
        XFree(prop.value);
      }
    }
    if (kids != nullptr) XFree(kids);
  }
  XCloseDisplay(d);
  return found;
}

}  // namespace testsupport
