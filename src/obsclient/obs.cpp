/*
 * Talks to OBS over its WebSocket protocol: dials, runs the Hello and Identify handshake, then
 * sends requests and turns the answers into inputs, filter states, screenshots and blur filter
 * changes. Connect builds the Impl, which owns the connection, and hands out a Client only once
 * the handshake has succeeded. Client methods go through Request, or straight to Impl::call where
 * the status code matters, and call sends one message and reads until the answer with the same id
 * arrives. Requests must run one at a time, because a reader drops answers that are not its own
 * and nothing here locks. Suspension goes back through the Client to switch filters off and on
 * again.
 */
#include "obsclient/obs.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/http.h"
#include "obsclient/protocol.h"
#include "obsclient/screenshot.h"
#include "wsclient/client.h"

namespace obsclient {

using Clock = std::chrono::steady_clock;

namespace {

// Changes only the bytes A to Z, so the result does not depend on the locale and the bytes of
// multi-byte UTF-8 characters stay intact.
std::string lowerAscii(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

}  // namespace

// The connection and the request matching on top of it: a caller reads messages until the one
// it waits for arrives and drops the others (events, answers to requests that timed out). A read
// that runs out of time leaves the connection as it is.
struct Client::Impl {
  explicit Impl(const ConnectOptions& o) : options(o) {}

  // Kept for the whole connection: the timeouts apply to later requests, and masked() needs the
  // password for as long as errors can appear.
  ConnectOptions options;
  // Null until connect() has succeeded; ended() treats null as an ended connection, so send and
  // await need no check of their own.
  std::unique_ptr<wsclient::Conn> conn;
  bool closed = false;  // Close was called
  // Why the last read failed, for closeText() and for the size check in call(). The initial text
  // is used when the connection ended without await() seeing a failed read, for instance during a
  // write.
  core::Error lastReadError{"connection closed"};
  // Incremented before use, so the first request has id "1". An id is not reused on a connection,
  // which is what lets call() recognise a late answer to an earlier request.
  uint64_t nextID = 0;

  bool ended() const { return !conn || conn->ended(); }

  // What the peer says reaches error texts (a close reason, an answer's comment), and they reach
  // the log and the camera status: the password never does, whatever the peer repeats.
  core::Error masked(const core::Error& e) const {
    // The empty password has to be ruled out first, since find() reports an empty string as found
    // in every text. An error without the password is returned as it is; a masked one is rebuilt
    // from its text alone.
    if (options.Password.empty() || e.text().find(options.Password) == std::string::npos) return e;
    return core::Error(core::http::maskSecrets(e.text(), {options.Password}));
  }

  // Sends one text message within the deadline; false when it could not be sent (the
  // connection has ended then).
  bool send(const std::string& text, Clock::time_point deadline) {
    if (ended()) return false;
    auto [ctx, cancel] = core::Context::background().withDeadline(deadline);
    return conn->write(ctx, text).has_value();
  }

  // Reads until a message that match() accepts; garbage gets its reason.
  enum class Wait { Got, Timeout, Ended, Garbage };
  // Message and garbage are outputs: out is written only for Got, garbage only for Garbage. An
  // unreadable message ends the wait at once, even if the wanted one would follow it.
  template <class Match>
  Wait await(Match match, Clock::time_point deadline, Message& out, std::string& garbage) {
    if (ended()) return Wait::Ended;
    // One deadline covers the whole loop, so a stream of unrelated messages cannot prolong the
    // wait.
    auto [ctx, cancel] = core::Context::background().withDeadline(deadline);
    for (;;) {
      auto text = conn->read(ctx);
      if (!text) {
        // A failed read on a connection that is still up means that the time ran out.
        // lastReadError is left alone then, so it holds only errors that came with the end of the
        // connection.
        if (!conn->ended()) return Wait::Timeout;
        lastReadError = text.error();
        return Wait::Ended;
      }
      auto msg = parseMessage(*text);
      if (!msg) {
        garbage = msg.error().text();
        return Wait::Garbage;
      }
      if (match(*msg)) {
        out = std::move(*msg);
        return Wait::Got;
      }
    }
  }

  // Prefers the peer's close reason to the local read error. Code 1001 with no reason gives
  // "connection closed by obs (1001)"; with no close reason at all the text is "connection lost: "
  // and lastReadError.
  std::string closeText() const {
    auto r = conn ? conn->closeReason() : std::nullopt;
    if (!r) return "connection lost: " + lastReadError.text();
    if (r->code == CloseAuthenticationFailed)
      return fmt::format("authentication failed ({}): {}", r->code, r->reason);
    if (r->reason.empty()) return fmt::format("connection closed by obs ({})", r->code);
    return fmt::format("connection closed by obs ({}): {}", r->code, r->reason);
  }

  core::Status connect(const std::string& host, int64_t port);
  core::Status identify(const std::string& password);
  core::Result<Response> call(const std::string& type, const core::Json& data);
};

core::Status Client::Impl::connect(const std::string& host, int64_t port) {
  // Port 0 passes this check, but Connect has already replaced it with DefaultPort. Checked before
  // the conversion to text, so that a bad number gets a clear message instead of a dial error.
  if (port < 0 || port > 65535) return core::failf("invalid port {}", port);
  wsclient::DialOptions d;
  d.tls = false;
  d.host = host;
  d.port = std::to_string(port);
  d.headers = {{"User-Agent", "qorv-companion"}};
  d.timeout = options.HandshakeTimeout;
  // A message above this limit ends the connection with ErrMessageTooBig, which call() reports in
  // its own words.
  d.readLimit = options.MaxMessageBytes;
  d.peer = "obs";
  auto dialled = wsclient::dial(core::Context::background(), d);
  if (!dialled) return core::fail(dialled.error().err);
  conn = std::move(*dialled);
  return {};
}

// Waits for the greeting, answers it with Identify and waits for Identified. Each wait and the
// send get a fresh RequestTimeout, so the handshake as a whole may take longer than one of them.
core::Status Client::Impl::identify(const std::string& password) {
  Message hello;
  std::string garbage;
  // Identified is accepted here too, so that an answer out of turn goes to readHello instead of
  // being dropped until the timeout.
  auto wait = await([](const Message& m) { return m.op == OpHello || m.op == OpIdentified; },
                    Clock::now() + options.RequestTimeout, hello, garbage);
  switch (wait) {
    case Wait::Got:
      break;
    case Wait::Timeout:
      return core::fail("no greeting from obs: timeout waiting for hello");
    case Wait::Ended:
      return core::fail(closeText());
    case Wait::Garbage:
      return core::fail("unreadable greeting: " + garbage);
  }
  auto helloData = readHello(hello);
  if (!helloData) return core::fail(helloData.error());

  // No event subscriptions: events would only be read and dropped by await().
  core::Json d = {{"rpcVersion", 1}, {"eventSubscriptions", 0}};
  // The authentication field is sent only if the greeting carries a challenge and a password is
  // set. A peer that wants a password but gets none can refuse by closing, which the second wait
  // reports through closeText().
  if (helloData->auth && !password.empty())
    d["authentication"] = authResponse(password, helloData->auth->salt, helloData->auth->challenge);
  // The peer may have closed before the send, and its reason then says more than the failed write.
  if (!send(encode(OpIdentify, d), Clock::now() + options.RequestTimeout))
    return core::fail(conn->closeReason() ? closeText() : "identify: could not send");

  Message identified;
  wait = await([](const Message& m) { return m.op == OpIdentified; },
               Clock::now() + options.RequestTimeout, identified, garbage);
  switch (wait) {
    case Wait::Got:
      return {};
    case Wait::Timeout:
      return core::fail("identify: timeout waiting for response from server");
    case Wait::Ended:
      return core::fail(closeText());
    case Wait::Garbage:
      return core::fail("identify: unreadable answer: " + garbage);
  }
  return {};
}

// Fails only when no readable answer came back. A request that OBS refused is returned as a
// Response with ok false, so callers must check ok as well. Errors leave here unmasked; the Client
// methods mask them.
core::Result<Response> Client::Impl::call(const std::string& type, const core::Json& data) {
  if (closed || ended()) return core::failf("request {}: client already disconnected", type);
  const std::string id = std::to_string(++nextID);
  core::Json d = {{"requestType", type}, {"requestId", id}};
  // Null means a request without parameters, and the field is left out rather than sent as null.
  if (!data.is_null()) d["requestData"] = data;
  // Shared by the send and the wait, so a slow write leaves less time for the answer.
  const auto deadline = Clock::now() + options.RequestTimeout;
  if (!send(encode(OpRequest, d), deadline))
    return core::failf("request {}: client already disconnected", type);

  Message answer;
  std::string garbage;
  auto wait =
      await([&](const Message& m) { return m.op == OpRequestResponse && m.requestId == id; },
            deadline, answer, garbage);
  switch (wait) {
    case Wait::Got:
      break;
    case Wait::Timeout:
      return core::failf("request {}: timeout waiting for response from server", type);
    case Wait::Ended:
      // A too large answer ends the connection too, but deserves its own words.
      if (lastReadError.is(wsclient::ErrMessageTooBig()))
        return core::failf("request {}: answer larger than {} bytes", type,
                           options.MaxMessageBytes);
      return core::failf("request {}: client already disconnected", type);
    case Wait::Garbage:
      return core::failf("request {}: unreadable message from server: {}", type, garbage);
  }
  auto res = readResponse(answer);
  if (!res) return core::fail(res.error().wrap(fmt::format("request {}", type)));
  return res;
}

// ---- Client ---------------------------------------------------------------------------------

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closing here may block for up to HandshakeTimeout, and its result is lost; call Close first to
// learn it.
Client::~Client() {
  if (impl_ && !impl_->closed) (void)Close();
}

// Fills in the defaults for an empty host and port 0, then connects and identifies. On failure the
// Impl is destroyed on return, and the connection with it.
core::Result<std::unique_ptr<Client>> Connect(const ConnectOptions& options) {
  const std::string host = options.Host.empty() ? "localhost" : options.Host;
  const int64_t port = options.Port == 0 ? DefaultPort : options.Port;
  auto impl = std::make_unique<Client::Impl>(options);
  auto st = impl->connect(host, port);
  if (st) st = impl->identify(options.Password);
  // The address is added before masking, so the masking covers the complete text.
  if (!st) return core::fail(impl->masked(core::wrapf(st.error(), "obs at {}:{}", host, port)));
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

core::Result<std::unique_ptr<Client>> Connect(const std::string& host, int64_t port,
                                              const std::string& password) {
  return Connect(ConnectOptions{.Host = host, .Port = port, .Password = password});
}

// Marks the client closed before the closing handshake starts, so that even after a failed close
// later requests are refused and a second Close, or the destructor, returns at once.
core::Status Client::Close() {
  auto& m = *impl_;
  if (m.closed) return {};
  m.closed = true;
  if (!m.conn) return {};
  auto [ctx, cancel] = core::Context::background().withTimeout(m.options.HandshakeTimeout);
  auto st = m.conn->close(ctx, 1000);
  if (!st && st.error().is(core::ErrDeadlineExceeded()))
    return core::fail("close: timeout waiting for the server");
  return st;
}

// Turns both kinds of failure, no answer and a refusal by OBS, into a masked error. Callers that
// need the status code of a refusal use Impl::call, as Check does.
core::Result<core::Json> Client::Request(const std::string& type, const core::Json& data) {
  auto res = impl_->call(type, data);
  if (!res) return core::fail(impl_->masked(res.error()));
  if (!res->ok) return core::fail(impl_->masked(res->error(type)));
  return std::move(res->data);
}

core::Json Info::toJson() const {
  return {{"obs_version", OBSVersion},
          {"websocket_version", WebSocketVersion},
          {"blur_plugin", BlurPlugin}};
}

core::Json Input::toJson() const {
  return {{"name", Name}, {"kind", Kind}, {"camera", Camera}};
}

core::Json FilterState::toJson() const {
  return {{"exists", Exists}, {"enabled", Enabled}};
}

core::Result<Info> Client::Check() {
  auto version = Request("GetVersion");
  if (!version) return core::fail(version.error());
  Info info{.OBSVersion = core::jsonText(*version, "obsVersion"),
            .WebSocketVersion = core::jsonText(*version, "obsWebSocketVersion")};

  // Goes through call() instead of Request, because the status code decides whether to fall back
  // to the other question.
  auto kinds = impl_->call("GetSourceFilterKindList", nullptr);
  if (!kinds) return core::fail(impl_->masked(kinds.error()));
  if (kinds->ok) {
    auto list = kinds->data.find("sourceFilterKinds");
    if (list != kinds->data.end() && list->is_array())
      for (const auto& k : *list)
        if (k.is_string() && k.get<std::string>() == kBlurFilterKind) info.BlurPlugin = true;
    return info;
  }
  // Only an unknown request type leads to the fallback; any other refusal is a real error and says
  // nothing about the plug-in.
  if (kinds->code != StatusUnknownRequestType)
    return core::fail(impl_->masked(kinds->error("GetSourceFilterKindList")));

  // obs-websocket before 5.4 has no filter kind list: ask for the kind's defaults instead,
  // which OBS refuses with "invalid filter kind" when no plug-in registered it.
  const std::string type = "GetSourceFilterDefaultSettings";
  auto defaults = impl_->call(type, {{"filterKind", kBlurFilterKind}});
  if (!defaults) return core::fail(impl_->masked(defaults.error()));
  if (defaults->ok)
    info.BlurPlugin = true;
  else if (defaults->code == StatusInvalidFilterKind)
    info.BlurPlugin = false;
  else
    return core::fail(impl_->masked(defaults->error(type)));
  return info;
}

// Judges by case-sensitive substrings: "av_capture_input" is a camera, "window_capture" is not
// because of "window", and "xshm_input" is not because "capture" is missing. Any other kind with
// "capture" counts as a camera, so a new non-camera kind needs its word in the list.
bool isCameraKind(const std::string& kind) {
  // The Linux camera input has no "capture" in its kind.
  if (kind == "v4l2_input") return true;
  if (kind.find("capture") == std::string::npos) return false;
  // The Linux sound inputs (pulse_input_capture, alsa_input_capture, jack_output_capture) do
  // not say "audio" either.
  for (const char* word :
       {"screen", "window", "monitor", "display", "game", "audio", "pulse", "alsa", "jack"})
    if (kind.find(word) != std::string::npos) return false;
  return true;
}

// Lists cameras first, then the rest, each group by name without regard to ASCII case. An answer
// without an "inputs" array gives an empty list, not an error.
core::Result<std::vector<Input>> Client::Inputs() {
  auto res = Request("GetInputList");
  if (!res) return core::fail(res.error());
  std::vector<Input> inputs;
  auto list = res->find("inputs");
  if (list != res->end() && list->is_array()) {
    for (const auto& in : *list) {
      // The unversioned kind has no suffix such as "_v2", which the exact comparison with
      // "v4l2_input" relies on.
      Input i{.Name = core::jsonText(in, "inputName"),
              .Kind = core::jsonText(in, "unversionedInputKind")};
      i.Camera = isCameraKind(i.Kind);
      inputs.push_back(std::move(i));
    }
  }
  // Cameras "b" and "A" and a microphone "Aa" come out as A, b, Aa. Names that differ only in case
  // compare equal, and std::sort promises no order between them.
  std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) {
    if (a.Camera != b.Camera) return a.Camera;
    return lowerAscii(a.Name) < lowerAscii(b.Name);
  });
  return inputs;
}

// A source that OBS refuses comes back as an error, not as an inactive source.
core::Result<Client::Activity> Client::Active(const std::string& source) {
  auto res = Request("GetSourceActive", {{"sourceName", source}});
  if (!res) return core::fail(res.error());
  return Activity{.active = core::jsonBool(*res, "videoActive"),
                  .showing = core::jsonBool(*res, "videoShowing")};
}

core::Result<core::PngImage> Client::Screenshot(const std::string& source) {
  auto failed = [&](const core::Error& cause) {
    return core::fail(core::wrapf(cause, "screenshot of {}", core::quote(source)));
  };
  auto res =
      Request("GetSourceScreenshot",
              {{"sourceName", source}, {"imageFormat", "png"}, {"imageCompressionQuality", 100}});
  if (!res) return failed(res.error());
  auto data = res->find("imageData");
  if (data == res->end() || !data->is_string())
    return core::failf("screenshot of {}: unexpected image data", core::quote(source));
  // A reference into the JSON held by res, which avoids copying a large image text; res must
  // outlive url.
  const std::string& url = data->get_ref<const std::string&>();
  auto comma = url.find(',');
  if (comma == std::string::npos)
    return core::failf("screenshot of {}: unexpected image data", core::quote(source));
  // The image comes as a data URI, so "data:image/png;base64,iVBO" leaves "iVBO" to decode. The
  // first comma is the right one, as base64 text contains none.
  auto bytes = core::base64Decode(std::string_view(url).substr(comma + 1));
  if (!bytes) return failed(bytes.error());
  auto img = decodeScreenshot(*bytes);
  if (!img) return failed(img.error());
  return img;
}

namespace {

// The filters of a source as OBS lists them, in OBS's order.
struct ListedFilter {
  std::string name;
  bool enabled = false;
};

}  // namespace

// Shared by FilterStates and SuspendFilters. A missing "filters" array gives an empty list; only a
// failed request is an error.
static core::Result<std::vector<ListedFilter>> listFilters(Client& c, const std::string& source) {
  auto res = c.Request("GetSourceFilterList", {{"sourceName", source}});
  if (!res) return core::fail(core::wrapf(res.error(), "filters of {}", core::quote(source)));
  std::vector<ListedFilter> out;
  auto list = res->find("filters");
  if (list != res->end() && list->is_array())
    for (const auto& f : *list)
      out.push_back({core::jsonText(f, "filterName"), core::jsonBool(f, "filterEnabled")});
  return out;
}

core::Result<std::map<std::string, FilterState>> Client::FilterStates(
    const std::string& source, const std::vector<std::string>& names) {
  auto listed = listFilters(*this, source);
  if (!listed) return core::fail(listed.error());
  std::map<std::string, FilterState> states;
  // Every requested name gets an entry before the list is searched, so callers can index the map
  // and a missing filter reads as not existing. With names a and b and only a listed, b keeps the
  // default state. Filters nobody asked for are skipped.
  for (const auto& n : names) states[n] = FilterState{};
  for (const auto& f : *listed) {
    auto it = states.find(f.name);
    if (it != states.end()) it->second = FilterState{.Exists = true, .Enabled = f.enabled};
  }
  return states;
}

// Returns true when the filter was created and false when an existing one was updated. It does not
// touch the enabled state of an existing filter.
core::Result<bool> Client::EnsureBlurFilter(const std::string& source, const std::string& name,
                                            const std::string& maskFile) {
  auto states = FilterStates(source, {name});
  if (!states) return core::fail(states.error());
  core::Json mask = {{"effect_mask", 5},
                     {"effect_mask_source_file", maskFile},
                     {"effect_mask_source_filter_list", 2},
                     {"effect_mask_source_filter_multiplier", 1.0},
                     {"effect_mask_source_invert", false}};
  if ((*states)[name].Exists) {
    // With overlay the mask keys are laid over the current settings, so the algorithm, type and
    // radius set on an existing filter survive. Without it they would fall back to the defaults.
    auto res = Request("SetSourceFilterSettings", {{"sourceName", source},
                                                   {"filterName", name},
                                                   {"filterSettings", mask},
                                                   {"overlay", true}});
    if (!res) return core::fail(core::wrapf(res.error(), "update filter {}", core::quote(name)));
    return false;
  }
  core::Json settings = {{"blur_algorithm", 1}, {"blur_type", 1}, {"radius", 40.0}};
  // A new filter gets the blur defaults and the mask in one request, so it does not exist without
  // its mask in between.
  settings.update(mask);
  auto res = Request("CreateSourceFilter", {{"sourceName", source},
                                            {"filterName", name},
                                            {"filterKind", kBlurFilterKind},
                                            {"filterSettings", settings}});
  if (!res) return core::fail(core::wrapf(res.error(), "create filter {}", core::quote(name)));
  return true;
}

// Sends the wanted state rather than a toggle, so repeating a call does not flip the filter back.
core::Status Client::SetFilterEnabled(const std::string& source, const std::string& name, bool on) {
  auto res = Request("SetSourceFilterEnabled",
                     {{"sourceName", source}, {"filterName", name}, {"filterEnabled", on}});
  if (!res) return core::fail(core::wrapf(res.error(), "filter {}", core::quote(name)));
  return {};
}

// A filter that does not exist counts as removed. The lookup comes first because OBS answers the
// removal of an unknown filter with an error.
core::Status Client::RemoveFilter(const std::string& source, const std::string& name) {
  auto states = FilterStates(source, {name});
  if (!states) return core::fail(states.error());
  if (!(*states)[name].Exists) return {};
  auto res = Request("RemoveSourceFilter", {{"sourceName", source}, {"filterName", name}});
  if (!res) return core::fail(core::wrapf(res.error(), "remove filter {}", core::quote(name)));
  return {};
}

// Switches off the enabled filters and returns what is needed to switch them on again. The
// Suspension keeps a pointer to this client, so the client must outlive it.
core::Result<Suspension> Client::SuspendFilters(const std::string& source) {
  auto listed = listFilters(*this, source);
  if (!listed) return core::fail(listed.error());
  Suspension s(this, source);
  for (const auto& f : *listed) {
    // Filters that were already off are not recorded, so Restore does not turn them on. With a on,
    // b off and c on, only a and c are suspended.
    if (!f.enabled) continue;
    auto st = s.Suspend(f.name);
    if (!st) {
      // Undoes the filters switched off so far; the caller gets the error that stopped the
      // suspension, not the outcome of the undo.
      s.Restore();
      return core::fail(st.error());
    }
  }
  return s;
}

core::Status Suspension::Suspend(const std::string& name) {
  auto st = c_->SetFilterEnabled(source_, name, false);
  if (!st) return st;
  // Recorded only after OBS confirmed the change, so Restore touches only filters that this object
  // switched off.
  names_.push_back(name);
  return {};
}

// Failures are ignored, so a filter deleted in the meantime does not keep the others from being
// switched on. The names stay recorded, and a second call sends the same requests again.
void Suspension::Restore() {
  for (const auto& n : names_) (void)c_->SetFilterEnabled(source_, n, true);
}

}  // namespace obsclient
