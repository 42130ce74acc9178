// Sets an environment variable for the life of the object and restores the old
// value (or its absence) afterwards. Setting TZ also re-reads the time zone.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "core/environment.h"

namespace testsupport {

class ScopedEnv {
 public:
  // value nullopt: the variable is unset for the scope.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    saved_ = core::getEnv(name_);
    core::setEnv(name_, value);
    if (name_ == "TZ") tzset();
  }
  ~ScopedEnv() {
    core::setEnv(name_, saved_);
    if (name_ == "TZ") tzset();
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace testsupport
