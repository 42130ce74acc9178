// The bound services: methods called by qualified name ("main.TrackerService.Status") with
// positional JSON arguments and a JSON result. Both shells dispatch UI calls through this.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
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

  // Registers a typed method. Each parameter is taken from the positional argument at its place:
  // std::string, bool, int64_t, core::Json (an object), std::optional<std::string> (a text, or
  // nothing when absent or not a text); the first that does not fit fails with an error naming
  // it. The result is the answer: a value, a record with toJson(), a list of records, any of
  // these in a core::Result, or a core::Status (null on success).
  template <class F>
  void bind(std::string_view service, std::string_view method, F f) {
    add(service, method, typed(std::function(std::move(f))));
  }

  // Calls by qualified name; the prefix may be left out. Unknown names and bad arguments fail
  // with a text; a method's error text is passed through unchanged.
  core::Result<core::Json> call(std::string_view name, const core::Json& args) const;

  // Qualified names in registration order.
  std::vector<std::string> names() const { return order_; }

 private:
  template <class R, class... A>
  static Method typed(std::function<R(A...)> f);

  std::map<std::string, Method, std::less<>> methods_;
  std::vector<std::string> order_;
};

// Argument helpers for method implementations: the i-th positional argument converted to the
// parameter type, or an error naming the argument.
core::Result<std::string> argText(const core::Json& args, size_t i);
core::Result<bool> argBool(const core::Json& args, size_t i);
core::Result<int64_t> argInt(const core::Json& args, size_t i);
core::Result<core::Json> argObject(const core::Json& args, size_t i);
std::optional<std::string> argOptionalText(const core::Json& args, size_t i);

namespace binding {

template <class T>
core::Result<T> arg(const core::Json& args, size_t i);
template <>
inline core::Result<std::string> arg(const core::Json& args, size_t i) {
  return argText(args, i);
}
template <>
inline core::Result<bool> arg(const core::Json& args, size_t i) {
  return argBool(args, i);
}
template <>
inline core::Result<int64_t> arg(const core::Json& args, size_t i) {
  return argInt(args, i);
}
template <>
inline core::Result<core::Json> arg(const core::Json& args, size_t i) {
  return argObject(args, i);
}
template <>
inline core::Result<std::optional<std::string>> arg(const core::Json& args, size_t i) {
  return argOptionalText(args, i);
}

template <class T>
concept Record = requires(const T& t) {
  { t.toJson() } -> std::convertible_to<core::Json>;
};
template <class T>
concept RecordList = requires { typename T::value_type; } && Record<typename T::value_type> &&
                     std::ranges::range<T>;
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<core::Result<T>> : std::true_type {};

template <class T>
core::Json toJson(const T& v) {
  if constexpr (Record<T>) {
    return v.toJson();
  } else if constexpr (RecordList<T>) {
    core::Json out = core::Json::array();
    for (const auto& e : v) out.push_back(e.toJson());
    return out;
  } else {
    return core::Json(v);
  }
}

template <class R>
core::Result<core::Json> answer(R r) {
  if constexpr (std::is_same_v<R, core::Status>) {
    if (!r) return core::fail(r.error());
    return core::Json(nullptr);
  } else if constexpr (IsResult<R>::value) {
    if (!r) return core::fail(r.error());
    return toJson(*r);
  } else {
    return toJson(r);
  }
}

}  // namespace binding

template <class R, class... A>
Services::Method Services::typed(std::function<R(A...)> f) {
  return [f = std::move(f)](const core::Json& args) -> core::Result<core::Json> {
    return [&]<size_t... I>(std::index_sequence<I...>)->core::Result<core::Json> {
      // In order, so that the first argument that does not fit is the one named.
      std::tuple<core::Result<std::decay_t<A>>...> got{binding::arg<std::decay_t<A>>(args, I)...};
      std::optional<core::Error> bad;
      ((bad || std::get<I>(got) ? void() : void(bad = std::get<I>(got).error())), ...);
      if (bad) return core::fail(*bad);
      return binding::answer(f(std::move(*std::get<I>(got))...));
    }
    (std::index_sequence_for<A...>{});
  };
}

}  // namespace companion
