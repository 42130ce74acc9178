// The process-wide structured logger: message, level and key-value attributes, handed to a
// handler (sink). The one default logger is the only global state of the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace core::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };
// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view levelName(Level l);

// One attribute value. Constructors are explicit about kinds so that a text literal never
// turns into a boolean.
class Value {
 public:
  enum class Kind { Text, Int, Uint, Float, Bool, Duration, Err };
  Value(std::string v) : kind_(Kind::Text), text_(std::move(v)) {}
  Value(std::string_view v) : kind_(Kind::Text), text_(v) {}
  Value(const char* v) : kind_(Kind::Text), text_(v) {}
  Value(bool v) : kind_(Kind::Bool), int_(v) {}
  Value(int v) : kind_(Kind::Int), int_(v) {}
  Value(long v) : kind_(Kind::Int), int_(v) {}
  Value(long long v) : kind_(Kind::Int), int_(v) {}
  Value(unsigned v) : kind_(Kind::Uint), int_(static_cast<int64_t>(v)) {}
  Value(unsigned long v) : kind_(Kind::Uint), int_(static_cast<int64_t>(v)) {}
  Value(unsigned long long v) : kind_(Kind::Uint), int_(static_cast<int64_t>(v)) {}
  Value(double v) : kind_(Kind::Float), float_(v) {}
  Value(float v) : kind_(Kind::Float), float_(v) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::Duration),
        int_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  Value(const core::Error& e) : kind_(Kind::Err), text_(e.text()) {}

  Kind kind() const { return kind_; }
  // The plain text form: texts as they are, errors as their text, numbers in decimal,
  // durations in the short form ("5s", "1m30s", "250ms").
  std::string plain() const;

 private:
  Kind kind_;
  std::string text_;
  int64_t int_ = 0;
  double float_ = 0;
};

struct Attr {
  std::string key;
  Value value;
  Attr(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
};
using Attrs = std::vector<Attr>;

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string message;
  Attrs attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool enabled(Level l) const = 0;
  virtual void handle(const Record& r) = 0;
  virtual std::shared_ptr<Handler> withAttrs(const Attrs& attrs) = 0;
  virtual std::shared_ptr<Handler> withGroup(std::string_view name) = 0;
};

class Logger {
 public:
  explicit Logger(std::shared_ptr<Handler> h) : handler_(std::move(h)) {}
  void log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::Debug, msg, attrs);
  }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::Info, msg, attrs);
  }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::Warn, msg, attrs);
  }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::Error, msg, attrs);
  }
  Logger with(const Attrs& attrs) const { return Logger(handler_->withAttrs(attrs)); }
  Logger withGroup(std::string_view name) const { return Logger(handler_->withGroup(name)); }
  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
};

// The process's default logger; until set it writes text to standard error.
Logger defaultLogger();
void setDefault(Logger l);

inline void debug(std::string_view msg, std::initializer_list<Attr> a = {}) {
  defaultLogger().debug(msg, a);
}
inline void info(std::string_view msg, std::initializer_list<Attr> a = {}) {
  defaultLogger().info(msg, a);
}
inline void warn(std::string_view msg, std::initializer_list<Attr> a = {}) {
  defaultLogger().warn(msg, a);
}
inline void error(std::string_view msg, std::initializer_list<Attr> a = {}) {
  defaultLogger().error(msg, a);
}

// The key=value text sink ("time=… level=INFO msg=\"…\" key=value"), info level and above.
// Bound attributes come before the record's own; groups prefix keys as "group.key".
class TextHandler : public Handler {
 public:
  explicit TextHandler(std::FILE* out);
  bool enabled(Level l) const override { return l >= Level::Info; }
  void handle(const Record& r) override;
  std::shared_ptr<Handler> withAttrs(const Attrs& attrs) override;
  std::shared_ptr<Handler> withGroup(std::string_view name) override;
  // The formatted line without its newline (exposed for tests).
  std::string format(const Record& r) const;

 private:
  struct Shared;
  TextHandler(std::shared_ptr<Shared> s, std::string prefix, std::string bound);
  std::shared_ptr<Shared> shared_;
  std::string groupPrefix_;
  std::string bound_;  // pre-formatted bound attributes, each with a leading blank
};

// Hands each record to every enabled sink in order; sink errors are ignored.
class FanoutHandler : public Handler {
 public:
  explicit FanoutHandler(std::vector<std::shared_ptr<Handler>> sinks) : sinks_(std::move(sinks)) {}
  bool enabled(Level l) const override;
  void handle(const Record& r) override;
  std::shared_ptr<Handler> withAttrs(const Attrs& attrs) override;
  std::shared_ptr<Handler> withGroup(std::string_view name) override;

 private:
  std::vector<std::shared_ptr<Handler>> sinks_;
};

// A duration in its shortest exact form: "0s", "1.5s", "250ms", "1m30s", "2h0m0s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace core::log
