// The bound services: methods called by qualified name ("main.TrackerService.Status") with
// positional JSON arguments and a JSON result. Both shells dispatch UI calls through this.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace companion {

// The fixed prefix of every qualified method name (the binding's module name).
inline constexpr std::string_view kServicePrefix = "main.";

class Services {
 public:
  // args is always a JSON array (possibly empty). A method that returns only an error gives
  // null on success.
  using Method = std::function<core::Result<core::Json>(const core::Json& args)>;

  // Registers "<service>.<method>" (without the prefix). Services register in their order.
  void add(std::string_view service, std::string_view method, Method m);

  // Calls by qualified name; the prefix may be left out. Unknown names and bad arguments fail
  // with a text; a method's error text is passed through unchanged.
  core::Result<core::Json> call(std::string_view name, const core::Json& args) const;

  // Qualified names in registration order.
  std::vector<std::string> names() const { return order_; }

 private:
  std::map<std::string, Method, std::less<>> methods_;
  std::vector<std::string> order_;
};

// Argument helpers for method implementations: the i-th positional argument converted to the
// parameter type, or an error naming the argument.
core::Result<std::string> argText(const core::Json& args, size_t i);
core::Result<bool> argBool(const core::Json& args, size_t i);
core::Result<int64_t> argInt(const core::Json& args, size_t i);
core::Result<core::Json> argObject(const core::Json& args, size_t i);

}  // namespace companion
