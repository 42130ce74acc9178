// One request to the stand-in service: the first byte picks the method, the bytes up to the first
// newline are the target, the rest is the body (sent once as JSON and once as a form).
#include <cstddef>
#include <cstdint>
#include <string>

#include "devserver/service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* methods[] = {"GET", "POST", "PUT", "DELETE"};
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  devserver::Request req;
  req.method = methods[data[0] % 4];
  auto nl = in.find('\n');
  req.target = in.substr(0, nl);
  req.body = nl == std::string::npos ? "" : in.substr(nl + 1);
  // A fresh service per input: what one input stores never piles up over a run.
  devserver::Options o;
  o.tokens.push_back("t");
  devserver::Service svc(o);
  svc.setBaseUrl("http://127.0.0.1:1");
  // Injected delays would only make the fuzzer wait; the rule itself is still parsed.
  req.contentType = "application/json";
  (void)svc.handle(req);
  req.contentType = "application/x-www-form-urlencoded";
  (void)svc.handle(req);
  return 0;
}
