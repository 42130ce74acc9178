#include "companion/pubg_worker.h"

#include "companion/companion.h"

namespace companion {

PubgWorker::PubgWorker(Companion& c) : c_(c) {}

PubgWorker::~PubgWorker() {
  stop();
}

void PubgWorker::start() {
  std::lock_guard run(runMu_);
  stopRunning();

  auto poke = std::make_shared<scribe::Queue<int>>(1);
  auto task = std::make_unique<Task>([this, poke](const core::Context& ctx) {
    core::http::Client client;  // one per poller, so its connection is reused
    for (;;) {
      refresh(ctx, client);
      int wake = 0;
      auto got = poke->take(ctx, wake, core::Clock::now() + pubgPollEvery);
      if (got == scribe::Queue<int>::Got::Done || ctx.done()) return;
    }
  });
  Task* t = task.get();
  {
    std::lock_guard lk(mu_);
    task_ = std::move(task);
    poke_ = std::move(poke);
    last_.reset();
  }
  // start and stop are serialised by runMu_, so the task is still the one just stored.
  t->run();
}

void PubgWorker::stop() {
  std::lock_guard run(runMu_);
  stopRunning();
}

void PubgWorker::stopRunning() {
  std::unique_ptr<Task> task;
  {
    std::lock_guard lk(mu_);
    task = std::move(task_);
    poke_.reset();
  }
  if (!task) return;
  // Outside the lock: the poller's last refresh may take it.
  task->cancel();
  task->wait();
}

void PubgWorker::poke() {
  std::shared_ptr<scribe::Queue<int>> q;
  {
    std::lock_guard lk(mu_);
    q = poke_;
  }
  if (q) q->tryPut(1);  // dropped when a wake-up is pending already
}

PubgOverview PubgWorker::recent() {
  std::optional<PubgOverview> last;
  {
    std::lock_guard lk(mu_);
    last = last_;
  }
  poke();
  if (last) return *last;
  PubgOverview loading;
  loading.Problem = kPubgLoading;
  return loading;
}

void PubgWorker::refresh(const core::Context& ctx, core::http::Client& client) {
  auto fetched = fetchPubgOverview(ctx, c_.configCopy(), client);
  // A poller being stopped reports nothing: its cancelled fetch says nothing about the server.
  if (!fetched && ctx.done()) return;
  PubgOverview next;
  {
    std::lock_guard lk(mu_);
    if (fetched) {
      next = std::move(*fetched);
    } else {
      if (last_) next = *last_;
      next.Problem = fetched.error().text();
    }
    last_ = next;
  }
  c_.emit("pubg:recent", next.toJson());
}

}  // namespace companion
