// Cancellation context: cancel, deadline, children, and waits that end early on cancellation.
// A Context is a cheap shared handle; copies observe the same state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace core {

using Clock = std::chrono::steady_clock;

// Identity sentinels: ctx.err() returns one of them (or a wrap of one).
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // The root: never cancelled, no deadline.
  static Context background();

  // A child cancelled by the returned function or when this context ends.
  std::pair<Context, CancelFunc> withCancel() const;
  // A child that also ends at the deadline.
  std::pair<Context, CancelFunc> withDeadline(Clock::time_point deadline) const;
  std::pair<Context, CancelFunc> withTimeout(Clock::duration d) const;

  bool done() const;
  // Why the context ended; nullopt while it is live.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Blocks for d or until the context ends; true when the full time passed.
  bool sleep(Clock::duration d) const;
  // Blocks until the context ends or the timeout passes; true when it ended.
  bool waitDone(Clock::duration timeout) const;

  // Runs fn once when the context ends (at once when it has already ended). The returned
  // handle unregisters on destruction; fn never runs after that destructor returns.
  class Registration {
   public:
    Registration();
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };
  Registration onDone(std::function<void()> fn) const;

  struct State;  // shared state, defined in context.cpp

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// A one-shot completion signal (a worker's "done" channel).
class Signal {
 public:
  Signal();
  void set();
  bool isSet() const;
  void wait() const;
  // True when the signal was set before the timeout.
  bool waitFor(Clock::duration timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace core
