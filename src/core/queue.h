// A bounded queue between tasks (a buffered channel): non-blocking puts and takes for a thread
// that must never wait (audio), waits that end with a context or a deadline for everybody else,
// and closing, after which takes drain what is left and then report the end. A queue of
// capacity one is a wake-up: a pending poke or none.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "core/context.h"

namespace core {

template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : cap_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  size_t capacity() const { return cap_; }
  size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

  // False when the queue is full or closed; v is moved from only when it went in.
  bool tryPut(T&& v) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || items_.size() >= cap_) return false;
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
    return true;
  }

  std::optional<T> tryTake() {
    std::optional<T> v;
    {
      std::lock_guard lk(mu_);
      if (items_.empty()) return std::nullopt;
      v = std::move(items_.front());
      items_.pop_front();
    }
    cv_.notify_all();
    return v;
  }

  bool tryPut(const T& v) {
    T copy = v;
    return tryPut(std::move(copy));
  }

  // Waits for room; false when the context ended first or the queue is closed.
  bool put(const Context& ctx, T&& v) {
    auto wake = wakeOn(ctx);
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return closed_ || ctx.done() || items_.size() < cap_; });
      if (closed_ || ctx.done()) return false;
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
    return true;
  }

  enum class Got { Item, Closed, Done, Timeout };

  // Waits for an item until the context ends or `until` passes. An ended context wins over
  // waiting items; a closed queue still hands out what it holds before it reports Closed.
  Got take(const Context& ctx, T& out, Clock::time_point until = Clock::time_point::max()) {
    auto wake = wakeOn(ctx);
    {
      std::unique_lock lk(mu_);
      auto ready = [&] { return !items_.empty() || closed_ || ctx.done(); };
      if (until == Clock::time_point::max())
        cv_.wait(lk, ready);
      else if (!cv_.wait_until(lk, until, ready))
        return Got::Timeout;
      if (ctx.done()) return Got::Done;
      if (!items_.empty()) {
        out = std::move(items_.front());
        items_.pop_front();
      } else {
        return Got::Closed;
      }
    }
    cv_.notify_all();
    return Got::Item;
  }

  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  // Wakes every waiter when ctx ends; the registration is made before the queue's lock is taken,
  // because an ended context runs the callback at once.
  Context::Registration wakeOn(const Context& ctx) {
    return ctx.onDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  size_t cap_;
  bool closed_ = false;
};

}  // namespace core
