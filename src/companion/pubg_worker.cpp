#include "companion/pubg_worker.h"

#include "companion/companion.h"

namespace companion {

PubgWorker::PubgWorker(Companion& c) : c_(c) {}

PubgWorker::~PubgWorker() {
  stop();
}

void PubgWorker::start() {
  task_.restart();
}

RestartableTask::Body PubgWorker::prepare() {
  auto poke = std::make_shared<core::Queue<int>>(1);
  {
    std::lock_guard lk(mu_);
    poke_ = poke;
    last_.reset();
  }
  return [this, poke](const core::Context& ctx) {
    core::http::Client client;  // one per poller, so its connection is reused
    for (;;) {
      refresh(ctx, client);
      int wake = 0;
      auto got = poke->take(ctx, wake, core::Clock::now() + kPubgPollEvery);
      if (got == core::Queue<int>::Got::Done || ctx.done()) return;
    }
  };
}

void PubgWorker::stop() {
  task_.stop();
}

std::function<void()> PubgWorker::stopping() {
  // The poller's last refresh takes mu_; it is waited for outside it.
  std::lock_guard lk(mu_);
  poke_.reset();
  return {};
}

void PubgWorker::poke() {
  std::shared_ptr<core::Queue<int>> q;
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
