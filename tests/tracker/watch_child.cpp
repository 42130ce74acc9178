// Runs the tracker engine over a replay folder with a remembered-deliveries file, as one start
// of the companion does, and prints what happens ("decoded <id> <state>", "pushed <id>",
// "spooled <id>", "beat"), until it is stopped or killed.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "core/context.h"
#include "tracker/engine.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: tracker_watch_child DIR OUTBOX STATE_FILE URL TOKEN\n");
    return 2;
  }
  std::freopen("/dev/null", "w", stderr);
  std::mutex mu;  // a flush on the engine's task and the hooks print one line at a time
  auto say = [&](const std::string& line) {
    std::lock_guard lk(mu);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  tracker::Options o;
  o.Dir = argv[1];
  o.Outbox = argv[2];
  o.StateFile = argv[3];
  o.ServerURL = argv[4];
  o.Token = argv[5];
  o.Poll = std::chrono::milliseconds(20);
  o.FlushEvery = std::chrono::milliseconds(20);
  o.Hooks.Decoded = [&](const tracker::MatchDecoded& m) {
    say("decoded " + m.ReplayID + " " + (m.Delivery.empty() ? "new" : m.Delivery));
  };
  o.Hooks.Pushed = [&](const std::string& id) { say("pushed " + id); };
  o.Hooks.Spooled = [&](const std::string& id, const core::Error&) { say("spooled " + id); };
  o.Hooks.Heartbeat = [&](const tracker::Heartbeat&) { say("beat"); };
  // SIGTERM ends the watch as quitting the companion does; SIGKILL is the crash.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  auto [ctx, cancel] = core::Context::background().withCancel();
  std::thread([&term, cancel = cancel] {
    int sig = 0;
    sigwait(&term, &sig);
    cancel();
  }).detach();
  tracker::Engine e(o);
  auto st = e.Run(ctx);
  return st ? 0 : 1;
}
