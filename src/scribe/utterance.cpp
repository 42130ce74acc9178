/*
 * Turns speech records into JSON text and back. Encoding a batch nests each utterance's object in
 * one list; decoding takes the reverse path and checks types as it goes. Every decoder fills a
 * fresh local value and returns at the first error, so a caller gets a whole record or an error,
 * not a half-filled one.
 */
#include "scribe/utterance.h"

#include <fmt/format.h>

namespace scribe {

core::Json Utterance::toJson() const {
  core::Json j = core::Json::object();
  j["seq"] = Seq;
  j["started_at"] = core::formatRFC3339(StartedAt);
  j["duration_ms"] = DurationMS;
  j["body"] = Body;
  j["confidence"] = Confidence;
  return j;
}

core::Result<Utterance> Utterance::fromJson(const core::Json& j) {
  if (!j.is_object()) return core::fail("utterance is not an object");
  Utterance u;
  std::string at;
  if (auto s = core::readJsonInt(j, "seq", u.Seq); !s) return core::fail(s.error());
  if (auto s = core::readJsonText(j, "started_at", at); !s) return core::fail(s.error());
  if (auto s = core::readJsonInt(j, "duration_ms", u.DurationMS); !s) return core::fail(s.error());
  if (auto s = core::readJsonText(j, "body", u.Body); !s) return core::fail(s.error());
  if (auto s = core::readJsonFloat(j, "confidence", u.Confidence); !s) return core::fail(s.error());
  // `at` starts empty, and an empty text leaves StartedAt at kZeroTime; only a non-empty one has
  // to parse.
  if (!at.empty()) {
    auto t = core::parseRFC3339(at);
    if (!t) return core::fail(core::wrapf(t.error(), "started_at"));
    u.StartedAt = *t;
  }
  return u;
}

std::string SpeechBatch::encode() const {
  core::Json j = core::Json::object();
  j["session"] = Session;
  core::Json list = core::Json::array();
  for (const auto& u : Utterances) list.push_back(u.toJson());
  j["utterances"] = std::move(list);
  return core::marshalJson(j);
}

core::Result<SpeechBatch> SpeechBatch::decode(std::string_view text) {
  auto j = core::parseJson(text);
  if (!j) return core::fail(j.error());
  if (!j->is_object()) return core::fail("batch is not an object");
  SpeechBatch b;
  if (auto s = core::readJsonText(*j, "session", b.Session); !s) return core::fail(s.error());
  auto it = j->find("utterances");
  // A missing or null list gives a batch without utterances; any other value that is not an array
  // fails.
  if (it != j->end() && !it->is_null()) {
    if (!it->is_array()) return core::fail("utterances: not a list");
    for (size_t i = 0; i < it->size(); ++i) {
      auto u = Utterance::fromJson((*it)[i]);
      // One bad element fails the whole batch. The index counts from 0, so a fault in the third
      // element is reported under "utterance 2".
      if (!u) return core::fail(core::wrapf(u.error(), "utterance {}", i));
      b.Utterances.push_back(std::move(*u));
    }
  }
  return b;
}

core::Result<SpeechResult> SpeechResult::decode(std::string_view text) {
  auto j = core::parseJson(text);
  if (!j) return core::fail(j.error());
  if (!j->is_object()) return core::fail("answer is not an object");
  SpeechResult r;
  if (auto s = core::readJsonInt(*j, "stored", r.Stored); !s) return core::fail(s.error());
  if (auto s = core::readJsonInt(*j, "duplicate", r.Duplicate); !s) return core::fail(s.error());
  if (auto s = core::readJsonInt(*j, "dropped", r.Dropped); !s) return core::fail(s.error());
  return r;
}

}  // namespace scribe
