/*
 * Tests the coordinator's configuration updates and event emission, the task helpers that workers
 * are built on, and the JSON text of two records. The configuration tests go through updateConfig
 * and then compare the live copy with what loadConfig reads back from a temporary directory. The
 * task tests run real threads: the bodies block on their context until they are cancelled, and the
 * steps they record under a mutex show the order in which stop, cancel and restart act.
 */
#include "companion/companion.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "support/companion/recording_app.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace {

using namespace std::chrono_literals;

// Points XDG_CONFIG_HOME at a temporary directory, so the saves made by updateConfig land there.
// Member order matters: root_ is read from tmp_ and xdg_ takes root_, and on teardown the override
// goes before the directory.
class CoordinatorTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"qorv-companion"};
  const std::string root_ = tmp_.path();
  testsupport::ScopedEnv xdg_{"XDG_CONFIG_HOME", root_};
};

TEST_F(CoordinatorTest, FailedChangeOrSaveLeavesLiveConfiguration) {
  config::Config start;
  start.ServerURL = "https://a.test";
  companion::Companion c(start);

  // The callback itself succeeds here, so the refusal comes from saveConfig, which rejects the
  // token. The store-back comes after the save and is never reached.
  auto refused = c.updateConfig([](config::Config& cfg) {
    cfg.HookToken = "not-a-token";
    return core::Status{};
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(c.configCopy(), start);

  // Now the callback edits its copy and then fails. The edit must vanish with the copy, and the
  // callback's own error text must come back unchanged.
  auto vetoed = c.updateConfig([](config::Config& cfg) -> core::Status {
    cfg.DevMode = true;
    return core::fail("no");
  });
  ASSERT_FALSE(vetoed);
  EXPECT_EQ(vetoed.error().text(), "no");
  EXPECT_EQ(c.configCopy(), start);

  auto ok = c.updateConfig([](config::Config& cfg) {
    cfg.DevMode = true;
    return core::Status{};
  });
  ASSERT_TRUE(ok);
  EXPECT_TRUE(c.configCopy().DevMode);
  // Reads the file back, since a successful update has to leave disk and memory equal.
  auto loaded = config::loadConfig();
  EXPECT_FALSE(loaded.err);
  EXPECT_EQ(loaded.cfg, c.configCopy());
}

TEST_F(CoordinatorTest, OverlappingWritersKeepEveryEdit) {
  companion::Companion c(config::Config{});
  // 8 threads with 10 increments each must end at 80, given that OBSPort starts at 0. Any lost
  // update gives a smaller number.
  constexpr int kWriters = 8, kEach = 10;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto r = c.updateConfig([](config::Config& cfg) {
          cfg.OBSPort += 1;  // a read-modify-write that loses counts when writers interleave
          return core::Status{};
        });
        ASSERT_TRUE(r);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.configCopy().OBSPort, kWriters * kEach);
  // The file must hold the final count too. That works because the save happens under
  // configWriteMu_; outside it, an older copy could be written last.
  EXPECT_EQ(config::loadConfig().cfg.OBSPort, kWriters * kEach);
}

TEST(WorkerTask, StopOfIdleTaskReturnsAndStopWaitsForTheTask) {
  std::mutex mu;
  std::unique_ptr<companion::Task> task;
  std::string problem;
  companion::stopTask(mu, task);  // nothing running: returns

  std::atomic<bool> ended{false};
  {
    std::lock_guard lk(mu);
    // The hour is just an upper bound: cancellation ends the wait. The body then needs mu, so
    // stopTask must not hold mu while it waits for the task, or both would block forever.
    task = std::make_unique<companion::Task>([&](const core::Context& ctx) {
      ctx.waitDone(1h);
      // The task's last step may take the mutex before it signals completion.
      std::lock_guard inner(mu);
      problem = "stopped";
      ended = true;
    });
    task->run();
  }
  // Has to cancel, wait for the body and clear the pointer, which the checks below confirm one by
  // one.
  companion::stopTask(mu, task);
  EXPECT_TRUE(ended);
  std::lock_guard lk(mu);
  EXPECT_EQ(task, nullptr);
  EXPECT_EQ(problem, "stopped");
}

// The order of one restart: the running task is told to stop, ends (its last step may take the
// worker's lock), the stop's follow-up runs, and only then is the next task prepared.
TEST(WorkerTask, RestartEndsTheRunningTaskBeforePreparingTheNext) {
  std::mutex mu;
  std::vector<std::string> steps;
  auto note = [&](std::string s) {
    std::lock_guard lk(mu);
    steps.push_back(std::move(s));
  };
  int generation = 0;
  bool prepareGivesNothing = false;
  // When false, holds a cancelled body back from ending, which lets the test see whether a call
  // waits for it.
  std::atomic<bool> mayEnd{true};
  companion::RestartableTask task({
      .prepare = [&]() -> companion::RestartableTask::Body {
        if (prepareGivesNothing) return {};
        // Counted after the early return, so a prepare that yields nothing uses up no number.
        int n = ++generation;
        note(fmt::format("prepare {}", n));
        // n is captured by value because it is a local of prepare and gone by the time the body
        // runs. The rest is captured by reference and is declared before task, so it outlives the
        // task.
        return [&, n](const core::Context& ctx) {
          note(fmt::format("run {}", n));
          ctx.waitDone(1h);
          while (!mayEnd) std::this_thread::yield();
          note(fmt::format("end {}", n));
        };
      },
      .stopping = [&]() -> std::function<void()> {
        // Noted when a stop begins; the returned function is the follow-up that runs once the task
        // has ended.
        note("stopping");
        return [&] { note("stopped"); };
      },
  });
  // Polls until the step has been recorded. It searches the whole list, so the steps waited for
  // carry their generation number to stay distinct.
  auto waitFor = [&](const std::string& step) {
    for (;;) {
      {
        std::lock_guard lk(mu);
        if (std::find(steps.begin(), steps.end(), step) != steps.end()) return;
      }
      std::this_thread::yield();
    }
  };

  EXPECT_TRUE(task.restart());
  waitFor("run 1");
  EXPECT_TRUE(task.restart());
  waitFor("run 2");
  task.start();  // runs already: nothing happens
  task.stop();
  task.stop();  // nothing runs: returns at once
  // Read without mu because stop() has returned and no body is running. The list opens with
  // "stopping", "stopped" and no "end", since the first restart stops an idle task; the second
  // stop() adds the same pair at the tail.
  EXPECT_EQ(steps,
            (std::vector<std::string>{"stopping", "stopped", "prepare 1", "run 1", "stopping",
                                      "end 1", "stopped", "prepare 2", "run 2", "stopping", "end 2",
                                      "stopped", "stopping", "stopped"}));

  steps.clear();
  prepareGivesNothing = true;
  EXPECT_FALSE(task.restart());  // nothing to run: stays stopped
  prepareGivesNothing = false;
  // From here the body cannot finish after cancellation. If cancel() waited for it, the line that
  // sets mayEnd again would never be reached.
  mayEnd = false;
  task.start();
  waitFor("run 3");
  task.cancel();  // returns although the task cannot end yet
  mayEnd = true;
  waitFor("end 3");
  // Stop after cancel, then start, must give a fresh run. It is number 4, because the empty
  // prepare above was not counted.
  task.stop();
  task.start();
  waitFor("run 4");
}

// Compares the marshalled text, so key names, key order and the form of the zero time are all
// fixed by it.
TEST(CoordinatorRecords, JsonShapes) {
  companion::MatchSummary m{"abc", core::kZeroTime, "battle_royale", 3, 100, 5, "decoded"};
  EXPECT_EQ(core::marshalJson(m.toJson()),
            R"({"replay_id":"abc","started_at":"0001-01-01T00:00:00Z","mode":"battle_royale",)"
            R"("placing":3,"lobby":100,"kills":5,"delivery":"decoded"})");
  // Sets the directory alone; the other values in the expected text are the record's defaults.
  companion::TrackerStatus s;
  s.Dir = "/d";
  EXPECT_EQ(core::marshalJson(s.toJson()),
            R"({"running":false,"dir":"/d","push_enabled":false,)"
            R"("last_beat":"0001-01-01T00:00:00Z","pending":0,"rejected":0,"problem":"",)"
            R"("dir_missing":false})");
}

TEST(CoordinatorEmit, WithoutShellNothingHappensWithShellEventsArrive) {
  companion::Companion c(config::Config{});
  c.emit("tracker:status", core::Json::object());  // no shell yet: dropped
  testsupport::RecordingApp app;
  c.setApp(&app);
  c.emit("log:line", "hello");
  // Exactly one event: the earlier emit was dropped, not queued for the shell that came later.
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].name, "log:line");
  EXPECT_EQ(app.events()[0].payload, "hello");
}

}  // namespace
