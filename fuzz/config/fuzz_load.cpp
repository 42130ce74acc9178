// config.json from arbitrary bytes: reading never crashes, and whatever reads back writes out
// to bytes that read back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto cfg = config::unmarshalConfig(bytes);
  if (!cfg) return 0;
  (void)config::validateConfig(*cfg);
  cfg->normalize();
  std::string out = config::marshalConfig(*cfg);
  auto again = config::unmarshalConfig(out);
  if (!again || config::marshalConfig(*again) != out) std::abort();
  return 0;
}
