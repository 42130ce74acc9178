// UI calls from either shell: the request text {"name": "main.Service.Method", "args": [...]}
// is answered with {"result": value} or {"error": "text"}. Service methods may block (network,
// dialogs), so they run on worker threads, never on the thread that carries the UI.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "companion/services.h"
#include "core/json.h"

namespace platform {

// The reply text for a method's outcome.
std::string replyText(const core::Result<core::Json>& r);
// Decodes the request and calls the method; every failure becomes an error reply.
std::string runCall(const companion::Services& services, std::string_view request);

class CallRunner {
 public:
  using Done = std::move_only_function<void(std::string reply)>;

  explicit CallRunner(const companion::Services& services, size_t maxThreads = 16);
  ~CallRunner();
  CallRunner(const CallRunner&) = delete;
  CallRunner& operator=(const CallRunner&) = delete;

  // Runs the request on a worker; `done` gets the reply on that worker. After shutdown() the
  // request is answered at once with an error.
  void submit(std::string request, Done done);

  // Takes no more calls, drops queued ones and waits up to `timeout` for those under way.
  // False when some are still running (their threads are left behind).
  bool shutdown(std::chrono::milliseconds timeout);

 private:
  struct Job {
    std::string request;
    Done done;
  };
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Job> queue;
    size_t idle = 0;
    size_t busy = 0;
    bool stopping = false;
  };
  void work();

  const companion::Services& services_;
  size_t maxThreads_;
  std::shared_ptr<State> st_;
  std::vector<std::thread> threads_;  // guarded by st_->mu
};

}  // namespace platform
