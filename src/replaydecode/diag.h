// Diagnostic JSON form of a decode result (the document is included in its own JSON form).
#pragma once

#include "core/json.h"
#include "replaydecode/decode.h"

namespace replaydecode {

core::Json toJson(const Candidate& c);
core::Json toJson(const TrackCandidate& t);
core::Json toJson(const NameJoin& n);
core::Json toJson(const DecodeResult& r);

}  // namespace replaydecode
