#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "core/http.h"
#include "support/child.h"
#include "support/devserver.h"
#include "support/httpserver.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"
#ifndef _WIN32
#include "support/keeper.h"
#endif

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::Child;

// The system's own text has line ends of its own on Windows; the lines are what counts.
std::string withoutCarriageReturns(std::string s) {
  std::erase(s, '\r');
  return s;
}

TEST(Child, ArgumentsEnvironmentOutputsAndEndArriveAsGiven) {
  // Arguments that a command line built by joining and quoting could garble: an empty one, an
  // inner quote, and backslashes at the end or before a quote.
  const std::vector<std::string> awkward = {"plain",           "two words",  "",
                                            "quote\"inside",   "trailing\\", "dir with space\\",
                                            "back\\\\\"slash", "tab\there",  "ünïcode ✓"};
  std::vector<std::string> argv = {QORV_CHILD_PROBE, "env:QORV_SUPPORT_X", "err:to standard error",
                                   "args"};
  argv.insert(argv.end(), awkward.begin(), awkward.end());
  auto r = testsupport::run(argv, {.extraEnv = {"QORV_SUPPORT_X=set by the test"}});
  ASSERT_TRUE(r) << r.error().text();
  std::string want = "QORV_SUPPORT_X=set by the test\n";
  // The brackets make the empty argument visible as [] and show stray spaces at either end.
  for (const auto& a : awkward) want += "[" + a + "]\n";
  EXPECT_EQ(withoutCarriageReturns(r->out), want);
  EXPECT_EQ(withoutCarriageReturns(r->err), "to standard error\n");
  EXPECT_EQ(r->status, 0);

  // The value given wins over an inherited one of the same name.
  testsupport::ScopedEnv inherited("QORV_SUPPORT_X", "inherited");
  auto over = testsupport::run({QORV_CHILD_PROBE, "env:QORV_SUPPORT_X", "exit:3"},
                               {.extraEnv = {"QORV_SUPPORT_X=given"}});
  ASSERT_TRUE(over) << over.error().text();
  EXPECT_EQ(withoutCarriageReturns(over->out), "QORV_SUPPORT_X=given\n");
  EXPECT_EQ(over->status, 3);

  // Lines as they come, a limit, the end from outside; output into a file.
  testsupport::TempDir dir;
  auto hanging = Child::spawn({QORV_CHILD_PROBE, "out:up", "hang"});
  ASSERT_TRUE(hanging) << hanging.error().text();
  EXPECT_EQ(hanging->readLine().value_or("?"), "up");
  EXPECT_FALSE(hanging->exited());
  EXPECT_FALSE(hanging->readLine(50ms));
  // A death by signal is reported as in a shell, 128 plus the number: 143 for SIGTERM.
  EXPECT_EQ(hanging->stop(), 128 + SIGTERM);
  auto filed = Child::spawn({QORV_CHILD_PROBE, "out:into the file", "err:also"},
                            {.stdoutPath = dir / "out", .stdinNull = true, .stderrToStdout = true});
  ASSERT_TRUE(filed) << filed.error().text();
  EXPECT_EQ(filed->wait(), 0);
  EXPECT_EQ(withoutCarriageReturns(core::readFile(dir / "out").value_or("?")),
            "into the file\nalso\n");
}

#ifndef _WIN32
// Shell scripts, descriptors and process groups: Linux.
TEST(Child, LinesExitCodesAndSignals) {
  // The doubled backslash leaves \n for printf to expand, so "three" ends the output without a
  // newline.
  auto c = Child::spawn({"/bin/sh", "-c", "echo one; printf 'two\\nthree'; exit 3"});
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->readLine().value_or("?"), "one");
  EXPECT_EQ(c->readLine().value_or("?"), "two");
  // A last line without its newline is no line.
  EXPECT_FALSE(c->readLine());
  EXPECT_EQ(c->wait(), 3);

  // exec puts sleep in the shell's place, so SIGKILL hits sleep itself and no orphan is left
  // behind.
  auto sleeper = Child::spawn({"/bin/sh", "-c", "echo up; exec sleep 600"});
  ASSERT_TRUE(sleeper);
  ASSERT_EQ(sleeper->readLine().value_or("?"), "up");
  EXPECT_FALSE(sleeper->exited());
  EXPECT_FALSE(sleeper->readLine(50ms));  // nothing more within the limit
  sleeper->kill(SIGKILL);
  EXPECT_EQ(sleeper->exited(), 128 + SIGKILL);

  // A program that ignores SIGTERM is killed after the grace time.
  auto stubborn =
      Child::spawn({"/bin/sh", "-c", "trap '' TERM; echo up; while :; do sleep 1; done"});
  ASSERT_TRUE(stubborn);
  // The trap is set before this line is printed; stopping earlier could end the shell with plain
  // SIGTERM.
  ASSERT_EQ(stubborn->readLine().value_or("?"), "up");
  EXPECT_EQ(stubborn->stop(100ms), 128 + SIGKILL);

  auto missing = Child::spawn({"/nonexistent/program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "spawn /nonexistent/program: no such file or directory");
}

TEST(Child, RunKeepsBothOutputsEnvironmentAndDescriptors) {
  testsupport::TempDir dir;
  auto r = testsupport::run({"/bin/sh", "-c", "echo \"out $QORV_SUPPORT_X\"; echo err >&2; exit 1"},
                            {.extraEnv = {"QORV_SUPPORT_X=yes"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 1);
  EXPECT_EQ(r->out, "out yes\n");
  EXPECT_EQ(r->err, "err\n");

  // A replaced environment, output into files, a pipe handed over as descriptor 3.
  int p[2];
  // Close-on-exec keeps the pipe's original descriptors from leaking into the child, which gets
  // the write end as descriptor 3.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto c = Child::spawn({"/bin/sh", "-c", "echo \"[$HOME]\"; echo ready >&3; echo e >&2"},
                        {.env = std::vector<std::string>{"PATH=/usr/bin:/bin"},
                         .stdoutPath = dir / "out",
                         .stderrPath = dir / "err",
                         .stdinNull = true,
                         .fds = {{p[1], 3}}});
  ::close(p[1]);
  ASSERT_TRUE(c) << c.error().text();
  std::string pending;
  // The parent's own write end is closed by now, so the pipe reaches its end if the child dies
  // without writing.
  EXPECT_EQ(testsupport::readLine(p[0], pending, 30s).value_or("?"), "ready");
  ::close(p[0]);
  EXPECT_EQ(c->wait(), 0);
  // HOME is not in the replaced environment, so it expands to nothing.
  EXPECT_EQ(core::readFile(dir / "out").value_or("?"), "[]\n");
  EXPECT_EQ(core::readFile(dir / "err").value_or("?"), "e\n");

  // Both outputs in one place, only the handed descriptors open, a process group of its own.
  int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec: a child would inherit it
  ASSERT_GE(leaked, 0);
  // "leaked" is printed only if the descriptor is still open in the shell, "leader" only if the
  // shell's group ID equals its own PID; the expected text has the second and lacks the first.
  auto own = testsupport::run(
      {"/bin/sh", "-c",
       "echo out; echo err >&2; [ -e /proc/self/fd/" + std::to_string(leaked) +
           " ] && echo leaked; [ \"$(ps -o pgid= $$ | tr -d ' ')\" = \"$$\" ] && echo leader"},
      {.stderrToStdout = true, .closeOtherFds = true, .newProcessGroup = true});
  ::close(leaked);
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(own->out, "out\nerr\nleader\n");
}

// Whether pid names a live process (not a zombie waiting for its parent).
bool alive(pid_t pid) {
  auto stat = core::readFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return false;
  // The name in parentheses may itself hold a ')', so the last one counts. The state letter is two
  // characters on: in "42 (sh) S 1" the bracket is at index 6 and S at 8.
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

TEST(Keeper, EndsWhatTheStartLeftRunningAndRunsTheStopCommand) {
  // Both cases leave a sleep in the background and write down its PID; the second also fails,
  // since a failed start must not let the process escape.
  struct Case {
    const char* name;
    const char* start;
    int status;
  } cases[] = {{"start succeeds", "sleep 600 & echo $! >\"$1/pid\"; echo started", 0},
               {"start fails after forking", "sleep 600 & echo $! >\"$1/pid\"; exit 3", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    pid_t pid = 0;
    {
      auto k = testsupport::Keeper::start({.start = c.start,
                                           .stop = "echo stopped >\"$1/stopped\"",
                                           .args = {dir.path()},
                                           .outputPath = dir / "out"});
      ASSERT_TRUE(k) << k.error().text();
      EXPECT_EQ(k->startStatus(), c.status);
      // A missing file gives 0, which the next check rejects before alive() is asked.
      pid = std::atoi(core::readFile(dir / "pid").value_or("0").c_str());
      ASSERT_GT(pid, 0);
      EXPECT_TRUE(alive(pid));
      EXPECT_FALSE(fs::exists(dir / "stopped"));
    }
    // No polling here: the Keeper's destructor waits for its shell, and the shell runs the stop
    // command to its end before it signals the group and exits.
    EXPECT_TRUE(fs::exists(dir / "stopped"));
    // The orphan is reaped by whoever adopts it, soon after the signal.
    EXPECT_TRUE(testsupport::waitUntil([&] { return !alive(pid); }, 10s));
  }
}

#endif  // _WIN32

TEST(TempHome, PointsHomeAndConfigIntoAFolderThatGoesAway) {
  const char* before = std::getenv("HOME");
  std::string root;
  {
    testsupport::TempHome home;
    root = home.root();
    EXPECT_EQ(std::getenv("HOME"), home.home());
    EXPECT_EQ(std::getenv("XDG_CONFIG_HOME"), home.home() + "/.config");
    EXPECT_TRUE(fs::is_directory(home.xdg()));
  }
  EXPECT_FALSE(fs::exists(root));
  if (before) {
    EXPECT_STREQ(std::getenv("HOME"), before);
  } else {
    // HOME was absent before, so it must be unset again, not left empty.
    EXPECT_EQ(std::getenv("HOME"), nullptr);
  }
}

TEST(HttpServer, AnswersKeepsRequestsAndCanMisbehave) {
  testsupport::HttpServer srv([](const testsupport::HttpRequest& r) {
    // Promises 10 bytes but sends 5 before the connection closes, so the client must report an
    // error and not a short body.
    if (r.target == "/raw")
      return testsupport::HttpAnswer{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"};
    if (r.target == "/drop") return testsupport::HttpAnswer{.drop = true};
    return testsupport::HttpAnswer::json(201, R"({"got":")" + r.body + R"("})");
  });
  core::http::Client client;
  auto ctx = core::Context::background();
  for (int i = 0; i < 3; ++i) {
    auto r = client.send(ctx, {.method = "POST",
                               .url = srv.url("/a"),
                               .headers = {{"X-Test", "v"}},
                               .body = std::to_string(i)});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, R"({"got":")" + std::to_string(i) + R"("})");
    EXPECT_EQ(r->header("content-type"), "application/json");
  }
  // Counted before /raw and /drop, which end their connections and make the client open another.
  EXPECT_EQ(srv.connections(), 1);  // kept alive
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].method, "POST");
  EXPECT_EQ(reqs[2].body, "2");
  // Sent as X-Test; the lookup ignores case.
  EXPECT_EQ(reqs[2].header("x-test"), "v");

  EXPECT_FALSE(client.send(ctx, {.url = srv.url("/raw")}));
  EXPECT_FALSE(client.send(ctx, {.url = srv.url("/drop")}));
}

TEST(DevServer, StartsOnALoopbackPortAndAnswers) {
  const std::string token(64, 'b');
  testsupport::DevServer dev(testsupport::DevServer::tokenArgs({token}));
  ASSERT_TRUE(dev.ok());
  EXPECT_TRUE(dev.url().starts_with("http://127.0.0.1:")) << dev.url();
  // The answer is a JSON array of the tokens, so this shows that the start argument reached the
  // service.
  EXPECT_EQ(dev.request("GET", "/_dev/tokens").body, "[\"" + token + "\"]");
  auto freePort = testsupport::freeLoopbackPort();
  EXPECT_GT(freePort, 0);
}

}  // namespace
