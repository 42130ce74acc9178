// What the desktop shell and its window process say to each other, one JSON object per
// MessageChannel frame (platform/channel.h): the types below, with their encode and decode. The
// window process shows the page and forwards what happens in it; the companion answers calls and
// decides what a close means.
//
// companion → window
//   {"show": true}                        map the window and raise it
//   {"hide": true}                        unmap it (the page stays loaded)
//   {"event": name, "payload": value}     an event for the page
//   {"reply": id, "text": reply}          the answer to call `id` ({"result"} or {"error"})
//   {"pick": id, "folder": bool, "title": text, "filters": [{"name", "patterns": [...]}],
//    "startAt": path}                     open a file dialog on the window
// window → companion
//   {"call": id, "request": text}         the page's call {"name", "args"}
//   {"close": true}                       the window's close button was pressed
//   {"open": url}                         a web link in the page (for the default browser)
//   {"picked": id, "path": path}          the dialog's answer (an empty path: cancelled)
//   {"log": "info"|"warn", "msg": text, "attrs": {key: text}}
//   {"loaded": true}                      the page has finished loading
// Closing the companion's end of the socket ends the window process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"

namespace platform::windowproto {

// Replies may carry large results (a calibration preview); calls are small.
inline constexpr size_t kMaxToWindow = size_t{512} << 20;
inline constexpr size_t kMaxFromWindow = size_t{64} << 20;

// ---- companion → window ----
struct Show {};
struct Hide {};
struct Event {
  std::string name;
  core::Json payload;
};
struct Reply {
  uint64_t id = 0;
  std::string text;  // {"result": …} or {"error": …}
};
struct Filter {
  std::string name;
  std::vector<std::string> patterns;
};
struct Pick {
  uint64_t id = 0;
  bool folder = false;
  std::string title;
  std::vector<Filter> filters;
  std::string startAt;
};
using ToWindow = std::variant<Show, Hide, Event, Reply, Pick>;

// ---- window → companion ----
struct Call {
  uint64_t id = 0;
  std::string request;  // {"name", "args"}
};
struct Close {};
struct Open {
  std::string url;
};
struct Picked {
  uint64_t id = 0;
  std::string path;  // empty: cancelled
};
struct Log {
  bool warn = false;  // else info
  std::string msg;
  std::vector<std::pair<std::string, std::string>> attrs;
};
struct Loaded {};
using FromWindow = std::variant<Call, Close, Open, Picked, Log, Loaded>;

namespace detail {

inline uint64_t id(const core::Json& m, const char* key) {
  const auto& v = m[key];
  return v.is_number_unsigned() ? v.get<uint64_t>() : 0;
}

template <class... F>
struct Overloads : F... {
  using F::operator()...;
};
// GCC deduces the aggregate's arguments by itself; clang 16 still needs the guide.
template <class... F>
Overloads(F...) -> Overloads<F...>;

}  // namespace detail

inline core::Json encode(const ToWindow& message) {
  return std::visit(detail::Overloads{
                        [](const Show&) {
                          return core::Json{{"show", true}};
                        },
                        [](const Hide&) {
                          return core::Json{{"hide", true}};
                        },
                        [](const Event& e) {
                          return core::Json{{"event", e.name}, {"payload", e.payload}};
                        },
                        [](const Reply& r) {
                          return core::Json{{"reply", r.id}, {"text", r.text}};
                        },
                        [](const Pick& p) {
                          core::Json filters = core::Json::array();
                          for (const auto& f : p.filters)
                            filters.push_back({{"name", f.name}, {"patterns", f.patterns}});
                          return core::Json{{"pick", p.id},
                                            {"folder", p.folder},
                                            {"title", p.title},
                                            {"filters", std::move(filters)},
                                            {"startAt", p.startAt}};
                        },
                    },
                    message);
}

inline core::Json encode(const FromWindow& message) {
  return std::visit(detail::Overloads{
                        [](const Call& c) {
                          return core::Json{{"call", c.id}, {"request", c.request}};
                        },
                        [](const Close&) {
                          return core::Json{{"close", true}};
                        },
                        [](const Open& o) {
                          return core::Json{{"open", o.url}};
                        },
                        [](const Picked& p) {
                          return core::Json{{"picked", p.id}, {"path", p.path}};
                        },
                        [](const Log& l) {
                          core::Json attrs = core::Json::object();
                          for (const auto& [k, v] : l.attrs) attrs[k] = v;
                          return core::Json{{"log", l.warn ? "warn" : "info"},
                                            {"msg", l.msg},
                                            {"attrs", std::move(attrs)}};
                        },
                        [](const Loaded&) {
                          return core::Json{{"loaded", true}};
                        },
                    },
                    message);
}

// What the window is told; nothing for a message it does not know. Missing or mistyped fields
// read as empty.
inline std::optional<ToWindow> decodeToWindow(const core::Json& m) {
  if (!m.is_object()) return std::nullopt;
  if (m.contains("event")) {
    const auto& name = m["event"];
    return Event{name.is_string() ? name.get<std::string>() : std::string(),
                 m.value("payload", core::Json())};
  }
  if (m.contains("reply")) return Reply{detail::id(m, "reply"), core::jsonText(m, "text")};
  if (m.contains("show")) return Show{};
  if (m.contains("hide")) return Hide{};
  if (m.contains("pick")) {
    Pick p{detail::id(m, "pick"),
           core::jsonBool(m, "folder"),
           core::jsonText(m, "title"),
           {},
           core::jsonText(m, "startAt")};
    if (auto filters = m.find("filters"); filters != m.end() && filters->is_array()) {
      for (const auto& f : *filters) {
        Filter filter{core::jsonText(f, "name"), {}};
        if (auto pats = f.find("patterns"); pats != f.end() && pats->is_array()) {
          for (const auto& pat : *pats)
            if (pat.is_string()) filter.patterns.push_back(pat.get<std::string>());
        }
        p.filters.push_back(std::move(filter));
      }
    }
    return p;
  }
  return std::nullopt;
}

// What the companion is told; nothing for a message it does not know.
inline std::optional<FromWindow> decodeFromWindow(const core::Json& m) {
  if (!m.is_object()) return std::nullopt;
  if (auto call = m.find("call"); call != m.end() && call->is_number_unsigned())
    return Call{call->get<uint64_t>(), core::jsonText(m, "request")};
  if (m.contains("close")) return Close{};
  if (m.contains("open")) return Open{core::jsonText(m, "open")};
  if (m.contains("log")) {
    Log l{core::jsonText(m, "log") == "warn", core::jsonText(m, "msg"), {}};
    if (auto a = m.find("attrs"); a != m.end() && a->is_object()) {
      for (const auto& [k, v] : a->items())
        l.attrs.emplace_back(k, v.is_string() ? v.get<std::string>() : core::marshalJson(v));
    }
    return l;
  }
  if (m.contains("picked")) return Picked{detail::id(m, "picked"), core::jsonText(m, "path")};
  if (m.contains("loaded")) return Loaded{};
  return std::nullopt;
}

}  // namespace platform::windowproto
