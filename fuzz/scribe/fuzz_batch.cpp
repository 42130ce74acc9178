// Outbox files: whatever a file holds, reading it as a batch never crashes or throws, and a
// batch that reads is sent as a batch that reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scribe/utterance.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto b = scribe::SpeechBatch::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!b) return 0;
  auto again = scribe::SpeechBatch::decode(b->encode());
  require(again.has_value() && again->Session == b->Session &&
          again->Utterances.size() == b->Utterances.size());
  for (size_t i = 0; i < b->Utterances.size(); ++i)
    require(again->Utterances[i].Seq == b->Utterances[i].Seq &&
            again->Utterances[i].Body == b->Utterances[i].Body);
  return 0;
}
