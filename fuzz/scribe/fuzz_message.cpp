// Messages as a speech-to-text service might send them: decoding never crashes or throws, and
// an utterance made from one keeps the promises delivery relies on.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "scribe/engine.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = scribe::ElevenLabsMessage::decode(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  auto u = scribe::utteranceFrom(*m, 1'700'000'000'000'000'000);
  if (!u) return 0;
  require(!u->Body.empty() && u->Body.front() != ' ' && u->Body.back() != ' ');
  require(std::isfinite(u->Confidence));
  // What delivery sends of it is always a batch that reads back.
  scribe::SpeechBatch b{"0123456789abcdef", {*u}};
  auto back = scribe::SpeechBatch::decode(b.encode());
  require(back.has_value() && back->Utterances.size() == 1 && back->Utterances[0].Body == u->Body);
  return 0;
}
