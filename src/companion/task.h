// A worker's task: its cancellation handle, its completion signal and the thread that runs it.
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

}  // namespace companion
