// The client against the obs-websocket stand-in: identification, what travels, and every way the
// peer can misbehave (garbage, closes and drops mid-request, silence, damaged screenshots), plus
// the decisions that real OBS 29 cannot show (a filter-kind list, a filter that refuses to be
// switched off).
#include <zlib.h>

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/png.h"
#include "obs/instance.h"
#include "obs/standin.h"
#include "obsclient/obs.h"
#include "obsclient/protocol.h"
#include "support/child.h"

namespace obsclient {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::ObsStandIn;
using testsupport::ObsStep;

// Timeout for peers that stay silent, so that those cases end quickly. Its value shows up in an
// expected text below ("timed out after 300ms"), so the two have to change together.
constexpr std::chrono::milliseconds kShort{300};

// A stand-in whose answers come from a map of request type to steps (the same every time).
std::unique_ptr<ObsStandIn> standIn(std::map<std::string, std::vector<ObsStep>> answers,
                                    ObsStandIn::Options options = {}) {
  // The map moves into the callback, which goes on using it after this function has returned.
  return ObsStandIn::start(std::move(options), [answers = std::move(answers)](const core::Json& d) {
    // A type missing from the map is answered with status 204, so a request the test did not plan
    // for shows up at once as an error instead of a timeout. A type mapped to an empty list gets
    // no answer at all.
    auto it = answers.find(core::jsonText(d, "requestType"));
    if (it == answers.end())
      return std::vector<ObsStep>{ObsStep::failure(204, "Your request type is not valid.")};
    return it->second;
  });
}

// Sets just the address and the password; tests that need short timeouts or a small message limit
// change the returned options before connecting.
ConnectOptions at(const ObsStandIn& s, std::string password = {}) {
  return ConnectOptions{.Host = "127.0.0.1", .Port = s.port(), .Password = std::move(password)};
}

// Encodes an image whose bytes are all 200, so a decoded pixel can be checked without keeping the
// original. The channel count doubles as the PngLayout value: 1 is Gray8, 3 is Rgb8 and 4 is
// Rgba8. A failed encoding marks the test as failed and yields an empty string.
std::string pngOf(int w, int h, int channels) {
  std::vector<uint8_t> pix(static_cast<size_t>(w) * h * channels, 200);
  auto png = core::encodePng(pix, w, h, static_cast<core::PngLayout>(channels));
  EXPECT_TRUE(png.has_value());
  return png.value_or("");
}

// A valid small PNG whose header claims another size (the CRC fixed up), as a hostile peer
// might send to make the decoder allocate gigabytes.
std::string pngClaiming(uint32_t w, uint32_t h) {
  std::string png = pngOf(8, 8, 4);
  auto put = [&](size_t at, uint32_t v) {
    // PNG integers are big-endian, so the top byte goes first: 8000 is written as the bytes 0, 0,
    // 31, 64.
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  // After the 8-byte signature come the header chunk's length at 8, its type at 12, the width at
  // 16 and the height at 20.
  put(16, w);
  put(20, h);
  // The CRC covers the chunk's 4 type bytes and 13 data bytes, offsets 12 to 28, and is stored at
  // 29. It must be computed after both sides are written; with a stale one the decoder could
  // refuse the image for its checksum, and the size limits would go untested.
  put(29, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17)));
  return png;
}

core::Json screenshotData(std::string url) {
  return {{"imageData", std::move(url)}};
}

TEST(ClientIdentify, SendsAuthenticationNoEventsAndItsUserAgent) {
  const std::string password = "secret pw";
  auto s = standIn({{"GetVersion", {ObsStep::success({{"obsVersion", "31.0.0"}})}}},
                   {.password = password});
  auto c = Connect(at(*s, password));
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE((*c)->Request("GetVersion"));
  ASSERT_EQ(s->identifies().size(), 1u);
  // Copied into a local so that the reference taken on the next line stays valid.
  const auto ids = s->identifies();
  const auto& id = ids[0];
  EXPECT_EQ(id["rpcVersion"], 1);
  // An event mask of 0 subscribes to nothing, so the server has no reason to send events between
  // the answers.
  EXPECT_EQ(id["eventSubscriptions"], 0);
  // base64(sha256(base64(sha256(password + salt)) + challenge)) for the stand-in's salt and
  // challenge, computed independently.
  EXPECT_EQ(id["authentication"], "1BSkimyD1WR9c5VmE3VWBnoxGz2Ko0xHXYoZqqhVIzA=");
  EXPECT_EQ(s->userAgent(), "qorv-companion");
  EXPECT_THAT(s->transcript(), Not(HasSubstr(password)));
  // Request ids differ from one request to the next.
  ASSERT_TRUE((*c)->Request("GetVersion"));
  auto reqs = s->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0]["requestId"], reqs[1]["requestId"]);
  // GetVersion was called without data, and the field is then left out, not sent as null or an
  // empty object.
  EXPECT_FALSE(reqs[0].contains("requestData"));
}

TEST(ClientIdentify, OffersNoAuthenticationWithoutPassword) {
  auto s = standIn({});
  auto c = Connect(at(*s));
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_EQ(s->identifies().size(), 1u);
  // Neither side has a password here; the key must be absent, because an empty string would still
  // count as an attempt to authenticate.
  EXPECT_FALSE(s->identifies()[0].contains("authentication"));
}

TEST(ClientConnect, FailuresNameTheAddressAndNeverThePassword) {
  const std::string password = "hunter2-very-secret";
  struct Case {
    const char* name;
    ObsStandIn::Options options;
    const char* cause;
  };
  // Each cause is a prefix, as some texts end in details that vary. The cases walk through the
  // connection in stages: the websocket upgrade, the greeting, then identification. A well-formed
  // message of kind 7 is not a greeting, so the client keeps waiting and ends with the same
  // timeout text as when nothing arrives.
  const Case cases[] = {
      {"wrong password",
       {.password = "other"},
       "authentication failed (4009): Authentication failed."},
      {"handshake never answered",
       {.upgrade = false},
       "dial: websocket handshake: timed out after 300ms"},
      {"no greeting", {.hello = false}, "no greeting from obs: timeout waiting for hello"},
      {"garbage greeting", {.helloRaw = "<html>"}, "unreadable greeting: "},
      {"greeting of another kind",
       {.helloRaw = R"({"op":7,"d":{"requestId":"x"}})"},
       "no greeting from obs: timeout waiting for hello"},
      {"greeting, then a drop", {.password = "x", .dropAfterHello = true}, "connection lost: "},
      {"greeting without version",
       {.helloRaw = R"({"op":0,"d":{}})"},
       "hello without a supported rpc version"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = standIn({}, tc.options);
    auto o = at(*s, password);
    // Both limits are shortened, so a case that waits for a silent peer takes a fraction of a
    // second whichever of them applies.
    o.HandshakeTimeout = kShort;
    o.RequestTimeout = kShort;
    auto c = Connect(o);
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().text(),
                StartsWith(fmt::format("obs at 127.0.0.1:{}: {}", s->port(), tc.cause)));
    EXPECT_THAT(c.error().text(), Not(HasSubstr(password)));
  }

  // Nothing listening; and the defaults for an empty host and port 0.
  const int port = testsupport::freeLoopbackPort();
  auto refused = Connect("127.0.0.1", port, password);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            fmt::format("obs at 127.0.0.1:{}: dial: connection refused", port));
  // An OBS may really be listening on the default port of the machine running the tests, so
  // success is accepted, and the text is checked just when the connection fails.
  auto defaults = Connect(ConnectOptions{.HandshakeTimeout = kShort, .RequestTimeout = kShort});
  if (!defaults) {
    EXPECT_THAT(defaults.error().text(), StartsWith("obs at localhost:4455: "));
  }
  // Port 0 selects the default, but a negative one is an error. The text has no "dial:" part,
  // unlike the refused connection above.
  auto negative = Connect("127.0.0.1", -1, "");
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().text(), "obs at 127.0.0.1:-1: invalid port -1");
}

// Whatever the peer says comes back in error texts, which reach the log and the camera status:
// the password never does, even when the peer repeats it.
TEST(ClientConnect, PeerTextsNeverShowThePassword) {
  const std::string password = "hunter2-very-secret";
  const std::string echoed = "no entry for " + password;
  {
    // The two passwords differ, so the peer rejects the client and puts the client's own password
    // into its reason.
    auto s = standIn({}, {.password = "other", .authFailedReason = echoed});
    auto c = Connect(at(*s, password));
    ASSERT_FALSE(c);
    // Only the password is replaced by ***; the rest of the peer's reason survives, so the message
    // still helps with finding the cause.
    EXPECT_EQ(c.error().text(), fmt::format("obs at 127.0.0.1:{}: authentication failed (4009): "
                                            "no entry for ***",
                                            s->port()));
  }
  // Here the passwords match, so the connection stands and the echo comes back in the comments of
  // failed requests, a different path from the close reason above.
  auto s = standIn({{"GetVersion", {ObsStep::success({{"obsVersion", "30.0.0"}})}},
                    {"GetInputList", {ObsStep::failure(205, echoed)}},
                    {"GetSourceFilterKindList", {ObsStep::failure(207, echoed)}}},
                   {.password = password});
  auto c = Connect(at(*s, password));
  ASSERT_TRUE(c) << c.error().text();
  auto inputs = (*c)->Inputs();
  ASSERT_FALSE(inputs);
  EXPECT_EQ(inputs.error().text(), "request GetInputList: GenericError (205): no entry for ***");
  // Check gets its version answer and then fails on the filter-kind list. Status 207 is a plain
  // failure; 204 would have made it try the filter defaults instead.
  auto info = (*c)->Check();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().text(),
            "request GetSourceFilterKindList: NotReady (207): no entry for ***");
}

TEST(ClientRequest, MisbehavingPeerGivesClearErrors) {
  const std::string disconnected = "request GetVersion: client already disconnected";
  struct Case {
    const char* name;
    std::vector<ObsStep> steps;
    std::string error;
    bool usableAfter;  // the next request still gets its answer
  };
  // Unreadable messages, timeouts and failure statuses cost one request and leave the connection
  // usable, while a close or a drop ends it for good. The binary case passes its length
  // explicitly, because its first byte is zero and would otherwise end the string at once.
  const Case cases[] = {
      {"garbage text",
       {ObsStep::text("\x01garbage{")},
       "request GetVersion: unreadable message from server: ",
       true},
      {"binary garbage",
       {ObsStep::binary(std::string("\0\xff\xfe", 3))},
       "request GetVersion: unreadable message from server: ",
       true},
      {"json that is no message",
       {ObsStep::text("[1,2,3]")},
       "request GetVersion: unreadable message from server: not a json object",
       true},
      {"response without id",
       {ObsStep::text(R"({"op":7,"d":{"requestStatus":{"result":true,"code":100}}})")},
       "request GetVersion: unreadable message from server: request response without request id",
       true},
      {"close mid-request", {ObsStep::close(1011, "internal error")}, disconnected, false},
      {"drop mid-request", {ObsStep::drop()}, disconnected, false},
      {"silence", {}, "request GetVersion: timeout waiting for response from server", true},
      {"failure with comment",
       {ObsStep::failure(600, "No source was found by the name of `x`.")},
       "request GetVersion: ResourceNotFound (600): No source was found by the name of `x`.",
       true},
      {"failure without comment",
       {ObsStep::failure(207)},
       "request GetVersion: NotReady (207)",
       true},
      {"unknown status", {ObsStep::failure(999)}, "request GetVersion: UnknownStatus (999)", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::atomic<int> seen{0};
    auto s = ObsStandIn::start({}, [&](const core::Json&) {
      return ++seen == 1 ? tc.steps : std::vector<ObsStep>{ObsStep::success({{"obsVersion", "x"}})};
    });
    auto o = at(*s);
    o.RequestTimeout = kShort;
    auto c = Connect(o);
    ASSERT_TRUE(c) << c.error().text();
    auto r = (*c)->Request("GetVersion");
    ASSERT_FALSE(r);
    // An expected text that ends in a colon and a space is a prefix, with the parser's own detail
    // following it. The others must match in full, which also shows that nothing is appended to
    // them.
    if (tc.error.ends_with(": ") && tc.error != disconnected)
      EXPECT_THAT(r.error().text(), StartsWith(tc.error));
    else
      EXPECT_EQ(r.error().text(), tc.error);
    // Shows whether the client recovered: after the silent case, for example, the first request
    // has timed out, yet this one must still get the answer that belongs to it.
    auto next = (*c)->Request("GetVersion");
    EXPECT_EQ(next.has_value(), tc.usableAfter) << (next ? "" : next.error().text());
    if (!tc.usableAfter) {
      EXPECT_EQ(next.error().text(), disconnected);
    }
    // Closing succeeds even when the peer has already ended the connection.
    EXPECT_TRUE((*c)->Close());
  }
}

// An answer nested absurdly deep is refused while it is read: the answer's data is copied on to
// the caller, which would recurse once per level.
TEST(ClientRequest, DeeplyNestedAnswerIsRefused) {
  // The brackets balance, so the text is valid JSON and its depth of 100,000 is the sole reason to
  // refuse it.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  auto s = ObsStandIn::start({}, [&](const core::Json& d) {
    // The answer repeats the request's own id, so it would have been accepted as the right one if
    // it were not nested so deep.
    return std::vector<ObsStep>{ObsStep::text(
        R"({"op":7,"d":{"requestType":"GetVersion","requestId":)" +
        core::jsonString(core::jsonText(d, "requestId")) +
        R"(,"requestStatus":{"result":true,"code":100},"responseData":{"x":)" + deep + "}}}")};
  });
  auto c = Connect(at(*s));
  ASSERT_TRUE(c) << c.error().text();
  auto r = (*c)->Request("GetVersion");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "request GetVersion: unreadable message from server: nested deeper than 256 levels");
  EXPECT_TRUE((*c)->Close());
}

TEST(ClientRequest, LateAnswerToAnEarlierRequestIsNotTaken) {
  std::atomic<int> seen{0};
  auto s = ObsStandIn::start({}, [&](const core::Json& d) -> std::vector<ObsStep> {
    if (++seen == 1) return {};  // the first request never gets its answer in time
    // Carries the fixed id "1" and the version "late", and is sent just ahead of the proper answer
    // to the second request. A client that took the first response to arrive would return it.
    std::string late =
        R"({"op":7,"d":{"requestType":"GetVersion","requestId":"1",)"
        R"("requestStatus":{"result":true,"code":100},"responseData":{"obsVersion":"late"}}})";
    // The proper answer gives its request's id back as the version, so the result shows which
    // request it belongs to.
    return {ObsStep::text(late),
            ObsStep::success({{"obsVersion", core::jsonText(d, "requestId")}})};
  });
  auto o = at(*s);
  o.RequestTimeout = kShort;
  auto c = Connect(o);
  ASSERT_TRUE(c);
  // Has to run into its 300 ms timeout first; that is what makes the later message a late one.
  ASSERT_FALSE((*c)->Request("GetVersion"));
  auto r = (*c)->Request("GetVersion");
  ASSERT_TRUE(r) << r.error().text();
  // Entry 1 is the second request, so the result must be that request's id and not "late".
  EXPECT_EQ((*r)["obsVersion"], s->requests()[1]["requestId"]);
}

TEST(ClientRequest, ClosedClientRefusesRequests) {
  auto s = standIn({});
  auto c = Connect(at(*s));
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->Close());
  // Closing twice is allowed, and the second call reports success as well.
  EXPECT_TRUE((*c)->Close());
  auto r = (*c)->Inputs();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "request GetInputList: client already disconnected");
}

TEST(ClientCheck, BlurPluginFromKindListOrDefaults) {
  const core::Json version = {{"obsVersion", "30.2.0"}, {"obsWebSocketVersion", "5.5.0"}};
  // Status 204 says that the server does not know the request type. It is the one failure of the
  // list request that makes Check ask for the filter's default settings instead.
  const auto unknownType = ObsStep::failure(204, "Your request type is not valid.");
  struct Case {
    const char* name;
    std::vector<ObsStep> kinds, defaults;
    bool plugin;
    const char* error;  // nullptr: success
  };
  // The kind must match exactly: neither a version suffix nor upper case counts as the plugin. On
  // the fallback path, status 607 means that the kind is unknown and gives a successful answer of
  // false, whereas another status, such as 205, is passed on as an error, since it says nothing
  // about the plugin.
  const Case cases[] = {
      {"listed",
       {ObsStep::success({{"sourceFilterKinds", {"color_filter_v2", "obs_composite_blur"}}})},
       {},
       true,
       nullptr},
      {"not listed",
       {ObsStep::success({{"sourceFilterKinds", {"obs_composite_blur_v2", "OBS_COMPOSITE_BLUR"}}})},
       {},
       false,
       nullptr},
      {"no list request, kind known",
       {unknownType},
       {ObsStep::success({{"defaultFilterSettings", core::Json::object()}})},
       true,
       nullptr},
      {"no list request, kind unknown",
       {unknownType},
       {ObsStep::failure(607, "Your specified filter kind is not supported by OBS.")},
       false,
       nullptr},
      {"no list request, defaults fail",
       {unknownType},
       {ObsStep::failure(205)},
       false,
       "request GetSourceFilterDefaultSettings: GenericError (205)"},
      {"list fails otherwise",
       {ObsStep::failure(207, "OBS is not ready.")},
       {},
       false,
       "request GetSourceFilterKindList: NotReady (207): OBS is not ready."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = standIn({{"GetVersion", {ObsStep::success(version)}},
                      {"GetSourceFilterKindList", tc.kinds},
                      {"GetSourceFilterDefaultSettings", tc.defaults}});
    auto c = Connect(at(*s));
    ASSERT_TRUE(c);
    auto info = (*c)->Check();
    if (tc.error) {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().text(), tc.error);
      continue;
    }
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(*info, (Info{"30.2.0", "5.5.0", tc.plugin}));
    // Only the fallback cases have steps for the defaults; there the last request must have asked
    // about exactly this filter kind.
    if (!tc.defaults.empty()) {
      EXPECT_EQ(s->requests().back()["requestData"],
                core::Json({{"filterKind", "obs_composite_blur"}}));
    }
  }
}

TEST(ClientScreenshot, DamagedImageDataGivesClearErrors) {
  const std::string b64 = "data:image/png;base64,";
  struct Case {
    const char* name;
    core::Json data;
    const char* error;  // prefix
  };
  // The damage moves inward from case to case: the data URL, its base64, the PNG signature, the
  // compressed data and the claimed size. Cutting at 60 bytes leaves the 33 bytes of signature and
  // header whole, so the decoder fails later, in the image data. Sides of 100000 are refused as
  // such, while 8000 by 8000 is refused for its area of 64 million pixels.
  const Case cases[] = {
      {"no comma", screenshotData("data:image/png;base64"),
       "screenshot of \"Cam \\\"1\\\"\": unexpected image data"},
      {"no image data", core::Json::object(),
       "screenshot of \"Cam \\\"1\\\"\": unexpected image data"},
      {"not base64", screenshotData(b64 + "!!!!"), "screenshot of \"Cam \\\"1\\\"\": "},
      {"not a png", screenshotData(b64 + core::base64Encode("GIF89a not a png at all")),
       "screenshot of \"Cam \\\"1\\\"\": png: "},
      {"truncated png", screenshotData(b64 + core::base64Encode(pngOf(16, 16, 4).substr(0, 60))),
       "screenshot of \"Cam \\\"1\\\"\": png: "},
      {"enormous sides", screenshotData(b64 + core::base64Encode(pngClaiming(100000, 100000))),
       "screenshot of \"Cam \\\"1\\\"\": png: image too large"},
      {"enormous area", screenshotData(b64 + core::base64Encode(pngClaiming(8000, 8000))),
       "screenshot of \"Cam \\\"1\\\"\": png: image of 8000x8000 pixels is too large"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = standIn({{"GetSourceScreenshot", {ObsStep::success(tc.data)}}});
    auto c = Connect(at(*s));
    ASSERT_TRUE(c);
    // The quotes in the source name check that it is escaped in the error text.
    auto img = (*c)->Screenshot("Cam \"1\"");
    ASSERT_FALSE(img);
    EXPECT_THAT(img.error().text(), StartsWith(tc.error));
  }

  // When the request itself fails, the error names the source first and then carries the request's
  // own text unchanged.
  auto s = standIn({{"GetSourceScreenshot", {ObsStep::failure(600, "No source.")}}});
  auto c = Connect(at(*s));
  ASSERT_TRUE(c);
  auto img = (*c)->Screenshot("Cam");
  ASSERT_FALSE(img);
  EXPECT_EQ(
      img.error().text(),
      "screenshot of \"Cam\": request GetSourceScreenshot: ResourceNotFound (600): No source.");
  // The request names no width or height, and the exact comparison would catch either of them
  // being added.
  EXPECT_EQ(s->requests()[0]["requestData"],
            core::Json(
                {{"sourceName", "Cam"}, {"imageFormat", "png"}, {"imageCompressionQuality", 100}}));
}

TEST(ClientScreenshot, AnswerAboveTheMessageLimitIsRefused) {
  auto s = standIn(
      {{"GetSourceScreenshot",
        {ObsStep::success(screenshotData("data:image/png;base64," + std::string(4096, 'A')))}}});
  auto o = at(*s);
  // The answer holds 4096 characters of image data alone, twice this limit, while the greeting and
  // the identification still fit below it.
  o.MaxMessageBytes = 2048;
  auto c = Connect(o);
  ASSERT_TRUE(c);
  auto img = (*c)->Screenshot("Cam");
  ASSERT_FALSE(img);
  // The error belongs to the request and names the limit, so the caller can tell this from a lost
  // connection.
  EXPECT_EQ(img.error().text(),
            "screenshot of \"Cam\": request GetSourceScreenshot: answer larger than 2048 bytes");
}

TEST(ClientScreenshot, KeepsThePngColourModel) {
  struct Case {
    int channels;
    core::PngLayout layout;
  };
  // The layout of the decoded image has to follow the file: a grey PNG must not come back widened
  // to three or four channels.
  for (const auto& tc : {Case{1, core::PngLayout::Gray8}, Case{3, core::PngLayout::Rgb8},
                         Case{4, core::PngLayout::Rgba8}}) {
    auto s =
        standIn({{"GetSourceScreenshot",
                  {ObsStep::success(screenshotData(
                      "data:image/png;base64," + core::base64Encode(pngOf(5, 3, tc.channels))))}}});
    auto c = Connect(at(*s));
    ASSERT_TRUE(c);
    auto img = (*c)->Screenshot("Cam");
    ASSERT_TRUE(img) << img.error().text();
    EXPECT_EQ(img->Width, 5);
    EXPECT_EQ(img->Height, 3);
    EXPECT_EQ(img->Layout, tc.layout);
    // Rows are packed without padding: 5 by 3 is 15 pixels, so 15, 45 or 60 bytes.
    EXPECT_EQ(img->Pixels.size(), size_t{15} * tc.channels);
    // PNG is lossless, so the last byte must still be the 200 it was made with.
    EXPECT_EQ(img->Pixels.back(), 200);
  }
}

TEST(ClientSuspend, FailureSwitchesBackOnWhatWasSwitchedOff) {
  // Three filters are on and c is already off. The refusal comes at b, so there is one filter
  // before it to restore and one after it, d, that must not be reached.
  const core::Json filters = {{"filters",
                               {{{"filterName", "a"}, {"filterEnabled", true}},
                                {{"filterName", "b"}, {"filterEnabled", true}},
                                {{"filterName", "c"}, {"filterEnabled", false}},
                                {{"filterName", "d"}, {"filterEnabled", true}}}}};
  auto s = ObsStandIn::start({}, [&](const core::Json& d) -> std::vector<ObsStep> {
    if (d["requestType"] == "GetSourceFilterList") return {ObsStep::success(filters)};
    // Refuses only switching b off; switching it on would succeed, so a needless attempt would
    // pass unnoticed here and is caught by the list of requests below.
    if (d["requestData"]["filterName"] == "b" && d["requestData"]["filterEnabled"] == false)
      return {ObsStep::failure(604, "The filter is busy.")};
    return {ObsStep::success()};
  });
  auto c = Connect(at(*s));
  ASSERT_TRUE(c);
  auto sus = (*c)->SuspendFilters("Cam");
  ASSERT_FALSE(sus);
  // The caller gets the failure that stopped the work, with the filter's name in front, even
  // though the restoring request after it succeeded.
  EXPECT_EQ(sus.error().text(),
            "filter \"b\": request SetSourceFilterEnabled: InvalidResourceState (604): The filter "
            "is busy.");
  std::vector<std::string> sent;
  for (const auto& r : s->requests()) {
    std::string line = core::jsonText(r, "requestType");
    // The list request names no filter, so its line is just the type; the others gain the filter's
    // name and the requested state.
    if (r["requestData"].contains("filterName"))
      line += fmt::format(" {} {}", core::jsonText(r["requestData"], "filterName"),
                          core::jsonBool(r["requestData"], "filterEnabled"));
    sent.push_back(line);
  }
  // Order matters: a goes off, b refuses, a goes back on. b gets no second request because it was
  // never switched off, and c and d are left alone.
  EXPECT_EQ(sent, (std::vector<std::string>{"GetSourceFilterList", "SetSourceFilterEnabled a false",
                                            "SetSourceFilterEnabled b false",
                                            "SetSourceFilterEnabled a true"}));
}

TEST(CameraKind, CaptureKindsThatAreNotScreensOrSound) {
  // Kinds are compared whole and case-sensitively, not by prefix or by the word "capture":
  // v4l2_input is a camera, but v4l2_input_v2 and AV_CAPTURE_INPUT are not.
  const std::pair<const char*, bool> cases[] = {
      {"av_capture_input", true},     {"macos-avcapture", true},
      {"dshow_input_capture", true},  {"v4l2_input", true},
      {"display_capture", false},     {"screen_capture", false},
      {"window_capture", false},      {"monitor_capture", false},
      {"game_capture", false},        {"coreaudio_input_capture", false},
      {"pulse_input_capture", false}, {"alsa_input_capture", false},
      {"jack_output_capture", false}, {"xshm_input", false},
      {"image_source", false},        {"v4l2_input_v2", false},
      {"AV_CAPTURE_INPUT", false},
  };
  for (const auto& [kind, camera] : cases) EXPECT_EQ(isCameraKind(kind), camera) << kind;
}

TEST(Protocol, ReadsOnlyWellFormedMessages) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: read
  };
  // Kinds 0 and 7 are the greeting and the request response. The kind must be a number, not the
  // text "0", and must be in range: 18446744073709551615 is 2^64 - 1, which would turn into -1 if
  // it were squeezed into a signed 64-bit integer. A response's id must be a string, so the number
  // 4 counts as missing.
  const Case cases[] = {
      {R"({"op":0,"d":{"rpcVersion":1}})", nullptr},
      {R"({"op":7,"d":{"requestId":"4"}})", nullptr},
      {"", "syntax error"},
      {"null", "not a json object"},
      {R"({"d":{}})", "no message kind (op)"},
      {R"({"op":"0","d":{}})", "no message kind (op)"},
      {R"({"op":-1,"d":{}})", "invalid message kind (op)"},
      {R"({"op":18446744073709551615,"d":{}})", "invalid message kind (op)"},
      {R"({"op":0,"d":[]})", "no message data (d)"},
      {R"({"op":7,"d":{"requestId":4}})", "request response without request id"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto m = parseMessage(tc.text);
    EXPECT_EQ(m.has_value(), tc.error == nullptr);
    // The expected text may be just part of the error, since a syntax error can carry further
    // detail from the parser.
    if (!m && tc.error) {
      EXPECT_THAT(m.error().text(), HasSubstr(tc.error));
    }
  }
}

}  // namespace
}  // namespace obsclient
