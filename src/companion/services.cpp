#include "companion/services.h"

#include <fmt/format.h>

namespace companion {

void Services::add(std::string_view service, std::string_view method, Method m) {
  std::string name = fmt::format("{}{}.{}", kServicePrefix, service, method);
  // Must come before the assignment, which creates the key. Adding a name again replaces the
  // method but keeps its first place in the order.
  if (!methods_.contains(name)) order_.push_back(name);
  methods_[name] = std::move(m);
}

core::Result<core::Json> Services::call(std::string_view name, const core::Json& args) const {
  std::string qualified(name);
  // "TrackerService.Status" becomes "main.TrackerService.Status"; a name that has the prefix stays
  // as it is.
  if (!name.starts_with(kServicePrefix)) qualified = std::string(kServicePrefix) + qualified;
  auto it = methods_.find(qualified);
  if (it == methods_.end()) return core::failf("unknown method {}", core::quote(name));
  const core::Json& list = args.is_null() ? core::Json::array() : args;
  if (!list.is_array()) return core::failf("{}: arguments must be a list", qualified);
  try {
    return it->second(list);
  } catch (const std::exception& e) {
    // A library exception inside a method must not cross into the shell.
    return core::failf("{}: {}", qualified, e.what());
  }
}

namespace {
// The pointer leads into args and is valid only as long as args is. Index 2 in a list of two gives
// "missing argument 3".
core::Result<const core::Json*> arg(const core::Json& args, size_t i) {
  if (!args.is_array() || i >= args.size()) return core::failf("missing argument {}", i + 1);
  return &args[i];
}
}  // namespace

core::Result<std::string> argText(const core::Json& args, size_t i) {
  auto a = arg(args, i);
  if (!a) return core::fail(a.error());
  if (!(*a)->is_string()) return core::failf("argument {} must be a string", i + 1);
  return (*a)->get<std::string>();
}

core::Result<bool> argBool(const core::Json& args, size_t i) {
  auto a = arg(args, i);
  if (!a) return core::fail(a.error());
  if (!(*a)->is_boolean()) return core::failf("argument {} must be a boolean", i + 1);
  return (*a)->get<bool>();
}

core::Result<int64_t> argInt(const core::Json& args, size_t i) {
  auto a = arg(args, i);
  if (!a) return core::fail(a.error());
  if ((*a)->is_number_integer()) return (*a)->get<int64_t>();
  if ((*a)->is_number_float()) {
    double d = (*a)->get<double>();
    // A whole number written as a float is accepted: 3.0 gives 3, while 3.5 is cut to 3, differs
    // and fails.
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  return core::failf("argument {} must be an integer", i + 1);
}

std::optional<std::string> argOptionalText(const core::Json& args, size_t i) {
  if (!args.is_array() || i >= args.size() || !args[i].is_string()) return std::nullopt;
  return args[i].get<std::string>();
}

core::Result<core::Json> argObject(const core::Json& args, size_t i) {
  auto a = arg(args, i);
  if (!a) return core::fail(a.error());
  if (!(*a)->is_object()) return core::failf("argument {} must be an object", i + 1);
  return **a;
}

}  // namespace companion
