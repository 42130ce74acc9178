/*
 * Turns log calls into records and carries them through handlers to lines of text. Logger::log
 * asks the handler whether the level is wanted, stamps a Record and passes it on; TextHandler
 * formats and writes it, while FanoutHandler repeats the question for each of its sinks. Deriving
 * a handler with attributes or a group builds new objects and leaves the receiver as it was. Text
 * handlers derived from one another share a stream and its mutex, and the process default sits
 * behind a mutex of its own.
 */
#include "core/log.h"

#include <charconv>
#include <mutex>

#include "core/timefmt.h"

namespace core::log {

std::string_view levelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "INFO";
}

namespace {

// Under a second one unit with its fraction ("250ms", "1.5µs"); from a second on, hours,
// minutes and seconds with the fraction on the seconds ("2h0m0s", "1m30.5s").
std::string durationString(int64_t ns) {
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating the smallest int64_t would overflow. Adding 1 first keeps the negation in range, and
  // the 1 is given back in unsigned arithmetic, so -2^63 yields 2^63.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  // Digits come off the low end, and zeros are skipped until the first non-zero one: with prec 3,
  // 1500 gives ".5" and returns 1, while 1050 gives ".05" because the inner zero counts.
  auto frac = [](uint64_t v, int prec, std::string& dst) -> uint64_t {
    // Writes ".ddd" of the lowest prec digits (trailing zeros dropped) and returns v / 10^prec.
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) dst = "." + digits + dst;
    return v;
  };
  if (u < 1000000000ULL) {
    std::string unit;
    int prec;
    if (u < 1000ULL) {
      return (neg ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string tail;
    uint64_t whole = frac(u, prec, tail);
    out = std::to_string(whole) + tail + unit;
  } else {
    // Built from the right, each larger unit put in front. For 90.5 s, secs is 90 and tail ".5",
    // so "30.5s" becomes "1m30.5s". Smaller units stay even when zero, as in "2h0m0s".
    std::string tail;
    uint64_t secs = frac(u, 9, tail);
    out = std::to_string(secs % 60) + tail + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return (neg ? "-" : "") + out;
}

std::string floatString(double v) {
  // Without a precision, to_chars writes the shortest text that reads back as the same double, at
  // most 24 characters, so the buffer is large enough.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// slog's text handler quotes a value when it is empty or holds a blank, '=', '"' or a
// non-printable character.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  // The bytes must be unsigned: as signed chars, those from 0x80 up would be negative, compare
  // below the blank and force quotes around all non-ASCII text.
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
  }
  return false;
}

void appendText(std::string& out, std::string_view s) {
  if (needsQuoting(s))
    out += core::quote(s);
  else
    out.append(s);
}

void appendAttr(std::string& out, std::string_view prefix, const Attr& a) {
  out.push_back(' ');
  // Prefix and key are joined before the quoting check, so a key with a blank is quoted as one
  // unit, group included.
  appendText(out, std::string(prefix) + a.key);
  out.push_back('=');
  appendText(out, a.value.plain());
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  return durationString(d.count());
}

std::string Value::plain() const {
  switch (kind_) {
    case Kind::Text:
    case Kind::Err:
      return text_;
    case Kind::Int:
      return std::to_string(int_);
    case Kind::Uint:
      // Unsigned values are kept as their bit pattern in int_, so 2^64 - 1 is stored as -1 and
      // this cast restores it.
      return std::to_string(static_cast<uint64_t>(int_));
    case Kind::Float:
      return floatString(float_);
    case Kind::Bool:
      return int_ ? "true" : "false";
    case Kind::Duration:
      return durationString(int_);
  }
  return {};
}

void Logger::log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // Asking first spares a disabled level the clock read and the copies of message and attributes.
  if (!handler_->enabled(l)) return;
  Record r{std::chrono::system_clock::now(), l, std::string(msg), Attrs(attrs)};
  handler_->handle(r);
}

namespace {
std::mutex& defaultMutex() {
  static std::mutex mu;
  return mu;
}
// Hands out a reference to the slot itself, so callers hold defaultMutex while they read or assign
// it. It is created on first use, which lets code running during static initialisation log too.
std::shared_ptr<Handler>& defaultHandler() {
  static std::shared_ptr<Handler> h = std::make_shared<TextHandler>(stderr);
  return h;
}
}  // namespace

Logger defaultLogger() {
  std::lock_guard lk(defaultMutex());
  return Logger(defaultHandler());
}

// Loggers fetched earlier share ownership of the old handler and keep writing to it; only later
// calls to defaultLogger see the new one.
void setDefault(Logger l) {
  std::lock_guard lk(defaultMutex());
  defaultHandler() = l.handler();
}

// The stream is not closed here, so it must outlive every handler that shares this state.
struct TextHandler::Shared {
  std::mutex mu;
  std::FILE* out;
};

TextHandler::TextHandler(std::FILE* out) : shared_(std::make_shared<Shared>()) {
  shared_->out = out;
}

TextHandler::TextHandler(std::shared_ptr<Shared> s, std::string prefix, std::string bound)
    : shared_(std::move(s)), groupPrefix_(std::move(prefix)), bound_(std::move(bound)) {}

std::string TextHandler::format(const Record& r) const {
  std::string line = "time=" + core::formatRFC3339Millis(r.time);
  line += " level=";
  line += levelName(r.level);
  line += " msg=";
  appendText(line, r.message);
  line += bound_;
  for (const auto& a : r.attrs) appendAttr(line, groupPrefix_, a);
  return line;
}

// Formatting happens before the lock is taken. The line and its newline go out in one locked
// write, so lines from related handlers do not mix.
void TextHandler::handle(const Record& r) {
  std::string line = format(r);
  line.push_back('\n');
  std::lock_guard lk(shared_->mu);
  std::fwrite(line.data(), 1, line.size(), shared_->out);
  std::fflush(shared_->out);
}

// The prefix in force now is baked into the text: an attribute bound before withGroup("g") stays
// "a=1", one bound after it becomes "g.a=1".
std::shared_ptr<Handler> TextHandler::withAttrs(const Attrs& attrs) {
  std::string bound = bound_;
  for (const auto& a : attrs) appendAttr(bound, groupPrefix_, a);
  return std::shared_ptr<Handler>(new TextHandler(shared_, groupPrefix_, std::move(bound)));
}

std::shared_ptr<Handler> TextHandler::withGroup(std::string_view name) {
  if (name.empty()) return std::shared_ptr<Handler>(new TextHandler(shared_, groupPrefix_, bound_));
  return std::shared_ptr<Handler>(
      new TextHandler(shared_, groupPrefix_ + std::string(name) + ".", bound_));
}

bool FanoutHandler::enabled(Level l) const {
  for (const auto& s : sinks_)
    if (s->enabled(l)) return true;
  return false;
}

void FanoutHandler::handle(const Record& r) {
  for (const auto& s : sinks_) {
    // A true result from enabled means only that some sink wants the level, so each is asked
    // again; a Debug record must not reach a TextHandler, which starts at Info.
    if (s->enabled(r.level)) {
      Record copy = r;
      s->handle(copy);
    }
  }
}

std::shared_ptr<Handler> FanoutHandler::withAttrs(const Attrs& attrs) {
  std::vector<std::shared_ptr<Handler>> derived;
  for (const auto& s : sinks_) derived.push_back(s->withAttrs(attrs));
  return std::make_shared<FanoutHandler>(std::move(derived));
}

std::shared_ptr<Handler> FanoutHandler::withGroup(std::string_view name) {
  std::vector<std::shared_ptr<Handler>> derived;
  for (const auto& s : sinks_) derived.push_back(s->withGroup(name));
  return std::make_shared<FanoutHandler>(std::move(derived));
}

}  // namespace core::log
