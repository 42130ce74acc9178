// A worker's task: its cancellation handle, its completion signal and the thread that runs it;
// the task a worker restarts, and what the coordinator asks of a worker.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/context.h"

namespace companion {

class Task {
 public:
  // Prepares the task; nothing runs until run(). The body gets a context that ends on cancel().
  explicit Task(std::function<void(const core::Context&)> body,
                const core::Context& parent = core::Context::background());
  ~Task();  // cancels and joins
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  void run();
  void cancel();
  // Waits for the body to return (the completion signal), then joins the thread.
  void wait();
  bool finished() const { return done_.isSet(); }
  const core::Signal& done() const { return done_; }

 private:
  std::function<void(const core::Context&)> body_;
  core::Context ctx_;
  core::CancelFunc cancel_;
  core::Signal done_;
  std::thread thread_;
};

// Takes the task out of `slot` under `mu`, then cancels it and waits for it outside the lock, so
// the task's last steps may take `mu`. An empty slot returns at once.
void stopTask(std::mutex& mu, std::unique_ptr<Task>& slot);

// What the coordinator starts and stops (Companion's list of workers).
class Worker {
 public:
  virtual ~Worker() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
};

// A worker's task, stopped and started again on a new configuration. Start and stop are
// serialised from their first step to their last, so overlapping restarts never leave two tasks
// running; a stop cancels the task and waits for it holding no lock the task's last steps take.
class RestartableTask {
 public:
  using Body = std::function<void(const core::Context&)>;
  struct Steps {
    // Runs with no task running and builds the next one (from a copy of the configuration); an
    // empty body leaves the worker stopped.
    std::function<Body()> prepare;
    // Runs before the running task is cancelled; what it returns runs once the task has ended.
    std::function<std::function<void()>()> stopping;
  };

  explicit RestartableTask(Steps steps);
  ~RestartableTask();  // cancels and waits, without the steps
  RestartableTask(const RestartableTask&) = delete;
  RestartableTask& operator=(const RestartableTask&) = delete;

  // Stops what runs, then starts a task from `prepare`. True when a task was started.
  bool restart();
  // Starts a task from `prepare` unless one runs (a cancelled one that has not ended yet counts).
  void start();
  // Cancels the task and waits for it; returns at once when none runs.
  void stop();
  // Cancels the task without waiting for it.
  void cancel();

 private:
  void stopRunning();  // with runMu_ held
  bool startPrepared();

  Steps steps_;
  std::mutex runMu_;  // serialises start and stop; taken before mu_
  std::mutex mu_;     // guards task_
  std::unique_ptr<Task> task_;
};

}  // namespace companion
