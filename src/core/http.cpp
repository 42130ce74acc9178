/*
 * Performs blocking HTTP exchanges on libcurl and offers helpers for status phrases, secret
 * masking, query escaping and URL splitting. Client::send sets up the client's one easy handle,
 * drives it through the client's multi handle and then turns the curl result into a Response or an
 * error. While curl runs, the body, header and progress callbacks share one Exchange on send's
 * stack, which carries the request, the response being filled and the flags that tell why a
 * transfer stopped. A mutex held for the whole exchange keeps the two handles in use by one caller
 * at a time.
 */
#include "core/http.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/strings.h"
#include "core/tls.h"
#include "core/url.h"

namespace core::http {

namespace {

// Several clients may be constructed on different threads at once; the once_flag makes the later
// ones wait until curl's process-wide setup has finished.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "POST" becomes "Post" and "GET" becomes "Get"; an empty name stays empty.
std::string methodName(std::string_view m) {
  // Transport errors name the method with only its first letter upper-case ("Post \"<url>\": …").
  std::string out(m);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(out[i]))
                                      : std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

// Comparing the sizes first also keeps std::equal from reading past the end of b.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// State shared by the three curl callbacks of one send. The flags matter because curl reports the
// same write error for both: limitHit marks a stop that still counts as a response, aborted a
// refusal by onData that becomes a failure.
struct Exchange {
  const Request* req;
  Response* resp;
  bool limitHit = false;
  bool aborted = false;
  std::atomic<bool>* cancelled;
};

size_t onBody(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * nmemb;
  std::string_view chunk(ptr, n);
  // Streaming mode: the chunk goes to the receiver only, so resp.body stays empty and maxBody is
  // not consulted.
  if (ex->req->onData) {
    if (!ex->req->onData(chunk)) {
      ex->aborted = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  if (ex->req->maxBody > 0) {
    // The min keeps the unsigned subtraction from wrapping. With maxBody 4096 and 4000 bytes held,
    // room is 96: a chunk of 200 adds 96 bytes and ends the transfer. A body of exactly 4096 bytes
    // fits and is not marked as truncated.
    size_t room = ex->req->maxBody - std::min(ex->req->maxBody, ex->resp->body.size());
    if (chunk.size() > room) {
      ex->resp->body.append(chunk.substr(0, room));
      ex->resp->truncated = true;
      ex->limitHit = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  ex->resp->body.append(chunk);
  return n;
}

// curl calls this once per header line, with the line end still attached. The blank line that
// closes a header block has no colon and falls through without effect.
size_t onHeader(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * nmemb;
  std::string_view line(ptr, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (redirects, 100-continue): start over.
    ex->resp->headers.clear();
    auto sp = line.find(' ');
    // "HTTP/1.1 503 Service Unavailable" splits into code "503" and the reason after it. "HTTP/2
    // 200" carries no reason, so the table supplies "OK"; a code unknown to the table leaves the
    // bare number as the status line.
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    auto sp2 = rest.find(' ');
    std::string_view reason = sp2 == std::string_view::npos ? "" : rest.substr(sp2 + 1);
    std::string code(rest.substr(0, sp2));
    int status = std::atoi(code.c_str());
    std::string phrase(reason.empty() ? reasonPhrase(status) : reason);
    ex->resp->statusLine = phrase.empty() ? code : code + " " + phrase;
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    ex->resp->headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
  }
  return n;
}

// A non-zero return makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK, which send reads
// together with the cancelled flag. curl gives a total of 0 when the length is unknown; the
// receiver sees -1 instead.
int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->cancelled->load()) return 1;
  if (ex->req->onProgress) ex->req->onProgress(dlnow, dltotal > 0 ? dltotal : -1);
  return 0;
}

}  // namespace

// An absent header and one with an empty value both give an empty string.
std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

struct Client::Impl {
  std::mutex mu;  // one exchange at a time per client; the connection cache is per client
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

Client::Client() : impl_(std::make_unique<Impl>()) {
  // Must come before the first handle is created.
  globalInit();
  impl_->multi = curl_multi_init();
  impl_->easy = curl_easy_init();
}

Client::~Client() {
  // The easy handle goes first, the order libcurl asks for when both are torn down.
  if (impl_->easy) curl_easy_cleanup(impl_->easy);
  if (impl_->multi) curl_multi_cleanup(impl_->multi);
}

Result<Response> Client::send(const Context& ctx, const Request& req) {
  // Held until send returns, so onData and onProgress run under this lock and must not call send
  // on the same client.
  std::lock_guard lk(impl_->mu);
  Response resp;
  std::atomic<bool> cancelled{false};
  Exchange ex{&req, &resp, false, false, &cancelled};
  std::vector<std::string> secrets = req.secrets;
  // Masked before quoting, since quoting may rewrite characters inside a secret so that it no
  // longer matches.
  std::string shownUrl = maskSecrets(req.url, secrets);
  // Builds each error of this function as "Post \"<url>\": <reason>". The reason is masked as well
  // because curl's own texts can repeat parts of the URL. A cause is wrapped, so that callers can
  // test the error with is().
  auto failure = [&](std::string reason, const Error* cause = nullptr) -> Result<Response> {
    std::string text = fmt::format("{} {}: {}", methodName(req.method), core::quote(shownUrl),
                                   maskSecrets(std::move(reason), secrets));
    text = maskSecrets(std::move(text), secrets);
    if (cause) return fail(Error(std::move(text), *cause));
    return fail(Error(std::move(text)));
  };
  // A context that is already done fails here, before any network traffic.
  if (auto e = ctx.err()) return failure(e->text(), &*e);

  CURL* h = impl_->easy;
  // Clears the options of the previous exchange but keeps live connections. Every option has to be
  // set again below it, the TLS trust included.
  curl_easy_reset(h);
  tls::trustSystemAuthorities(h);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its time-outs, which would be unsuitable in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  // curl leaves the progress callback uncalled unless this is switched off, and the callback is
  // one of the ways a cancel ends the transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  auto timeout = req.timeout;
  if (auto dl = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Clock::now());
    // The nearer of the two limits wins: with 30000 ms asked and 1200 ms left on the context, curl
    // gets 1200. A deadline already past becomes 1 ms, because curl takes 0 as no time limit.
    if (left < timeout) timeout = std::max(left, std::chrono::milliseconds(1));
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));

  struct curl_slist* hdrs = nullptr;
  // No "Expect: 100-continue" round trip for larger bodies.
  hdrs = curl_slist_append(hdrs, "Expect:");
  for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  // curl keeps only the pointer, so the list has to live until the handle has left the multi
  // handle.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The body is not copied either; req outlives the transfer because send blocks. The explicit
    // size lets a body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // Replaces only the method's name: a PUT is sent with the machinery of a POST, body included.
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLM* m = impl_->multi;
  // The multi handle owns the connection pool, so a connection stays open for the next send after
  // the easy handle is removed.
  curl_multi_add_handle(m, h);
  // May run on another thread. It only sets the atomic flag and wakes the poll; curl_multi_wakeup
  // is the multi call made for use from other threads.
  auto reg = ctx.onDone([&cancelled, m] {
    cancelled = true;
    curl_multi_wakeup(m);
  });
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    bool finished = false;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    // Checked before the cancel flag: a transfer that completed keeps its own result even if a
    // cancel arrives at the same moment.
    if (finished) break;
    if (cancelled) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // Waits for socket activity, a curl timer or the wakeup, at most one second. Without the
    // wakeup a cancel could go unnoticed for that long.
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  // Drops the registration while cancelled and the multi handle still exist, as the callback
  // refers to both.
  reg = Context::Registration();
  curl_multi_remove_handle(m, h);
  curl_slist_free_all(hdrs);

  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  resp.status = static_cast<int>(code);
  if (resp.statusLine.empty() && code > 0) {
    std::string phrase(reasonPhrase(resp.status));
    resp.statusLine = phrase.empty() ? std::to_string(code) : fmt::format("{} {}", code, phrase);
  }

  if (result == CURLE_OK) return resp;
  // The write error was provoked by onBody at the limit, so the shortened body is a success with
  // truncated set.
  if (result == CURLE_WRITE_ERROR && ex.limitHit) return resp;
  // Comes before the other failures, so a cancelled exchange reports the context's error and not
  // curl's text about an aborted callback.
  if (cancelled || (result == CURLE_ABORTED_BY_CALLBACK && ctx.done())) {
    auto e = ctx.err().value_or(ErrCanceled());
    return failure(e.text(), &e);
  }
  if (result == CURLE_OPERATION_TIMEDOUT) {
    // The curl timer may have been set from the context's deadline; in that case the context's own
    // error is reported, otherwise the request's limit.
    if (ctx.done()) {
      auto e = ctx.err().value_or(ErrDeadlineExceeded());
      return failure(e.text(), &e);
    }
    return failure(fmt::format("time limit of {} ms exceeded", req.timeout.count()),
                   &ErrDeadlineExceeded());
  }
  if (ex.aborted) return failure("aborted by the receiver");
  // The error buffer is more specific than the general text but may be empty, as after a failure
  // of the multi handle.
  std::string reason = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(result);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
  return failure(core::lowerFirst(reason));
}

// The views point at string literals and stay valid for the whole run.
std::string_view reasonPhrase(int s) {
  switch (s) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string maskSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    // Searching resumes after the three asterisks, so a secret that itself consists of asterisks
    // cannot loop forever. Empty secrets are skipped because they would match at every position.
    for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 3))
      text.replace(pos, s.size(), "***");
  }
  return text;
}

std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep the table index in range: 0xC3 gives "%C3", from c >> 4 = 12 and c & 15 =
  // 3.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

Result<UrlParts> parseUrl(std::string_view url) {
  auto colon = url.find(':');
  if (colon != std::string_view::npos && colon > 0 && colon < url.find_first_of("/?#") &&
      !validScheme(url.substr(0, colon)))
    return failf("parse {}: first path segment in URL cannot contain colon", quote(url));
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F)
      return failf("parse {}: net/url: invalid control character in URL", quote(url));
  UriRef ref = splitUri(url);
  UrlParts p;
  if (ref.scheme) {
    p.scheme = *ref.scheme;
    for (auto& c : p.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (ref.authority) {
    auto hp = splitAuthority(*ref.authority);
    if (!hp) return failf("parse {}: missing ']' in host", quote(url));
    // Checks digits only: an empty port passes, and so does a number of any size.
    for (char c : hp->port)
      if (!std::isdigit(static_cast<unsigned char>(c)))
        return failf("parse {}: invalid port {} after host", quote(url), quote(":" + hp->port));
    p.host = std::move(hp->host);
    p.port = std::move(hp->port);
  }
  p.path = std::move(ref.path);
  // A URL without a query and one that ends in a bare '?' give the same empty query.
  p.query = ref.query.value_or("");
  return p;
}

}  // namespace core::http
