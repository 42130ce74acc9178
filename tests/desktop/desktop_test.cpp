// The desktop window as a user meets it, under Xvfb with a private session bus and a stand-in
// tray host: the page shows, closing hides, the tray menu shows and quits, a second launch
// brings the first copy's window back, start-up hidden shows nothing.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "core/crypto.h"
#include "core/json.h"
#include "harness.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::CompanionProcess;
using testsupport::DesktopSession;
using testsupport::waitUntil;

namespace {

const std::string kExe = std::string(QORV_BINARY_DIR) + "/qorv-companion";

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::haveProgram("Xvfb") || !testsupport::haveProgram("dbus-daemon")) {
      GTEST_SKIP() << "Xvfb or dbus-daemon is not installed";
    }
    ASSERT_TRUE(fs::exists(kExe)) << kExe;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(QORV_BINARY_DIR) / "tests/desktop/work" /
           (std::string(info->test_suite_name()) + "." + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home/.config/qorv-companion");
    // Socket paths are limited to 108 bytes: the runtime folder lives under /tmp.
    runtimeDir_.emplace("qorv-desktop");
    ASSERT_FALSE(runtimeDir_->path().empty());
    runtime_ = runtimeDir_->path();
    fs::create_directories(dir_ / "demos");
    std::string why;
    session_ = DesktopSession::start(dir_.string(), &why);
    ASSERT_NE(session_, nullptr) << why;
  }

  void writeConfig(bool startMinimized) {
    std::ofstream(dir_ / "home/.config/qorv-companion/config.json")
        // A loopback server where nothing listens: update checks fail without leaving the host.
        << "{\"server_url\": \"http://127.0.0.1:1\", \"demos_dir\": \"" << (dir_ / "demos").string()
        << "\", \"start_minimized\": " << (startMinimized ? "true" : "false") << "}";
  }

  std::map<std::string, std::string> env() const {
    std::string home = (dir_ / "home").string();
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", home},
            {"XDG_CONFIG_HOME", home + "/.config"},
            {"XDG_CACHE_HOME", home + "/.cache"},
            {"XDG_DATA_HOME", home + "/.local/share"},
            {"XDG_RUNTIME_DIR", runtime_.string()},
            {"DISPLAY", session_->display()},
            {"DBUS_SESSION_BUS_ADDRESS", session_->busAddress()},
            {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", "1"},
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
            {"ASAN_OPTIONS", "detect_leaks=0"}};
  }

  std::unique_ptr<CompanionProcess> launch(const std::vector<std::string>& args,
                                           const std::string& name,
                                           std::map<std::string, std::string> extra = {}) {
    auto e = env();
    for (auto& [k, v] : extra) e[k] = v;
    return std::make_unique<CompanionProcess>(kExe, args, e, (dir_ / name).string());
  }

  // The one tray item of the companion, once registered.
  std::string waitTray() {
    std::string item;
    waitUntil(
        [&] {
          auto items = session_->trayItems();
          if (!items.empty()) item = items.back();
          return !items.empty();
        },
        30s);
    return item;
  }

  unsigned long waitWindow() {
    unsigned long w = 0;
    waitUntil([&] { return (w = session_->findMainWindow()) != 0; }, 30s);
    return w;
  }

  fs::path dir_;
  std::optional<testsupport::TempDir> runtimeDir_;
  fs::path runtime_;
  std::unique_ptr<DesktopSession> session_;
};

TEST_F(DesktopTest, WindowShowsThePageHidesOnCloseAndQuitStopsTheWorkers) {
  writeConfig(false);
  auto app = launch({}, "app");
  unsigned long w = waitWindow();
  ASSERT_NE(w, 0u) << app->err();
  ASSERT_TRUE(waitUntil([&] { return session_->mapped(w); }, 30s)) << app->err();

  // The page renders: text and panels give many colours, a blank window one or two.
  std::optional<DesktopSession::Shot> shot;
  bool rendered = waitUntil(
      [&] {
        shot = session_->screenshot(w);
        return shot && shot->distinctColours() > 40;
      },
      60s);
  if (shot) shot->savePng((dir_ / "window.png").string());
  ASSERT_TRUE(rendered) << "colours: " << (shot ? shot->distinctColours() : 0) << "\n"
                        << app->err();
  EXPECT_EQ(shot->width, 900);
  EXPECT_EQ(shot->height, 620);

  std::string item = waitTray();
  ASSERT_FALSE(item.empty()) << app->err();
  EXPECT_EQ(session_->trayMenuLabels(item),
            (std::vector<std::string>{"Show", "Flush outbox", "Check for updates", "", "Quit"}));

  // The tracker watches an existing empty folder, so its heartbeat turns the icon to watching.
  EXPECT_TRUE(waitUntil(
      [&] { return session_->trayProperty(item, "IconName") == "qorv-companion-watching"; }, 30s))
      << session_->trayProperty(item, "IconName");
  std::string themePath = session_->trayProperty(item, "IconThemePath");
  EXPECT_TRUE(fs::exists(themePath + "/qorv-companion-watching.png")) << themePath;
  EXPECT_TRUE(fs::exists(themePath + "/qorv-companion-idle.png")) << themePath;
  // By now the page has its state from the bridge: the live log holds the start-up lines.
  if (auto live = session_->screenshot(w)) live->savePng((dir_ / "window-live.png").string());

  // Close hides; the process and the tray stay.
  session_->sendClose(w);
  EXPECT_TRUE(waitUntil([&] { return !session_->mapped(w); }, 10s));

  // Show from the tray brings it back. The companion answered the close before this click, so
  // a window shown again means its main loop went on running: a quit would have ended it.
  ASSERT_TRUE(session_->clickTrayMenu(item, "Show"));
  EXPECT_TRUE(waitUntil([&] { return session_->mapped(w); }, 10s));
  EXPECT_FALSE(app->exited().has_value()) << app->err();
  EXPECT_EQ(app->err().find("msg=\"stopping workers\""), std::string::npos) << app->err();

  // The other two entries start tasks that say in the log why they did nothing: no server is
  // configured, and a developer build does not update itself.
  ASSERT_TRUE(session_->clickTrayMenu(item, "Flush outbox"));
  ASSERT_TRUE(session_->clickTrayMenu(item, "Check for updates"));
  EXPECT_TRUE(waitUntil(
      [&] {
        std::string e = app->err();
        return e.find("level=WARN msg=flush err=") != std::string::npos &&
               e.find("msg=\"self-update is off in developer builds\"") != std::string::npos;
      },
      30s))
      << app->err();

  // Quit ends the process after the workers stopped, in order.
  ASSERT_TRUE(session_->clickTrayMenu(item, "Quit"));
  int status = -2;
  ASSERT_TRUE(app->waitExit(30s, &status)) << app->err();
  EXPECT_EQ(status, 0) << app->err();
  std::string err = app->err();
  size_t stopping = err.find("msg=\"stopping workers\"");
  size_t tracker = err.find("msg=\"worker stopped\" worker=tracker");
  size_t stopped = err.find("msg=stopped");
  ASSERT_NE(stopping, std::string::npos) << err;
  ASSERT_NE(tracker, std::string::npos) << err;
  ASSERT_NE(stopped, std::string::npos) << err;
  EXPECT_LT(stopping, tracker);
  EXPECT_LT(tracker, stopped);
}

// The window names its icon and a minimum size, and the page still draws at that size (the
// screenshot is there to be looked at: cards, pills and the match table at 720x480).
TEST_F(DesktopTest, TheWindowHasAnIconAndAMinimumSizeItDrawsAt) {
  writeConfig(false);
  auto app = launch({}, "app");
  unsigned long w = waitWindow();
  ASSERT_NE(w, 0u) << app->err();
  ASSERT_TRUE(waitUntil([&] { return session_->mapped(w); }, 30s)) << app->err();
  EXPECT_TRUE(session_->hasIcon(w));
  auto min = session_->minimumSize(w);
  ASSERT_TRUE(min.has_value());
  EXPECT_EQ(*min, (std::pair{720, 480}));

  session_->resize(w, min->first, min->second);
  std::optional<DesktopSession::Shot> shot;
  bool drawn = waitUntil(
      [&] {
        shot = session_->screenshot(w);
        return shot && shot->width == min->first && shot->height == min->second &&
               shot->distinctColours() > 40;
      },
      60s);
  if (shot) shot->savePng((dir_ / "window-narrow.png").string());
  EXPECT_TRUE(drawn) << (shot ? std::to_string(shot->width) + "x" + std::to_string(shot->height)
                              : std::string("no shot"));
}

// Started hidden, by argument or by setting: the tray is there and no window shows until the
// tray's Show.
TEST_F(DesktopTest, StartsHiddenWithMinimizedOrTheSetting) {
  struct Case {
    const char* name;
    bool setting;
    std::vector<std::string> args;
  };
  for (const Case& c : {Case{"argument", false, {"--minimized"}}, Case{"setting", true, {}}}) {
    SCOPED_TRACE(c.name);
    writeConfig(c.setting);
    auto app = launch(c.args, std::string("hidden-") + c.name);
    size_t before = session_->trayItems().size();
    std::string item;
    ASSERT_TRUE(waitUntil(
        [&] {
          auto items = session_->trayItems();
          if (items.size() <= before) return false;
          item = items.back();
          return !session_->trayProperty(item, "Menu").empty();
        },
        30s))
        << app->err();
    // The companion told its window process to stay hidden or to show at start, before the page
    // began loading: once the page has loaded, a window that was to show would be mapped.
    ASSERT_TRUE(waitUntil(
        [&] { return app->err().find("msg=\"window page loaded\"") != std::string::npos; }, 60s))
        << app->err();
    unsigned long w = session_->findMainWindow();
    ASSERT_NE(w, 0u) << app->err();
    EXPECT_FALSE(session_->mapped(w));
    ASSERT_TRUE(session_->clickTrayMenu(item, "Show"));
    w = waitWindow();
    EXPECT_TRUE(waitUntil([&] { return session_->mapped(w); }, 15s)) << app->err();
    ASSERT_TRUE(session_->clickTrayMenu(item, "Quit"));
    int status = -2;
    ASSERT_TRUE(app->waitExit(30s, &status)) << app->err();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(waitUntil([&] { return session_->findMainWindow() == 0; }, 10s));
  }
}

// A second launch shows the first copy's window and ends; with the session bus and, when no bus
// is reachable, through the lock and socket in the configuration folder.
TEST_F(DesktopTest, SecondLaunchShowsTheFirstAndEnds) {
  writeConfig(false);
  struct Case {
    const char* name;
    bool bus;
  };
  for (const Case& c : {Case{"session bus", true}, Case{"no bus", false}}) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> extra;
    if (!c.bus) extra["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir_ / "no-bus").string();
    auto first = launch({"--minimized"}, std::string("first-") + (c.bus ? "bus" : "nobus"), extra);
    // Ready once it has its window: the configuration's lock is taken before the window exists.
    ASSERT_TRUE(waitUntil(
        [&] {
          return first->err().find("msg=starting") != std::string::npos &&
                 session_->findMainWindow() != 0;
        },
        30s))
        << first->err();
    unsigned long w = waitWindow();
    ASSERT_NE(w, 0u);
    if (c.bus) {
      EXPECT_FALSE(session_->mapped(w));
    } else {
      // Without a bus there is no tray item to show a hidden window later: it shows at once.
      EXPECT_TRUE(waitUntil([&] { return session_->mapped(w); }, 15s)) << first->err();
    }

    auto second = launch({}, std::string("second-") + (c.bus ? "bus" : "nobus"), extra);
    int status = -2;
    ASSERT_TRUE(second->waitExit(30s, &status)) << second->err();
    EXPECT_EQ(status, 0) << second->err();
    EXPECT_TRUE(waitUntil([&] { return session_->mapped(w); }, 15s)) << first->err();
    EXPECT_FALSE(first->exited().has_value());

    kill(first->pid(), SIGTERM);
    ASSERT_TRUE(first->waitExit(30s, &status)) << first->err();
    EXPECT_EQ(status, 0) << first->err();
    EXPECT_TRUE(waitUntil([&] { return session_->findMainWindow() == 0; }, 10s));
  }
}

// A session bus without a tray host, as on a desktop without a tray: no tray item, and the
// window shows the page and the process ends cleanly (the tray library's own fallback to a
// status icon used to bring the process down here).
TEST_F(DesktopTest, WithoutATrayHostTheWindowStillWorks) {
  session_.reset();
  fs::create_directories(dir_ / "notray");
  std::string why;
  session_ = DesktopSession::start((dir_ / "notray").string(), &why, /*trayHost=*/false);
  ASSERT_NE(session_, nullptr) << why;
  writeConfig(false);
  // A UTF-8 locale, as users have, is what takes the library down that path. Started hidden, as
  // at login: without a tray item nothing could show the window later, so it shows now.
  auto app = launch({"--minimized"}, "app", {{"LANG", "C.UTF-8"}});
  ASSERT_TRUE(waitUntil(
      [&] {
        return app->err().find("msg=\"no tray host; running without a tray item\"") !=
               std::string::npos;
      },
      30s))
      << app->err();
  unsigned long w = waitWindow();
  ASSERT_NE(w, 0u) << app->err();
  EXPECT_TRUE(waitUntil(
      [&] {
        auto shot = session_->screenshot(w);
        return shot && shot->distinctColours() > 40;
      },
      60s))
      << app->err();
  EXPECT_TRUE(session_->mapped(w));
  EXPECT_TRUE(session_->trayItems().empty());
  EXPECT_FALSE(app->exited().has_value()) << app->err();
  // Closing the window quits, after the orderly shutdown; the reason was logged once.
  session_->sendClose(w);
  int status = -2;
  ASSERT_TRUE(app->waitExit(30s, &status)) << app->err();
  EXPECT_EQ(status, 0) << app->err();
  std::string err = app->err();
  EXPECT_NE(err.find("msg=\"worker stopped\" worker=tracker"), std::string::npos) << err;
  size_t first = err.find("no tray host");
  EXPECT_EQ(err.find("no tray host", first + 1), std::string::npos) << err;
}

// The processes below `root`, with their names: the window process and WebKit's processes
// under it.
std::vector<std::pair<pid_t, std::string>> descendants(pid_t root) {
  std::map<pid_t, std::pair<pid_t, std::string>> all;  // pid → parent, name
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream st(e.path() / "stat");
    std::string line;
    std::getline(st, line);
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    all[std::stoi(pid)] = {ppid, line.substr(open + 1, close - open - 1)};
  }
  std::vector<std::pair<pid_t, std::string>> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t parent = todo.back();
    todo.pop_back();
    for (const auto& [pid, info] : all) {
      if (info.first != parent) continue;
      out.emplace_back(pid, info.second);
      todo.push_back(pid);
    }
  }
  return out;
}

int countNamed(const std::vector<std::pair<pid_t, std::string>>& procs, std::string_view prefix) {
  int n = 0;
  for (const auto& [pid, name] : procs) n += name.starts_with(prefix) ? 1 : 0;
  return n;
}

// Whether the process has any of WebKit's libraries mapped.
bool mapsWebKit(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libwebkit2gtk") != std::string::npos ||
        line.find("libjavascriptcoregtk") != std::string::npos)
      return true;
  }
  return false;
}

// The window lives in a process of its own, with WebKit's processes under it; the companion
// itself never loads WebKit, and WebKit keeps nothing of the page on disk. A hidden window's
// process ends, and with it all of WebKit's; Show starts it again and the page comes back with its
// state. A window process that dies while the window is open is started again.
TEST_F(DesktopTest, TheWindowIsAProcessOfItsOwnReleasedWhileHidden) {
  writeConfig(false);
  auto app = launch({}, "release", {{"QORV_WINDOW_RELEASE_SECONDS", "1"}});
  unsigned long w = waitWindow();
  ASSERT_NE(w, 0u) << app->err();
  auto rendered = [&](unsigned long win) {
    return waitUntil(
        [&] {
          auto shot = session_->screenshot(win);
          return shot && shot->distinctColours() > 40;
        },
        60s);
  };
  ASSERT_TRUE(rendered(w)) << app->err();
  std::string item = waitTray();
  ASSERT_FALSE(item.empty()) << app->err();
  auto procs = descendants(app->pid());
  ASSERT_TRUE(waitUntil(
      [&] {
        procs = descendants(app->pid());
        return countNamed(procs, "qorv-window") == 1 && countNamed(procs, "WebKit") >= 1;
      },
      30s));
  EXPECT_FALSE(mapsWebKit(app->pid()));
  // The page keeps nothing on disk: WebKit writes no caches or storage for it.
  EXPECT_FALSE(fs::exists(dir_ / "home/.cache/qorv-companion/WebKitCache"));
  EXPECT_FALSE(fs::exists(dir_ / "home/.local/share/qorv-companion"));

  // Closed: hidden at once, and a second later its process and WebKit's are gone.
  session_->sendClose(w);
  EXPECT_TRUE(waitUntil([&] { return !session_->mapped(w); }, 10s));
  ASSERT_TRUE(waitUntil(
      [&] { return app->err().find("msg=\"window released while hidden\"") != std::string::npos; },
      30s))
      << app->err();
  EXPECT_TRUE(waitUntil([&] { return descendants(app->pid()).empty(); }, 30s));
  EXPECT_FALSE(app->exited().has_value()) << app->err();

  // The main window once it is mapped (0 when it is not within the limit).
  auto shownWindow = [&] {
    unsigned long win = 0;
    waitUntil(
        [&] {
          win = session_->findMainWindow();
          return win != 0 && session_->mapped(win);
        },
        30s);
    return win != 0 && session_->mapped(win) ? win : 0;
  };
  ASSERT_TRUE(session_->clickTrayMenu(item, "Show"));
  unsigned long again = shownWindow();
  ASSERT_NE(again, 0u) << app->err();
  EXPECT_TRUE(rendered(again)) << app->err();

  // The window process dies: the window comes back.
  procs = descendants(app->pid());
  pid_t window = 0;
  for (const auto& [pid, name] : procs)
    if (name == "qorv-window") window = pid;
  ASSERT_NE(window, 0);
  kill(window, SIGKILL);
  ASSERT_TRUE(waitUntil(
      [&] { return app->err().find("msg=\"window ended unexpectedly\"") != std::string::npos; },
      30s))
      << app->err();
  // A new window process, with its window shown.
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const auto& [pid, name] : descendants(app->pid()))
          if (name == "qorv-window" && pid != window) return true;
        return false;
      },
      30s))
      << app->err();
  unsigned long third = shownWindow();
  ASSERT_NE(third, 0u) << app->err();
  EXPECT_TRUE(rendered(third)) << app->err();
  EXPECT_FALSE(mapsWebKit(app->pid()));

  ASSERT_TRUE(session_->clickTrayMenu(item, "Quit"));
  int status = -2;
  ASSERT_TRUE(app->waitExit(30s, &status)) << app->err();
  EXPECT_EQ(status, 0) << app->err();
  EXPECT_TRUE(waitUntil([&] { return session_->findMainWindow() == 0; }, 10s));
}

// The companion's end of a window process's socket, for a test that plays the companion.
class WindowSocket {
 public:
  explicit WindowSocket(int fd) : fd_(fd) {}
  WindowSocket(WindowSocket&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}
  WindowSocket(const WindowSocket&) = delete;
  WindowSocket& operator=(const WindowSocket&) = delete;
  ~WindowSocket() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(const core::Json& m) {
    std::string text = core::marshalJson(m), frame;
    uint32_t n = static_cast<uint32_t>(text.size());
    for (int shift : {24, 16, 8, 0}) frame.push_back(static_cast<char>((n >> shift) & 0xff));
    frame += text;
    ASSERT_EQ(::write(fd_, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  }
  // The next message; nullopt when the process closed its end or nothing came in time.
  std::optional<core::Json> next(std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (buf_.size() >= 4) {
        auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(buf_[i])); };
        size_t len = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
        if (buf_.size() >= 4 + len) {
          auto m = core::parseJson(buf_.substr(4, len));
          buf_.erase(0, 4 + len);
          if (!m) return std::nullopt;
          return *m;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // The next message with this key, answering the page's calls on the way with an error.
  std::optional<core::Json> until(const std::string& key,
                                  std::vector<std::string>* calls = nullptr) {
    while (auto m = next()) {
      if (m->contains(key)) return m;
      if (m->contains("call")) {
        if (calls != nullptr) calls->push_back(core::jsonText(*m, "request"));
        send({{"reply", (*m)["call"]}, {"text", R"({"error":"not in this test"})"}});
      }
    }
    return std::nullopt;
  }

 private:
  int fd_;
  std::string buf_;
};

// A window process started as the desktop shell starts it, the test holding the other end of
// its socket; no child when it could not be started (`why` says why).
struct WindowProcess {
  std::optional<testsupport::Child> child;
  std::optional<WindowSocket> sock;
  std::string why;
};

WindowProcess startWindowProcess(const std::map<std::string, std::string>& env,
                                 const fs::path& errPath) {
  WindowProcess w;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    w.why = "socketpair failed";
    return w;
  }
  std::vector<std::string> envv;
  for (const auto& [k, v] : env) envv.push_back(k + "=" + v);
  testsupport::ChildOptions opts;
  opts.env = envv;
  opts.fds = {{sv[1], 3}};
  opts.stderrPath = errPath.string();
  opts.stdinNull = true;
  auto child = testsupport::Child::spawn({kExe, "--window-process", "3"}, opts);
  ::close(sv[1]);
  if (!child) {
    ::close(sv[0]);
    w.why = child.error().text();
    return w;
  }
  w.child.emplace(std::move(*child));
  w.sock.emplace(sv[0]);
  return w;
}

// The window process with the test as its companion: the page loads and its calls arrive, the
// window shows when told, a file dialog opens on the window and its answer comes back, a close
// is only reported, and closing the socket ends the process.
TEST_F(DesktopTest, TheWindowProcessTalksToItsCompanionOverTheSocket) {
  auto proc = startWindowProcess(env(), dir_ / "window.err");
  ASSERT_TRUE(proc.child) << proc.why;
  auto& child = proc.child;
  WindowSocket& sock = *proc.sock;
  auto err = [&] {
    std::ifstream in(dir_ / "window.err");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  std::vector<std::string> calls;
  ASSERT_TRUE(sock.until("loaded", &calls)) << err();
  // The page asks for its state at start; the calls come as the page made them.
  ASSERT_TRUE(waitUntil(
      [&] {
        if (auto m = sock.next(200ms); m && m->contains("call")) {
          calls.push_back(core::jsonText(*m, "request"));
          sock.send({{"reply", (*m)["call"]}, {"text", R"({"error":"not in this test"})"}});
        }
        for (const auto& c : calls)
          if (c.find("\"main.TrackerService.Status\"") != std::string::npos) return true;
        return false;
      },
      30s));
  unsigned long w = session_->findMainWindow();
  ASSERT_NE(w, 0u);
  EXPECT_FALSE(session_->mapped(w));  // realised, loaded, not shown until asked
  sock.send({{"show", true}});
  EXPECT_TRUE(waitUntil([&] { return session_->mapped(w); }, 30s)) << err();

  // A close is the companion's to decide: the window only says so and stays.
  session_->sendClose(w);
  ASSERT_TRUE(sock.until("close")) << err();
  EXPECT_TRUE(session_->mapped(w));

  sock.send({{"pick", 7},
             {"folder", true},
             {"title", "Choose the replay folder"},
             {"filters", core::Json::array()},
             {"startAt", (dir_ / "demos").string()}});
  unsigned long dialog = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        dialog = session_->findWindow("Choose the replay folder");
        return dialog != 0 && session_->mapped(dialog);
      },
      30s))
      << err();
  EXPECT_EQ(session_->transientFor(dialog), w);
  session_->sendClose(dialog);  // dismissed: an empty answer
  auto picked = sock.until("picked");
  ASSERT_TRUE(picked) << err();
  EXPECT_EQ((*picked)["picked"], 7);
  EXPECT_EQ(core::jsonText(*picked, "path"), "");

  sock.close();
  EXPECT_TRUE(waitUntil([&] { return child->exited().has_value(); }, 30s));
  EXPECT_EQ(child->exited(), 0) << err();
  EXPECT_TRUE(waitUntil([&] { return session_->findMainWindow() == 0; }, 10s));
}

// A window process that cannot start says why on its socket before it ends, so that the
// companion's log has the reason.
TEST_F(DesktopTest, AWindowProcessThatCannotStartSaysWhy) {
  auto e = env();
  e["DISPLAY"] = "";
  e["GDK_BACKEND"] = "";
  auto proc = startWindowProcess(e, dir_ / "window.err");
  ASSERT_TRUE(proc.child) << proc.why;
  auto& child = proc.child;
  WindowSocket& sock = *proc.sock;
  auto said = sock.next();
  ASSERT_TRUE(said);
  EXPECT_EQ(core::jsonText(*said, "log"), "warn");
  EXPECT_EQ(core::jsonText((*said)["attrs"], "err"), "window process: cannot open the display");
  EXPECT_FALSE(sock.next());  // and then it ends
  EXPECT_TRUE(waitUntil([&] { return child->exited().has_value(); }, 30s));
  EXPECT_EQ(child->exited(), 1);
}

// Without a display the companion serves its UI to the browser instead; a configuration file
// that cannot be read is logged and start-up goes on.
TEST_F(DesktopTest, WithoutADisplayTheBrowserShellServes) {
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "broken config.json" : "good config.json");
    writeConfig(false);
    if (broken) std::ofstream(dir_ / "home/.config/qorv-companion/config.json") << "{not json";
    auto app = launch({}, broken ? "nodisplay-broken" : "nodisplay",
                      {{"DISPLAY", ""}, {"GDK_BACKEND", ""}});
    ASSERT_TRUE(waitUntil([&] { return app->out().find('\n') != std::string::npos; }, 30s))
        << app->err();
    std::string first = app->out().substr(0, app->out().find('\n'));
    EXPECT_TRUE(first.starts_with("ui: http://127.0.0.1:")) << first;
    EXPECT_NE(first.find("/?k="), std::string::npos) << first;
    std::string err = app->err();
    EXPECT_NE(err.find("no display"), std::string::npos) << err;
    EXPECT_EQ(err.find("level=ERROR msg=config err=") != std::string::npos, broken) << err;
    // The key never reaches the log.
    std::string key = first.substr(first.find("k=") + 2);
    EXPECT_EQ(err.find(key), std::string::npos);
    kill(app->pid(), SIGTERM);
    int status = -2;
    ASSERT_TRUE(app->waitExit(30s, &status)) << app->err();
    EXPECT_EQ(status, 0) << app->err();
  }
}

// One companion per configuration folder, whatever the shell: a later browser-shell copy prints
// the first one's address and ends; a copy killed with SIGKILL leaves no lock behind.
TEST_F(DesktopTest, OneCompanionPerConfigurationFolder) {
  writeConfig(false);
  const std::map<std::string, std::string> noDisplay{{"DISPLAY", ""}, {"GDK_BACKEND", ""}};
  auto firstLine = [](CompanionProcess& p) {
    waitUntil([&] { return p.out().find('\n') != std::string::npos || p.exited(); }, 30s);
    std::string out = p.out();
    return out.substr(0, out.find('\n'));
  };
  auto first = launch({}, "instance-first", noDisplay);
  std::string address = firstLine(*first);
  ASSERT_TRUE(address.starts_with("ui: http://127.0.0.1:")) << address << first->err();

  auto second = launch({}, "instance-second", noDisplay);
  int status = -2;
  ASSERT_TRUE(second->waitExit(30s, &status)) << second->err();
  EXPECT_EQ(status, 0) << second->err();
  EXPECT_EQ(second->out(), address + "\n");
  EXPECT_EQ(second->err().find("msg=\"watching"), std::string::npos) << "a second tracker ran";
  EXPECT_FALSE(first->exited().has_value());

  kill(first->pid(), SIGKILL);
  ASSERT_TRUE(first->waitExit(30s, &status));
  auto third = launch({}, "instance-third", noDisplay);
  std::string again = firstLine(*third);
  EXPECT_TRUE(again.starts_with("ui: http://127.0.0.1:")) << again << third->err();
  EXPECT_NE(again, address);  // a new copy with its own key
  EXPECT_FALSE(third->exited().has_value()) << third->err();
  kill(third->pid(), SIGTERM);
  ASSERT_TRUE(third->waitExit(30s, &status)) << third->err();
  EXPECT_EQ(status, 0) << third->err();
}

// Quit cancels a tray flush that waits on a server which answers only after ten minutes.
TEST_F(DesktopTest, QuitEndsWhileATrayFlushWaitsOnASlowServer) {
  const std::string token(64, 'c');
  fs::path data = dir_ / "devserver";
  auto server = std::make_unique<CompanionProcess>(
      std::string(QORV_BINARY_DIR) + "/qorv-devserver",
      std::vector<std::string>{"--listen", "127.0.0.1:0", "--token", token, "--data", data.string(),
                               "--fail-delay", "600s", "--fail-path", "/hook/"},
      std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, (dir_ / "devserver").string());
  std::string url;
  ASSERT_TRUE(waitUntil(
      [&] {
        std::string out = server->out();
        auto at = out.find("listening on ");
        if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
        url = out.substr(at + 13, out.find('\n', at) - at - 13);
        return true;
      },
      30s))
      << server->err();
  std::ofstream(dir_ / "home/.config/qorv-companion/config.json")
      << "{\"server_url\": \"" << url << "\", \"hook_token\": \"" << token
      << "\", \"demos_dir\": \"" << (dir_ / "demos").string() << "\"}";
  // One match waiting in the outbox of this server and token.
  fs::path outbox = dir_ / "home/.config/qorv-companion/outbox" /
                    core::sha256Hex(url + "\n" + token).substr(0, 16);
  fs::create_directories(outbox);
  std::ofstream(outbox / "m1.json") << R"({"format_version":1,"replay_id":"m1"})";

  auto app = launch({"--minimized"}, "slowflush");
  std::string item = waitTray();
  ASSERT_FALSE(item.empty()) << app->err();
  ASSERT_TRUE(session_->clickTrayMenu(item, "Flush outbox"));
  // The server has the request (it is kept before the delayed answer).
  ASSERT_TRUE(waitUntil(
      [&] { return fs::exists(data / "matches") && !fs::is_empty(data / "matches"); }, 60s))
      << app->err();
  ASSERT_TRUE(session_->clickTrayMenu(item, "Quit"));
  int status = -2;
  ASSERT_TRUE(app->waitExit(60s, &status)) << app->err();
  EXPECT_EQ(status, 0) << app->err();
  EXPECT_TRUE(fs::exists(outbox / "m1.json"));  // not answered: still waiting for the next try
}

// The command line answers help and the version without starting anything, and refuses what it
// does not know.
TEST(CommandLine, HelpVersionAndUnknownOptions) {
  fs::path dir = fs::path(QORV_BINARY_DIR) / "tests/desktop/work/CommandLine";
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  const std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"},
                                               {"HOME", (dir / "home").string()},
                                               {"ASAN_OPTIONS", "detect_leaks=0"}};
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // what stdout and stderr start with
  } cases[] = {
      {{"--help"}, 0, "usage: qorv-companion [--minimized] [--browser]\n", ""},
      {{"-h"}, 0, "usage: qorv-companion", ""},
      {{"--version"}, 0, "qorv-companion 0.0.0-dev (", ""},
      {{"--minimized", "--frobnicate"},
       2,
       "",
       "qorv-companion: unknown option \"--frobnicate\"\n\nusage: qorv-companion"},
      {{"minimized"}, 2, "", "qorv-companion: unknown option \"minimized\""},
      // Only the desktop shell starts its window process, with a socket to talk over.
      {{"--window-process", "0"},
       2,
       "",
       "qorv-companion: --window-process is started by the companion itself\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    CompanionProcess p(kExe, c.args, env, (dir / std::to_string(++n)).string());
    int status = -2;
    ASSERT_TRUE(p.waitExit(30s, &status)) << p.err();
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(p.out().starts_with(c.out)) << p.out();
    EXPECT_TRUE(p.err().starts_with(c.err)) << p.err();
    EXPECT_EQ(p.err().find("msg=starting"), std::string::npos) << p.err();
  }
  EXPECT_FALSE(fs::exists(dir / "home/.config/qorv-companion/config.json"));
}

}  // namespace
