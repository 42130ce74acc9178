/*
 * Runs a function on its own thread and lets the owner cancel it and wait for its end. The
 * constructor derives a cancellable context from the parent, and run() starts the thread, which
 * sets the completion signal once the body has returned. cancel() only asks: wait() comes back
 * when the body notices its context and returns.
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
  // A task that was never run has no thread, so this returns at once instead of blocking on a
  // signal nobody will set.
  if (!thread_.joinable()) return;
  done_.wait();
  if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void stopTask(std::mutex& mu, std::unique_ptr<Task>& slot) {
  std::unique_ptr<Task> t;
  {
    std::lock_guard lk(mu);
    // Of two concurrent stops, one gets the task and the other finds the slot empty.
    t = std::move(slot);
  }
  if (!t) return;
  t->cancel();
  t->wait();
}

}  // namespace companion
