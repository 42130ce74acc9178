/*
 * Answers JSON calls with JSON text and runs them on a small pool of threads. submit() queues a
 * request, a worker in work() takes it, runCall() turns it into a reply, and done receives the
 * text. Queue, counters and stop flag sit in one shared state under one mutex.
 */
#include "platform/calls.h"

#include <fmt/format.h>

#include "core/log.h"

namespace platform {

std::string replyText(const core::Result<core::Json>& r) {
  core::Json reply = core::Json::object();
  if (r) {
    reply["result"] = *r;
  } else {
    reply["error"] = r.error().text();
  }
  return core::marshalJson(reply);
}

std::string runCall(const companion::Services& services, std::string_view request) {
  auto doc = core::parseJson(request);
  if (!doc) return replyText(core::fail(doc.error().wrap("bad call")));
  if (!doc->is_object()) return replyText(core::fail("bad call: not an object"));
  std::string name = core::jsonText(*doc, "name");
  if (name.empty()) return replyText(core::fail("bad call: no method name"));
  core::Json args = core::Json::array();
  if (auto it = doc->find("args"); it != doc->end() && !it->is_null()) args = *it;
  try {
    return replyText(services.call(name, args));
  } catch (const std::exception& e) {
    return replyText(core::failf("{}: {}", name, e.what()));
  }
}

CallRunner::CallRunner(const companion::Services& services, size_t maxThreads)
    : services_(services), maxThreads_(maxThreads), st_(std::make_shared<State>()) {}

CallRunner::~CallRunner() {
  shutdown(std::chrono::seconds(5));
}

void CallRunner::submit(std::string request, Done done) {
  {
    std::lock_guard lk(st_->mu);
    if (!st_->stopping) {
      // Queued before the check, so the new job counts. With one idle worker, a first job (1 < 1
      // is false) wakes it, and a second one arriving before it wakes (1 < 2) starts a thread.
      st_->queue.push_back({std::move(request), std::move(done)});
      // A new worker only when none is free, up to the limit; the rest wait in the queue.
      if (st_->idle < st_->queue.size() && threads_.size() < maxThreads_) {
        threads_.emplace_back([this] { work(); });
      } else {
        st_->cv.notify_one();
      }
      return;
    }
  }
  done(replyText(core::fail("the companion is shutting down")));
}

void CallRunner::work() {
  // Own reference to the state: a detached worker still locks it after the runner is destroyed.
  auto st = st_;
  std::unique_lock lk(st->mu);
  for (;;) {
    ++st->idle;
    st->cv.wait(lk, [&] { return st->stopping || !st->queue.empty(); });
    --st->idle;
    if (st->stopping) return;
    Job job = std::move(st->queue.front());
    st->queue.pop_front();
    ++st->busy;
    lk.unlock();
    job.done(runCall(services_, job.request));
    lk.lock();
    --st->busy;
    // Wakes all, since shutdown() waits on the same variable and a single wake could go to an idle
    // worker.
    st->cv.notify_all();
  }
}

bool CallRunner::shutdown(std::chrono::milliseconds timeout) {
  std::vector<std::thread> threads;
  bool ended;
  {
    std::unique_lock lk(st_->mu);
    st_->stopping = true;
    st_->queue.clear();
    st_->cv.notify_all();
    ended = st_->cv.wait_for(lk, timeout, [&] { return st_->busy == 0; });
    // Taken out under the lock, so a second shutdown, such as the destructor's after an explicit
    // call, finds no threads to join or detach.
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (ended) {
      t.join();
    } else {
      t.detach();
    }
  }
  if (!ended) core::log::warn("ui calls still running at shutdown");
  return ended;
}

}  // namespace platform
