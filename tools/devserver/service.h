// The stand-in service's endpoints and state, independent of the HTTP transport.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "devserver/server.h"

namespace devserver {

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string contentType;
  std::string body;
};

struct Reply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  bool drop = false;  // close the connection without answering
};

class Service {
 public:
  explicit Service(Options opts);
  // Loads tokens, matches and speech batches kept in the data folder.
  core::Status load();
  // The address the service announces in its answers ("http://HOST:PORT").
  void setBaseUrl(std::string base);

  Reply handle(const Request& req);

  // For tests that embed the server.
  std::vector<std::string> matches() const;
  std::vector<std::string> speechBatches() const;
  void addToken(const std::string& token);
  void addFail(FailRule rule);
  void clearFail();

 private:
  struct Pairing {
    std::string code, secret, status = "pending", token, channel;
    std::chrono::steady_clock::time_point expires;
  };
  struct Line {
    std::string session, startedAt, body;
    int64_t seq = 0;
  };
  struct Logged {
    std::string method, path;
    int status = 0;
    size_t bytes = 0;
  };

  Reply route(const Request& req, const std::string& path, const std::string& query);
  Reply hook(const Request& req, const std::string& rest);
  Reply match(const Request& req, const std::string& token);
  Reply speech(const Request& req, const std::string& token);
  Reply pubg(const std::string& token);
  Reply pairStart(const Request& req);
  Reply pairPoll(const std::string& code, const std::string& query);
  Reply approvePage(const Request& req, const std::string& code);
  Reply latest(const std::string& path);
  Reply extension(const std::string& path);
  Reply dev(const Request& req, const std::string& path, const std::string& query);
  Reply overview();

  std::string persist(const std::string& folder, const std::string& body);
  void persistTokens();
  // Matching failure rule, consumed by one use; nullopt when none applies.
  std::optional<FailRule> takeFail(const std::string& path);

  Options opts_;
  mutable std::mutex mu_;
  std::string base_;
  std::set<std::string> tokens_;
  std::vector<std::string> matches_;
  std::set<std::string> matchIDs_;
  std::vector<std::string> speech_;
  std::vector<Line> lines_;
  std::set<std::pair<std::string, int64_t>> seenLines_;
  std::map<std::string, Pairing> pairings_;
  std::vector<FailRule> fail_;
  std::vector<Logged> log_;
  std::string pubgAnswer_;        // empty: the built-in sample
  std::string manifestOverride_;  // set through /_dev/manifest
  std::string extArchive_;        // set through /_dev/extension
  std::string extVersion_;
  int fileSeq_ = 0;
};

// Zips every regular file below dir (names relative to it, '/' separated, sorted).
core::Result<std::string> zipFolder(const std::string& dir);

}  // namespace devserver
