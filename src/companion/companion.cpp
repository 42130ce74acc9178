#include "companion/companion.h"

#include "core/log.h"

namespace companion {

Companion::Companion(config::Config c) : cfg_(std::move(c)) {}

// The workers' own destructors stop them, in reverse order of declaration, while the
// configuration and the shell handle they use still exist.
Companion::~Companion() = default;

void Companion::emit(std::string_view event, const core::Json& payload) {
  if (App* a = app(); a != nullptr) a->emit(event, payload);
}

config::Config Companion::configCopy() const {
  std::lock_guard lk(cfgMu_);
  return cfg_;
}

core::Result<config::Config> Companion::updateConfig(
    const std::function<core::Status(config::Config&)>& change) {
  std::lock_guard writer(configWriteMu_);
  config::Config copy = configCopy();
  if (auto s = change(copy); !s) return core::fail(s.error());
  if (auto s = config::saveConfig(copy); !s) return core::fail(s.error());
  {
    std::lock_guard lk(cfgMu_);
    cfg_ = copy;
    configProblem_.clear();  // the file on disk is good again
  }
  return copy;
}

void Companion::setConfigProblem(std::string problem) {
  std::lock_guard lk(cfgMu_);
  configProblem_ = std::move(problem);
}

std::string Companion::configProblem() const {
  std::lock_guard lk(cfgMu_);
  return configProblem_;
}

void Companion::startWorkers() {
  for (const auto& w : workers_) w.worker->start();
}

void Companion::stopWorkers() {
  // A running calibration ends first, uncovering the displays and switching its filters back on.
  camera_.stop();
  for (auto w = workers_.rbegin(); w != workers_.rend(); ++w) {
    w->worker->stop();
    if (w->awaited) core::log::info("worker stopped", {{"worker", w->name}});
  }
}

void Companion::restartWorkers() {
  for (const auto& w : workers_) {
    if (!w.restartOnConfig) continue;
    w.worker->stop();
    w.worker->start();
  }
}

}  // namespace companion
