/*
 * Converts utterances, speech batches and server answers between structs and JSON. Each decoder
 * checks that it holds an object, then runs its members through the shared typed readers, and the
 * first failing member ends the decode with that reader's error. A batch hands its list elements
 * one by one to the utterance decoder, and encoding mirrors this through toJson. Members with
 * other names are ignored.
 */
#include "scribe/utterance.h"

#include <fmt/format.h>

namespace scribe {

namespace {

// Member readers in the strictness of a typed decode: absent or null keeps the zero value, a
// member of the wrong kind fails.
core::Status readInt(const core::Json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // The test is on the JSON type, not the value: 3 passes, while 3.0 is a floating-point number
  // and fails.
  if (!it->is_number_integer() && !it->is_number_unsigned())
    return core::failf("{}: not an integer", key);
  out = it->get<int64_t>();
  return {};
}

core::Status readFloat(const core::Json& j, const char* key, double& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // Integers count as numbers too, so a confidence written as 1 decodes to 1.0.
  if (!it->is_number()) return core::failf("{}: not a number", key);
  out = it->get<double>();
  return {};
}

core::Status readText(const core::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return core::failf("{}: not a string", key);
  out = it->get<std::string>();
  return {};
}

}  // namespace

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
  // find on a non-object yields end(), so without this check a list or a string would decode as an
  // utterance with default fields.
  if (!j.is_object()) return core::fail("utterance is not an object");
  Utterance u;
  std::string at;
  if (auto s = readInt(j, "seq", u.Seq); !s) return core::fail(s.error());
  if (auto s = readText(j, "started_at", at); !s) return core::fail(s.error());
  if (auto s = readInt(j, "duration_ms", u.DurationMS); !s) return core::fail(s.error());
  if (auto s = readText(j, "body", u.Body); !s) return core::fail(s.error());
  if (auto s = readFloat(j, "confidence", u.Confidence); !s) return core::fail(s.error());
  // An absent, null or empty started_at leaves StartedAt at kZeroTime; other text must parse or
  // the utterance fails.
  if (!at.empty()) {
    auto t = core::parseRFC3339(at);
    if (!t) return core::fail(core::wrapf(t.error(), "started_at"));
    u.StartedAt = *t;
  }
  return u;
}

std::string speechBatch::encode() const {
  core::Json j = core::Json::object();
  j["session"] = Session;
  // Made an array explicitly because a default Json is null; a batch without utterances is thus
  // written as [].
  core::Json list = core::Json::array();
  for (const auto& u : Utterances) list.push_back(u.toJson());
  j["utterances"] = std::move(list);
  return core::marshalJson(j);
}

core::Result<speechBatch> speechBatch::decode(std::string_view text) {
  auto j = core::parseJson(text);
  if (!j) return core::fail(j.error());
  if (!j->is_object()) return core::fail("batch is not an object");
  speechBatch b;
  if (auto s = readText(*j, "session", b.Session); !s) return core::fail(s.error());
  auto it = j->find("utterances");
  if (it != j->end() && !it->is_null()) {
    if (!it->is_array()) return core::fail("utterances: not a list");
    for (size_t i = 0; i < it->size(); ++i) {
      // One bad element fails the whole batch, so no partial list is returned. The index in the
      // error counts from 0: a fault in the second element reads "utterance 1".
      auto u = Utterance::fromJson((*it)[i]);
      if (!u) return core::fail(core::wrapf(u.error(), "utterance {}", i));
      b.Utterances.push_back(std::move(*u));
    }
  }
  return b;
}

core::Result<speechResult> speechResult::decode(std::string_view text) {
  auto j = core::parseJson(text);
  if (!j) return core::fail(j.error());
  if (!j->is_object()) return core::fail("answer is not an object");
  speechResult r;
  // A counter the server leaves out stays 0, so an empty object is a valid answer.
  if (auto s = readInt(*j, "stored", r.Stored); !s) return core::fail(s.error());
  if (auto s = readInt(*j, "duplicate", r.Duplicate); !s) return core::fail(s.error());
  if (auto s = readInt(*j, "dropped", r.Dropped); !s) return core::fail(s.error());
  return r;
}

}  // namespace scribe
