/*
 * Parses a JSON script into steps for each session and picks the steps for a given session number.
 * parseScript accepts a list of sessions or a single one at the top level, and passes each through
 * parseSteps to parseStep, which turns one object into one action with its trigger and delay. The
 * first error at any level rejects the whole script, so a caller never gets part of one.
 */
#include "sttserver/script.h"

#include <algorithm>

namespace sttserver {

// The list is built on the first call and shared by later ones. parseStep does not consult it: an
// error step may name any non-empty type.
const std::vector<std::string>& errorMessageTypes() {
  static const std::vector<std::string> types = {
      "error",
      "auth_error",
      "quota_exceeded",
      "commit_throttled",
      "transcriber_error",
      "unaccepted_terms_error",
      "rate_limited",
      "input_error",
      "queue_overflow",
      "resource_exhausted",
      "session_time_limit_exceeded",
      "chunk_size_exceeded",
      "insufficient_audio_activity",
  };
  return types;
}

// Sessions count from 1 and the last entry serves all later ones: with two entries, session 1 gets
// the first and sessions 2 and 5 the second. Numbers below 1 are treated as 1. The reference
// points into this Script unless there are no sessions, so the Script must outlive it.
const SessionScript& Script::forSession(int n) const {
  static const SessionScript empty;
  if (sessions.empty()) return empty;
  size_t i = std::min(static_cast<size_t>(std::max(n, 1)), sessions.size()) - 1;
  return sessions[i];
}

core::Result<Step> parseStep(const core::Json& j) {
  if (!j.is_object()) return core::fail("script: a step must be an object");
  Step s;
  s.afterBytes = core::jsonInt(j, "after_bytes", 0);
  s.onCommit = core::jsonBool(j, "on_commit", false);
  s.delay = std::chrono::milliseconds(core::jsonInt(j, "delay_ms", 0));
  // Each action found adds one. Later blocks may overwrite kind and text set by earlier ones, but
  // such a mixed step is refused by the count at the end.
  int actions = 0;
  if (j.contains("partial")) {
    ++actions;
    s.kind = Step::Kind::Partial;
    s.text = core::jsonText(j, "partial");
  }
  if (j.contains("words")) {
    ++actions;
    s.kind = Step::Kind::Commit;
    const auto& ws = j["words"];
    if (!ws.is_array()) return core::fail("script: \"words\" must be a list");
    for (const auto& w : ws) {
      Word word;
      std::string type = "word";
      // The short form needs three items: ["hi", 0.1, 0.4] gives log probability 0 and type
      // "word". Times that are not numbers become 0.
      if (w.is_array() && w.size() >= 3 && w[0].is_string()) {
        word.text = w[0].get<std::string>();
        word.start = w[1].is_number() ? w[1].get<double>() : 0;
        word.end = w[2].is_number() ? w[2].get<double>() : 0;
        word.logprob = w.size() > 3 && w[3].is_number() ? w[3].get<double>() : 0;
      } else if (w.is_object()) {
        word.text = core::jsonText(w, "text");
        word.start = core::jsonFloat(w, "start");
        word.end = core::jsonFloat(w, "end");
        word.logprob = core::jsonFloat(w, "logprob");
        type = core::jsonText(w, "type", "word");
      } else {
        return core::fail("script: a word is [text, start, end, logprob] or an object");
      }
      // words and wordTypes run in parallel, so the two must grow together.
      s.words.push_back(std::move(word));
      s.wordTypes.push_back(std::move(type));
    }
    // Read only alongside "words". textSet tells an explicitly empty text from one that was not
    // given.
    if (j.contains("text")) {
      s.text = core::jsonText(j, "text");
      s.textSet = true;
    }
  }
  if (j.contains("send")) {
    ++actions;
    s.kind = Step::Kind::Send;
    s.message = j["send"];
  }
  if (j.contains("raw")) {
    ++actions;
    s.kind = Step::Kind::Raw;
    s.text = core::jsonText(j, "raw");
  }
  if (j.contains("error")) {
    ++actions;
    s.kind = Step::Kind::Error;
    s.errorType = core::jsonText(j, "error");
    s.text = core::jsonText(j, "error_text", "injected " + s.errorType);
    if (s.errorType.empty()) return core::fail("script: \"error\" needs a message type");
  }
  if (j.contains("huge")) {
    ++actions;
    s.kind = Step::Kind::Huge;
    s.size = static_cast<size_t>(core::jsonInt(j, "huge", 1100000));
  }
  if (j.contains("close")) {
    ++actions;
    s.kind = Step::Kind::Close;
    s.closeCode = static_cast<int>(core::jsonInt(j, "close", 1000));
    s.text = core::jsonText(j, "reason");
  }
  // Counted by value, not by presence: "drop": false is the same as leaving it out.
  if (core::jsonBool(j, "drop", false)) {
    ++actions;
    s.kind = Step::Kind::Drop;
  }
  if (actions != 1)
    return core::fail(
        "script: a step needs exactly one of partial, words, send, raw, error, huge, close, drop");
  return s;
}

namespace {

// An object without "steps" is a valid session that does nothing.
core::Result<SessionScript> parseSteps(const core::Json& j) {
  SessionScript out;
  if (!j.contains("steps")) return out;
  if (!j["steps"].is_array()) return core::fail("script: \"steps\" must be a list");
  for (const auto& st : j["steps"]) {
    auto s = parseStep(st);
    if (!s) return core::fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace

// A top-level object without "sessions" becomes one entry, which forSession then returns for every
// session. An empty "sessions" list is accepted too and gives sessions without steps.
core::Result<Script> parseScript(std::string_view text) {
  auto j = core::parseJson(text);
  if (!j) return core::fail(j.error().wrap("script"));
  if (!j->is_object()) return core::fail("script: must be an object");
  Script sc;
  if (j->contains("sessions")) {
    const auto& ss = (*j)["sessions"];
    if (!ss.is_array()) return core::fail("script: \"sessions\" must be a list");
    for (const auto& s : ss) {
      if (!s.is_object()) return core::fail("script: a session must be an object");
      auto steps = parseSteps(s);
      if (!steps) return core::fail(steps.error());
      sc.sessions.push_back(std::move(*steps));
    }
  } else {
    auto steps = parseSteps(*j);
    if (!steps) return core::fail(steps.error());
    sc.sessions.push_back(std::move(*steps));
  }
  return sc;
}

}  // namespace sttserver
