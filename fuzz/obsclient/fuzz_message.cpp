// Messages as an OBS peer might send them: reading never crashes or throws, and what is read
// keeps the promises the client relies on.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "obsclient/protocol.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = obsclient::parseMessage(text);
  if (!m) return 0;
  require(m->op >= 0 && m->d.is_object());
  if (m->op == obsclient::OpRequestResponse) require(!m->requestId.empty());
  if (auto h = obsclient::readHello(*m)) {
    require(h->rpcVersion >= 1);
    if (h->auth) require(!h->auth->challenge.empty() && !h->auth->salt.empty());
  }
  if (auto r = obsclient::readResponse(*m)) {
    require(r->data.is_object());
    if (!r->ok) require(r->error("GetVersion").text().starts_with("request GetVersion: "));
  }
  // What the client sends back is always valid JSON, whatever texts came in.
  auto out = obsclient::encode(obsclient::OpRequest, m->d);
  require(core::parseJson(out).has_value());
  return 0;
}
