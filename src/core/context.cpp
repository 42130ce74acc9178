#include "core/context.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace core {

// Never destroyed: a detached deadline timer may still end its context while the process exits.
const Error& ErrCanceled() {
  static const Error* e = new Error("context canceled");
  return *e;
}
const Error& ErrDeadlineExceeded() {
  static const Error* e = new Error("context deadline exceeded");
  return *e;
}

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  struct Callback {
    uint64_t id;
    std::function<void()> fn;
  };
  std::list<Callback> callbacks;
  uint64_t nextId = 1;
  // Id of the callback running right now and the thread running it, so that unregistering from
  // another thread waits for it to finish while unregistering from inside it does not deadlock.
  uint64_t running = 0;
  std::thread::id runner;
  std::condition_variable runDone;
  // Keeps the parent's link to this state alive for as long as the child lives.
  std::optional<Context::Registration> parentLink;

  void cancel(const Error& why) {
    std::unique_lock lk(mu);
    if (err) return;
    err = why;
    cv.notify_all();
    while (!callbacks.empty()) {
      auto cb = std::move(callbacks.front());
      callbacks.pop_front();
      running = cb.id;
      runner = std::this_thread::get_id();
      lk.unlock();
      cb.fn();
      lk.lock();
      running = 0;
      runDone.notify_all();
    }
  }
};

struct Context::Registration::Impl {
  std::weak_ptr<Context::State> state;
  uint64_t id = 0;
};

Context::Registration::Registration() = default;
Context::Registration::Registration(Registration&&) noexcept = default;
Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Registration tmp(std::move(*this));
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!impl_) return;
  auto s = impl_->state.lock();
  if (!s) return;
  std::unique_lock lk(s->mu);
  for (auto it = s->callbacks.begin(); it != s->callbacks.end(); ++it) {
    if (it->id == impl_->id) {
      s->callbacks.erase(it);
      return;
    }
  }
  if (s->running == impl_->id && s->runner != std::this_thread::get_id()) {
    s->runDone.wait(lk, [&] { return s->running != impl_->id; });
  }
}

Context Context::background() {
  static const auto root = std::make_shared<State>();
  return Context(root);
}

Context::Registration Context::onDone(std::function<void()> fn) const {
  Registration r;
  std::unique_lock lk(state_->mu);
  if (state_->err) {
    lk.unlock();
    fn();
    return r;
  }
  uint64_t id = state_->nextId++;
  state_->callbacks.push_back({id, std::move(fn)});
  r.impl_ = std::make_unique<Registration::Impl>();
  r.impl_->state = state_;
  r.impl_->id = id;
  return r;
}

std::pair<Context, CancelFunc> Context::withCancel() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard lk(state_->mu);
    child->deadline = state_->deadline;
  }
  std::weak_ptr<State> weak = child;
  // Register after creating the child so that an already-ended parent ends the child at once.
  child->parentLink.emplace(onDone([weak, parent = state_.get()] {
    if (auto c = weak.lock()) {
      std::optional<Error> why;
      {
        std::lock_guard lk(parent->mu);
        why = parent->err;
      }
      c->cancel(why.value_or(ErrCanceled()));
    }
  }));
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->cancel(ErrCanceled());
  };
  return {Context(child), cancel};
}

std::pair<Context, CancelFunc> Context::withDeadline(Clock::time_point dl) const {
  auto [ctx, cancel] = withCancel();
  auto s = ctx.state_;
  {
    std::lock_guard lk(s->mu);
    if (s->deadline && *s->deadline <= dl) return {ctx, cancel};
    s->deadline = dl;
  }
  // The timer waits on the state's own condition variable, so a cancel wakes it at once; it keeps
  // the state alive until the deadline or the end, whichever comes first.
  std::thread([s, dl] {
    std::unique_lock lk(s->mu);
    s->cv.wait_until(lk, dl, [&] { return s->err.has_value(); });
    bool expired = !s->err.has_value();
    lk.unlock();
    if (expired) s->cancel(ErrDeadlineExceeded());
  }).detach();
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> Context::withTimeout(Clock::duration d) const {
  return withDeadline(Clock::now() + d);
}

bool Context::done() const {
  std::lock_guard lk(state_->mu);
  return state_->err.has_value();
}

std::optional<Error> Context::err() const {
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

bool Context::sleep(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lk(state_->mu);
  state_->cv.wait_until(lk, until, [&] { return state_->err.has_value(); });
  return !state_->err.has_value();
}

bool Context::waitDone(Clock::duration timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] { return state_->err.has_value(); });
}

struct Signal::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool set = false;
};

Signal::Signal() : state_(std::make_shared<State>()) {}
void Signal::set() {
  std::lock_guard lk(state_->mu);
  state_->set = true;
  state_->cv.notify_all();
}
bool Signal::isSet() const {
  std::lock_guard lk(state_->mu);
  return state_->set;
}
void Signal::wait() const {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->set; });
}
bool Signal::waitFor(Clock::duration timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] { return state_->set; });
}

}  // namespace core
