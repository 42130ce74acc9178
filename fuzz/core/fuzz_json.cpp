// Any bytes as JSON from outside: parsing never crashes and never builds a document nested deeper
// than the limit; a parsed document prints as JSON that parses again to the same shape.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

int depthOf(const core::Json& j) {
  int deepest = 0;
  if (j.is_structured())
    for (const auto& v : j) deepest = std::max(deepest, depthOf(v));
  return j.is_structured() ? deepest + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto j = core::parseJson(text);
  if (!j) {
    require(!j.error().text().empty());
    return 0;
  }
  require(depthOf(*j) <= core::kMaxJsonDepth);
  std::string printed = core::marshalJson(*j);
  auto again = core::parseJson(printed);
  require(again.has_value());
  require(depthOf(*again) == depthOf(*j) && again->size() == j->size());
  return 0;
}
