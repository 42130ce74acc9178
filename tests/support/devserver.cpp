/*
 * Runs the devserver program as a child process for a test and sends HTTP requests to it. The
 * constructor takes the server's address from the first line it prints, and request() puts that
 * address in front of each path. Failures are reported as gtest failures rather than thrown, so
 * the test goes on after them.
 */
#include "support/devserver.h"

#include <gtest/gtest.h>

#include "core/process.h"

namespace testsupport {

DevServer::DevServer(std::vector<std::string> args) {
  const std::string bin = QORV_DEVSERVER;
  if (!core::isExecutable(bin)) {
    ADD_FAILURE() << bin << " is missing: build the qorv-devserver target first";
    return;
  }
  // Port 0 lets the system choose a free port, so servers running side by side do not collide; the
  // printed line tells which one it was.
  std::vector<std::string> argv{bin, "--listen", "127.0.0.1:0"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = Child::spawn(argv);
  if (!child) {
    ADD_FAILURE() << child.error().text();
    return;
  }
  child_.emplace(std::move(*child));
  auto line = child_->readLine();
  constexpr std::string_view prefix = "listening on ";
  if (!line || !line->starts_with(prefix)) {
    ADD_FAILURE() << "devserver said: " << (line ? *line : line.error().text());
    return;
  }
  url_ = line->substr(prefix.size());
  while (!url_.empty() && url_.back() == '\r') url_.pop_back();
  // Whatever else it prints is read, so that it never blocks on a full pipe.
  child_->drain();
}

// Repeats the flag for each token: {"a", "b"} gives --token a --token b.
std::vector<std::string> DevServer::tokenArgs(const std::vector<std::string>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) {
    out.push_back("--token");
    out.push_back(t);
  }
  return out;
}

core::http::Response DevServer::request(const std::string& method, const std::string& path,
                                        const std::string& body, const std::string& contentType) {
  core::http::Client client;
  core::http::Request req;
  req.method = method;
  req.url = url_ + path;
  req.body = body;
  if (!body.empty()) req.headers.emplace_back("Content-Type", contentType);
  // Generous: an archive of tens of megabytes takes seconds to upload under Wine.
  req.timeout = std::chrono::seconds(60);
  auto resp = client.send(core::Context::background(), req);
  if (!resp) {
    ADD_FAILURE() << method << " " << path << ": " << resp.error().text();
    // The caller gets a default-constructed response here, with the test already marked as failed.
    return {};
  }
  return *resp;
}

}  // namespace testsupport
