// A loopback HTTP/1.1 server for tests, with answers from a handler: a thread per connection,
// keep-alive, every request kept for inspection. Answers can also be raw bytes (malformed or cut
// off on purpose) or a dropped connection, which a real server never sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpRequest {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header of this name (any case), empty when absent.
  std::string header(std::string_view name) const;
};

struct HttpAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent byte for byte instead of the above; the connection closes after it.
  std::optional<std::string> raw;
  // Close the connection without an answer.
  bool drop = false;

  static HttpAnswer json(int status, std::string body);
  static HttpAnswer text(int status, std::string body);
};

class HttpServer {
 public:
  using Handler = std::function<HttpAnswer(const HttpRequest&)>;
  // Listens on 127.0.0.1 at a free port at once.
  explicit HttpServer(Handler handler);
  // Closes the listener and every connection, and waits for their threads.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:PORT" followed by path.
  std::string url(std::string_view path = "") const;
  // Connections accepted so far.
  int connections() const;
  // Every request received so far, oldest first.
  std::vector<HttpRequest> requests() const;
  // True once the server is being stopped, so that a slow handler can end early.
  bool stopping() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
