#include "xorg.h"

#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "core/files.h"
#include "support/child.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// What the start script needs installed; without them it would fetch them from the package
// registry, which a test never does.
constexpr const char* kXorg = "/usr/lib/xorg/Xorg";
constexpr const char* kDummyDriver = "/usr/lib/xorg/modules/drivers/dummy_drv.so";

std::string readAll(const std::string& path) {
  return core::readFile(path, 16u << 20).value_or("");
}

// The "DISPLAY PID" line of the start script's output.
std::pair<std::string, long> started(const std::string& text) {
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
  return {display, pid};
}

// A program run to its end with DISPLAY set; its failure carries its output.
core::Status runOnDisplay(const std::vector<std::string>& argv, const std::string& display) {
  auto r = testsupport::run(argv, {.extraEnv = {"DISPLAY=" + display}, .stdinNull = true});
  if (!r) return core::fail(r.error());
  if (r->status != 0) return core::failf("{}: {}{}", argv[0], r->out, r->err);
  return {};
}

}  // namespace

core::Result<std::unique_ptr<XorgDummy>> XorgDummy::start(const std::string& dir) {
  for (const char* file : {kXorg, kDummyDriver})
    if (!fs::exists(file))
      return core::failf(
          "{} is missing: install xserver-xorg-core and xserver-xorg-video-dummy "
          "(bash scripts/deps.sh test)",
          file);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::failf("create {}: {}", dir, ec.message());
  std::unique_ptr<XorgDummy> x(new XorgDummy());
  x->dir_ = dir;
  // The script leaves the server running in the background; the keeper ends it by the PID the
  // script printed (and with it anything else left in its process group) when this process lets
  // go of it or dies, also when the script fails after starting the server.
  auto keeper = testsupport::Keeper::start(
      {.start = R"(exec /bin/bash "$1/start-xorg-dummy.sh" "$2")",
       .stop = R"(pid=$(awk '$1 ~ /^:/ && NF == 2 { print $2 }' "$2/start.out");
                  [ -n "$pid" ] || exit 0; kill -TERM "$pid"; i=0;
                  while kill -0 "$pid" 2>/dev/null && [ $i -lt 200 ]; do sleep 0.01; i=$((i+1)); done;
                  kill -KILL "$pid" 2>/dev/null)",
       .args = {QORV_DESKTOP_TOOLS_DIR, dir},
       .outputPath = dir + "/start.out"});
  if (!keeper) return core::fail(keeper.error());
  x->keeper_ = std::move(*keeper);
  std::string text = readAll(dir + "/start.out");
  auto [display, pid] = started(text);
  if (x->keeper_->startStatus() != 0 || display.empty() || pid <= 0)
    return core::failf("start-xorg-dummy.sh {} (status {}): {}", dir, x->keeper_->startStatus(),
                       text);
  x->display_ = display;
  // GDK lists the second monitor only after some client has asked for the monitor list.
  if (auto st = runOnDisplay({"/usr/bin/xrandr", "--listmonitors"}, x->display_); !st)
    return core::fail(st.error());
  return x;
}

XorgDummy::~XorgDummy() {
  if (keeper_) keeper_->stop();
}

core::Status XorgDummy::setSecondMonitor(bool on) {
  std::vector<std::string> argv = {"/usr/bin/xrandr", "--output", "DUMMY1"};
  if (on) {
    for (const char* a : {"--mode", "1920x1080", "--pos", "1920x0"}) argv.push_back(a);
  } else {
    argv.push_back("--off");
  }
  return runOnDisplay(argv, display_);
}

}  // namespace testsupport

// Last: Xlib defines macros (Status, None) that clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace testsupport {

// Looks only at direct children of the root window. A failed tree query counts as 0, unlike an
// unreachable server.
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
