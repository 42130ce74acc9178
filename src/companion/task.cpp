/*
 * Runs a body on its own thread with a context that can be cancelled, and builds on that a task
 * that can be replaced. RestartableTask holds runMu_ through a whole start or stop but does not
 * hold mu_ while it waits for a task to end, so cancel() need not wait for a stop in progress.
 */
#include "companion/task.h"

namespace companion {

Task::Task(std::function<void(const core::Context&)> body, const core::Context& parent)
    : body_(std::move(body)), ctx_(core::Context::background()) {
  auto [ctx, cancel] = parent.withCancel();
  ctx_ = ctx;
  cancel_ = cancel;
}

Task::~Task() {
  cancel();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();  // the task destroys its own handle: let the thread finish by itself
    else
      thread_.join();
  }
}

void Task::run() {
  thread_ = std::thread([this] {
    body_(ctx_);
    done_.set();
  });
}

void Task::cancel() {
  if (cancel_) cancel_();
}

void Task::wait() {
  // A task that was never run has no thread to set done_, so waiting on it would block for good.
  if (!thread_.joinable()) return;
  done_.wait();
  if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void stopTask(std::mutex& mu, std::unique_ptr<Task>& slot) {
  std::unique_ptr<Task> t;
  {
    std::lock_guard lk(mu);
    t = std::move(slot);
  }
  if (!t) return;
  t->cancel();
  t->wait();
}

RestartableTask::RestartableTask(Steps steps) : steps_(std::move(steps)) {}

RestartableTask::~RestartableTask() {
  std::lock_guard run(runMu_);
  stopTask(mu_, task_);
}

bool RestartableTask::restart() {
  std::lock_guard run(runMu_);
  stopRunning();
  return startPrepared();
}

void RestartableTask::start() {
  std::lock_guard run(runMu_);
  {
    std::lock_guard lk(mu_);
    // A finished task may still sit in the slot; it does not count as running, and startPrepared()
    // replaces it.
    if (task_ && !task_->finished()) return;
  }
  startPrepared();
}

void RestartableTask::stop() {
  std::lock_guard run(runMu_);
  stopRunning();
}

void RestartableTask::cancel() {
  std::lock_guard lk(mu_);
  if (task_) task_->cancel();
}

void RestartableTask::stopRunning() {
  std::function<void()> ended;
  if (steps_.stopping) ended = steps_.stopping();
  stopTask(mu_, task_);
  if (ended) ended();
}

bool RestartableTask::startPrepared() {
  Body body = steps_.prepare();
  if (!body) return false;
  auto task = std::make_unique<Task>(std::move(body));
  // The task is stored before it runs, so cancel() can reach it from its first step. This pointer
  // is kept because the slot takes the ownership.
  Task* t = task.get();
  {
    std::lock_guard lk(mu_);
    task_ = std::move(task);
  }
  // runMu_ keeps every other start and stop out, so the task is still the one just stored.
  t->run();
  return true;
}

}  // namespace companion
