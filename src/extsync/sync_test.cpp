/*
 * Runs Sync against a DevServer that each test starts for itself. The fixture steers the server
 * through its /_dev/ paths: publish() puts an archive there, rule() replaces an answer and
 * requested() reads back which paths were asked for. A test sets up dir_, calls sync() and checks
 * the Outcome together with what is on disk. Since requested() covers the time since the last
 * reset(), that call has to come before the sync whose requests are compared.
 */
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/json.h"
#include "extsync/extsync.h"
#include "support/devserver.h"
#include "support/extsync/testzip.h"
#include "support/tempdir.h"

namespace extsync {
namespace {

namespace fs = std::filesystem;
using testing::buildZip;
using testing::extensionEntries;
using testsupport::DevServer;

const std::string kToken(64, 'a');

class SyncTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
  // server.
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    dir_ = root_ + "/qorv-companion/extension";
  }

  // ASSERT macros need a function returning void, and a failure here ends only this helper: the
  // calling test carries on, with the failure recorded.
  void publish(const std::string& version, const std::string& archive) {
    auto r =
        server_.request("PUT", "/_dev/extension?version=" + version, archive, "application/zip");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The next answers to paths starting with `path` (status 200 serves `body` as it is).
  void rule(const std::string& path, int status, const std::string& body = {}) {
    // One answer is enough, because a sync asks for each path once.
    core::Json j = {{"path", path}, {"status", status}, {"times", 1}};
    if (!body.empty()) j["body"] = body;
    ASSERT_EQ(server_.request("POST", "/_dev/fail", j.dump()).status, 200);
  }
  // Unpacks straight into dir_, without Sync or swapIn, and replaces whatever the folder held.
  void installed(const std::string& version) {
    ASSERT_TRUE(extract(buildZip(extensionEntries(version)), dir_));
  }
  // Paths of the requests the server saw since the last reset.
  std::vector<std::string> requested() {
    // Stays empty when the answer is not a JSON array; every expected list has at least one path,
    // so that shows up as a mismatch.
    std::vector<std::string> out;
    auto j = core::parseJson(server_.request("GET", "/_dev/requests").body);
    if (j && j->is_array())
      for (const auto& r : *j) out.push_back(core::jsonText(r, "path"));
    return out;
  }
  void reset() { ASSERT_EQ(server_.request("POST", "/_dev/reset").status, 200); }
  Outcome sync(std::string url = {}) {
    // The null client makes Sync use its own, and an empty url stands for the server of this test.
    return Sync(core::Context::background(), nullptr, url.empty() ? server_.url() : url, dir_);
  }

  DevServer server_{{"--token", kToken}};
  testsupport::TempDir tmp_{"qorv-sync"};
  std::string root_ = tmp_.path(), dir_;
};

TEST_F(SyncTest, InstallsUpdatesAndLeavesAnEqualVersionAlone) {
  // Nothing published: the folder is left alone and that is no failure.
  installed("0.1");
  Outcome o = sync();
  EXPECT_EQ(o.version, "0.1");
  EXPECT_FALSE(o.updated);
  EXPECT_FALSE(o.err) << o.err->text();

  // A folder without a manifest counts as version "" and gets the published one.
  fs::remove(dir_ + "/manifest.json");
  publish("1.0", buildZip(extensionEntries("1.0")));
  // Resetting after publish() is fine: it empties the request list, while the published version is
  // still found by the sync below.
  reset();
  o = sync(server_.url() + "/");  // a trailing slash asks for the same address
  ASSERT_FALSE(o.err) << o.err->text();
  EXPECT_EQ(o.version, "1.0");
  EXPECT_TRUE(o.updated);
  EXPECT_EQ(InstalledVersion(dir_), "1.0");
  // Index 3 has to be the icons/16.png entry, so this line depends on the order in which
  // extensionEntries lists its files.
  EXPECT_EQ(core::readFile(dir_ + "/icons/16.png").value_or(""), extensionEntries("1.0")[3].body);
  EXPECT_FALSE(fs::exists(dir_ + "/background.js.orig"));
  EXPECT_FALSE(fs::exists(dir_ + ".tmp"));
  EXPECT_FALSE(fs::exists(dir_ + ".old"));
  EXPECT_EQ(requested(), (std::vector<std::string>{"/ext/chrome.json", "/ext/chrome.zip"}));

  // The same version again: no download.
  reset();
  o = sync();
  EXPECT_FALSE(o.err);
  EXPECT_FALSE(o.updated);
  EXPECT_EQ(o.version, "1.0");
  EXPECT_EQ(requested(), std::vector<std::string>{"/ext/chrome.json"});

  // Versions are compared exactly: a lower one on the server replaces the folder too.
  publish("0.9", buildZip(extensionEntries("0.9")));
  o = sync();
  ASSERT_FALSE(o.err) << o.err->text();
  EXPECT_TRUE(o.updated);
  EXPECT_EQ(InstalledVersion(dir_), "0.9");
}

TEST_F(SyncTest, FailuresKeepTheInstalledFolder) {
  // One byte over the download limit. The content is never read as a ZIP, since Sync stops at the
  // size first; the fixed seed gives the same bytes on every run.
  std::string big(kMaxZipBytes + 1, '\0');
  std::mt19937 rng(7);
  for (auto& c : big) c = static_cast<char>(rng());
  const std::string other =
      "http://127.0.0.2:" + server_.url().substr(server_.url().rfind(':') + 1);

  struct Case {
    const char* what;
    // Called in the loop below, after the folder is back at 1.0 and the request list is emptied,
    // not when the table is built.
    std::function<void()> arrange;
    std::string err;  // the error text, or its start when it ends in '*'
    std::vector<std::string> requests;
  };
  const std::vector<Case> cases = {
      {"the manifest says another version",
       [&] { publish("2.0", buildZip(extensionEntries("1.5"))); },
       "archive says version \"1.5\", server says \"2.0\"",
       {"/ext/chrome.json", "/ext/chrome.zip"}},
      {"an entry climbs out of the folder",
       [&] {
         auto e = extensionEntries("2.0");
         // The archive is unpacked to dir_ + ".tmp", two levels below root_, so this entry would
         // land at root_/evil.js, which the loop looks for.
         e.push_back({"../../evil.js", "x"});
         publish("2.0", buildZip(e));
       },
       "archive entry escapes: \"../../evil.js\"",
       {"/ext/chrome.json", "/ext/chrome.zip"}},
      {"a truncated archive",
       [&] {
         std::string z = buildZip(extensionEntries("2.0"));
         // The record that closes a ZIP takes at least 22 bytes, so cutting 30 damages the part a
         // reader needs to find the entries.
         publish("2.0", z.substr(0, z.size() - 30));
       },
       "zip: *",
       {"/ext/chrome.json", "/ext/chrome.zip"}},
      {"a download over the limit",
       [&] { publish("2.0", big); },
       "download: archive is larger than 20971520 bytes",
       {"/ext/chrome.json", "/ext/chrome.zip"}},
      {"the server fails",
       [&] { rule("/ext/chrome.json", 503); },
       "chrome.json: 503 Service Unavailable",
       {"/ext/chrome.json"}},
      {"the archive is missing",
       [&] {
         publish("2.0", buildZip(extensionEntries("2.0")));
         // chrome.json still announces 2.0 here. A 404 for the archive is a failure, unlike a 404
         // for chrome.json, which means that nothing is published.
         rule("/ext/chrome.zip", 404);
       },
       "download: 404 Not Found",
       {"/ext/chrome.json", "/ext/chrome.zip"}},
      {"no url",
       [&] { rule("/ext/chrome.json", 200, R"({"version":"2.0"})"); },
       "chrome.json: empty version or url",
       {"/ext/chrome.json"}},
      {"not JSON", [&] { rule("/ext/chrome.json", 200, "<html>"); }, "*", {"/ext/chrome.json"}},
      {"a plain-http archive on another host",
       [&] {
         rule("/ext/chrome.json", 200,
              core::Json{{"version", "2.0"}, {"url", other + "/ext/chrome.zip"}}.dump());
       },
       "download: refusing \"" + other +
           "/ext/chrome.zip\": the archive must come over https or from \"" + server_.url() + "\"",
       {"/ext/chrome.json"}},
      {"another port of the same host",
       [&] {
         // Scheme and host match the server's, which leaves the port as the only reason to refuse.
         rule("/ext/chrome.json", 200,
              core::Json{{"version", "2.0"}, {"url", "http://127.0.0.1:1/ext/chrome.zip"}}.dump());
       },
       "download: refusing *",
       {"/ext/chrome.json"}},
      // An https address is allowed; here it fails only because the stand-in speaks plain http.
      {"https is allowed",
       [&] {
         // The expected "Get " prefix tells the two outcomes apart: an address turned down by the
         // check would give "download: refusing" instead.
         rule("/ext/chrome.json", 200,
              core::Json{{"version", "2.0"},
                         {"url", "https://127.0.0.1:" +
                                     server_.url().substr(server_.url().rfind(':') + 1) +
                                     "/ext/chrome.zip"}}
                  .dump());
       },
       "Get *",
       {"/ext/chrome.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the whole root, so no evil.js or temporary folder of an earlier case can affect the
    // checks below.
    fs::remove_all(root_);
    installed("1.0");
    reset();
    c.arrange();
    Outcome o = sync();
    ASSERT_TRUE(o.err);
    std::string want = c.err;
    if (want.ends_with('*'))
      EXPECT_TRUE(o.err->text().starts_with(want.substr(0, want.size() - 1))) << o.err->text();
    else
      EXPECT_EQ(o.err->text(), want);
    EXPECT_FALSE(o.updated);
    EXPECT_EQ(o.version, "1.0");
    EXPECT_EQ(InstalledVersion(dir_), "1.0");
    // The version is read from the manifest alone; a second file shows that more than the manifest
    // is still there.
    EXPECT_TRUE(fs::exists(dir_ + "/background.js"));
    // Cases that fail after unpacking has begun depend on Sync deleting the temporary folder
    // itself.
    EXPECT_FALSE(fs::exists(dir_ + ".tmp"));
    EXPECT_FALSE(fs::exists(root_ + "/evil.js"));
    auto seen = requested();
    // The https attempt never reaches the plain-http stand-in as a request.
    if (std::string(c.what) != "https is allowed") {
      // The order counts too. For a refused address the list ends at chrome.json, which shows that
      // no download was tried.
      EXPECT_EQ(seen, c.requests);
    }
  }
}

TEST_F(SyncTest, AnUnreachableServerIsATransportError) {
  installed("1.0");
  // Relies on nothing listening on port 1, so the request fails before there is any HTTP status.
  Outcome o = sync("http://127.0.0.1:1");
  ASSERT_TRUE(o.err);
  EXPECT_TRUE(o.err->text().starts_with("Get \"http://127.0.0.1:1/ext/chrome.json\": "))
      << o.err->text();
  EXPECT_EQ(o.version, "1.0");
}

TEST_F(SyncTest, AnAsideFolderLeftByACrashIsPutBackFirst) {
  installed("1.0");
  // The state a swap leaves when it ends right after SwapStep::AsideMoved: no folder under dir_,
  // the old one complete under ".old".
  fs::rename(dir_, dir_ + ".old");
  // With no download to install from, the version expected below can only come from the folder
  // that recoverSwap put back.
  Outcome o = sync();  // nothing published
  EXPECT_FALSE(o.err);
  EXPECT_EQ(o.version, "1.0");
  EXPECT_EQ(InstalledVersion(dir_), "1.0");
  EXPECT_FALSE(fs::exists(dir_ + ".old"));
}

}  // namespace
}  // namespace extsync
