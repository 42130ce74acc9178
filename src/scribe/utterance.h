// The records that travel from the speech-to-text session to the server: one committed line of
// speech, the batch the speech hook takes (also the content of an outbox file), and its answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace scribe {

struct Utterance {
  int64_t Seq = 0;  // from 1 within one engine run, across reconnects
  core::TimePoint StartedAt = core::kZeroTime;
  int64_t DurationMS = 0;
  std::string Body;
  double Confidence = 0;

  // {"seq","started_at" (RFC 3339, local offset),"duration_ms","body","confidence"}
  core::Json toJson() const;
  static core::Result<Utterance> fromJson(const core::Json& j);
  bool operator==(const Utterance&) const = default;
};

struct SpeechBatch {
  std::string Session;  // 16 lower-case hex digits, one per engine
  std::vector<Utterance> Utterances;

  std::string encode() const;
  // Fails on anything that is not a batch object with well-typed members.
  static core::Result<SpeechBatch> decode(std::string_view text);
};

// The server's answer to a delivered batch.
struct SpeechResult {
  int64_t Stored = 0;
  int64_t Duplicate = 0;
  int64_t Dropped = 0;
  static core::Result<SpeechResult> decode(std::string_view text);
};

}  // namespace scribe
