// The stand-in service (qorv-devserver) as a child process on a free loopback port, ended by its
// PID when the object goes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/http.h"
#include "support/child.h"

namespace testsupport {

class DevServer {
 public:
  // Starts it with --listen 127.0.0.1:0 and args ("--token", …) and reads its first line. A
  // server that does not come up is a test failure (ADD_FAILURE) and leaves ok() false.
  explicit DevServer(std::vector<std::string> args = {});
  // The arguments that make each token valid from the start.
  static std::vector<std::string> tokenArgs(const std::vector<std::string>& tokens);

  bool ok() const { return !url_.empty(); }
  // "http://127.0.0.1:PORT"
  const std::string& url() const { return url_; }
  Child& child() { return *child_; }

  // One request to it (for the /_dev/ inspection and control endpoints); a transport error is a
  // test failure and gives an empty response.
  core::http::Response request(const std::string& method, const std::string& path,
                               const std::string& body = {},
                               const std::string& contentType = "application/json");

 private:
  std::optional<Child> child_;
  std::string url_;
};

}  // namespace testsupport
