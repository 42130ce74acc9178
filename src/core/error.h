// Error values: a text and an optional cause, compared by identity through the chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace core {

class Error {
 public:
  // An error with just a text.
  explicit Error(std::string text);
  // An error whose text already contains the cause's text (for texts like "x: <cause>: y");
  // Is() still finds the cause and its own causes.
  Error(std::string text, const Error& cause);

  const std::string& text() const { return node_->text; }
  // The directly wrapped error, or nullptr.
  const Error* cause() const { return node_->cause.get(); }
  // True when this error or any error it wraps is `target` (same identity, not same text).
  bool is(const Error& target) const;

  // "<prefix>: <text>", wrapping this error.
  Error wrap(std::string_view prefix) const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

// Sentinels are ordinary errors kept in one place and compared by identity.
inline Error sentinel(std::string text) {
  return Error(std::move(text));
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
// Error("<formatted>: <cause>") with the cause kept for identity checks.
template <class... Args>
Error wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return cause.wrap(fmt::format(f, std::forward<Args>(args)...));
}

// Outside text as an error or a log line quotes it: in double quotes with backslash escapes (\"
// \\ \n \t \r, \xNN for other control bytes and invalid UTF-8, printable UTF-8 kept as is).
std::string quote(std::string_view s);
// A file-system path quoted for a reader who must recognise it: as quote(), except that on
// Windows a backslash is the separator and stays single ("C:\Users\me"). Windows names cannot
// hold quotes or control bytes, so the escapes left cannot be mistaken for a name's own text.
std::string quotePath(std::string_view path);

// The text of an errno value ("no such file or directory"), lower case like the rest of the
// project's texts.
std::string errnoText(int err);
// "<op> <path>: <errno text>", the shape of file-system errors ("open /x/y: permission denied").
Error pathError(std::string_view op, std::string_view path, int err);

}  // namespace core

template <>
struct fmt::formatter<core::Error> : fmt::formatter<std::string_view> {
  auto format(const core::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
