// The PUBG poller: asks the server for the player's PUBG overview every two minutes, or at once
// when poked (the UI opening the PUBG view), keeps the last answer and emits it as pubg:recent.
// A failed fetch keeps the last answer's matches and sets its problem to the error's text.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "companion/pubg.h"
#include "companion/task.h"
#include "core/context.h"
#include "core/http.h"
#include "core/queue.h"

namespace companion {

class Companion;

class PubgWorker : public Worker {
 public:
  // `c` gives the configuration and the event sink; it outlives the worker.
  explicit PubgWorker(Companion& c);
  ~PubgWorker();  // stops the poller and waits for it
  PubgWorker(const PubgWorker&) = delete;
  PubgWorker& operator=(const PubgWorker&) = delete;

  // (Re)starts the poller: a running one is stopped and waited for first, the kept overview is
  // dropped (recent() says "loading" until the new poller's first answer), and the new poller
  // fetches at once.
  void start() override;
  // Stops the poller and waits for it; a fetch in progress is aborted. The overview stays.
  void stop() override;
  // Asks the poller for a fetch now, without waiting. A wake-up already pending absorbs it.
  void poke();
  // The last overview (problem "loading" and nothing else before the first), and a poke.
  PubgOverview recent();
  // One fetch with the live configuration, stored and emitted as pubg:recent.
  void refresh(const core::Context& ctx, core::http::Client& client);

 private:
  RestartableTask::Body prepare();
  std::function<void()> stopping();

  Companion& c_;

  std::mutex mu_;                           // guards everything below
  std::shared_ptr<core::Queue<int>> poke_;  // capacity one: a pending wake-up or none
  std::optional<PubgOverview> last_;

  // The poller; declared last, so that it ends before the state it reports to goes.
  RestartableTask task_{{[this] { return prepare(); }, [this] { return stopping(); }}};
};

}  // namespace companion
