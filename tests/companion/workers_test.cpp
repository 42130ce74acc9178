// The real companion, run as a child with a private home and the browser shell, against the
// stand-in service: the extension folder is installed at start, the PUBG poller follows pairing
// and a settings save, and shutdown stops the poller before the tracker.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/http.h"
#include "core/json.h"
#include "extsync/extsync.h"
#include "support/child.h"
#include "support/devserver.h"
#include "support/tempdir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::Child;
using testsupport::DevServer;
using testsupport::TempDir;

using testsupport::waitUntil;

class CompanionWorkers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The published extension: the stand-in zips this folder at each request.
    ext_ = tmp_ / "published";
    fs::create_directories(ext_ + "/js");
    ASSERT_TRUE(core::writeFileAtomic(ext_ + "/manifest.json",
                                      R"({"manifest_version":3,"version":"4.2.0"})", 0644));
    ASSERT_TRUE(core::writeFileAtomic(ext_ + "/js/content.js", "console.log('qorv');\n", 0644));
    server_.emplace(std::vector<std::string>{"--extension", ext_});
    ASSERT_TRUE(server_->ok());

    home_ = tmp_ / "home";
    cfgDir_ = home_ + "/.config/qorv-companion";
    fs::create_directories(cfgDir_);
    fs::create_directories(tmp_ / "demos");
    fs::create_directories(tmp_ / "run");
    ::chmod((tmp_ / "run").c_str(), 0700);
    core::Json cfg = {{"server_url", server_->url()}, {"demos_dir", tmp_ / "demos"}};
    ASSERT_TRUE(core::writeFileAtomic(cfgDir_ + "/config.json", cfg.dump(), 0600));
  }

  // Starts the companion with no display and no session bus; reads the UI's address and key.
  void startCompanion() {
    testsupport::ChildOptions o;
    std::vector<std::string> env{"HOME=" + home_, "XDG_CONFIG_HOME=" + home_ + "/.config",
                                 "XDG_DATA_HOME=" + home_ + "/.local/share",
                                 "XDG_RUNTIME_DIR=" + (tmp_ / "run"), "TZ=UTC"};
    for (const char* k : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(k)) env.push_back(std::string(k) + "=" + v);
    o.env = env;
    o.stdinNull = true;
    o.stderrPath = log_;
    auto c = Child::spawn({QORV_COMPANION, "--browser"}, o);
    ASSERT_TRUE(c) << c.error().text();
    companion_.emplace(std::move(*c));
    for (;;) {
      auto line = companion_->readLine(60s);
      ASSERT_TRUE(line) << line.error().text() << "\n" << log();
      if (line->starts_with("ui: ")) {
        ui_ = line->substr(4);
        break;
      }
    }
    companion_->drain();
    auto k = ui_.find("?k=");
    ASSERT_NE(k, std::string::npos) << ui_;
    key_ = ui_.substr(k + 3);
    ui_.resize(k);
    while (!ui_.empty() && ui_.back() == '/') ui_.pop_back();
  }

  // One bridge call, as the page makes it.
  core::Json call(const std::string& name, core::Json args = core::Json::array()) {
    core::http::Client client;
    core::http::Request r;
    r.method = "POST";
    r.url = ui_ + "/call";
    r.headers = {{"Content-Type", "application/json"}, {"X-Qorv-Key", key_}};
    r.body = core::Json{{"name", "main." + name}, {"args", args}}.dump();
    r.timeout = 30s;
    auto resp = client.send(core::Context::background(), r);
    EXPECT_TRUE(resp) << name << ": " << (resp ? "" : resp.error().text());
    if (!resp) return nullptr;
    auto j = core::parseJson(resp->body);
    EXPECT_TRUE(j && j->is_object()) << name << ": " << resp->body;
    if (!j || !j->is_object()) return nullptr;
    EXPECT_FALSE(j->contains("error")) << name << ": " << resp->body;
    return j->value("result", core::Json());
  }

  std::string log() const { return core::readFile(log_).value_or(""); }
  size_t pubgFetches(const std::string& token) {
    size_t n = 0;
    auto j = core::parseJson(server_->request("GET", "/_dev/requests").body);
    if (j && j->is_array())
      for (const auto& r : *j) n += core::jsonText(r, "path") == "/hook/" + token + "/pubg/recent";
    return n;
  }

  TempDir tmp_{"qorv-workers"};
  std::string ext_, home_, cfgDir_, log_ = tmp_ / "companion.log";
  std::optional<DevServer> server_;
  std::optional<Child> companion_;
  std::string ui_, key_;
};

TEST_F(CompanionWorkers, StartPairingSaveAndShutdown) {
  startCompanion();

  // At start: the extension folder is installed from the stand-in and the update logged.
  const std::string dir = cfgDir_ + "/extension";
  ASSERT_TRUE(waitUntil([&] {
    return log().find("extension: folder updated") != std::string::npos;
  })) << log();
  EXPECT_NE(log().find("msg=\"extension: folder updated \u2014 Chrome picks it up on restart\" "
                       "version=4.2.0 dir=" +
                       dir),
            std::string::npos)
      << log();
  EXPECT_EQ(extsync::InstalledVersion(dir), "4.2.0");
  EXPECT_EQ(core::readFile(dir + "/js/content.js").value_or(""), "console.log('qorv');\n");

  // Unpaired: the poller says so without asking the server.
  ASSERT_TRUE(waitUntil([&] {
    return call("PubgService.Recent").value("problem", "") == "not paired with a server yet";
  }));

  // Pairing through the stand-in's approval page restarts the poller with the new token.
  std::string code = call("SettingsService.PairStart").get<std::string>();
  ASSERT_FALSE(code.empty());
  auto approved =
      server_->request("POST", "/companion/approve/" + code, "decision=approve&channel=owls",
                       "application/x-www-form-urlencoded");
  ASSERT_EQ(approved.status, 200) << approved.body;
  ASSERT_TRUE(waitUntil(
      [&] { return call("SettingsService.PairPoll").value("status", "") == "approved"; }));
  std::string token = call("SettingsService.Get").value("hook_token", "");
  ASSERT_EQ(token.size(), 64u);
  ASSERT_TRUE(waitUntil([&] {
    core::Json o = call("PubgService.Recent");
    return !o.contains("problem") && o.value("player_name", "") != "";
  }));
  EXPECT_GE(pubgFetches(token), 1u);

  // A save restarts the poller: "loading" until its first answer, which the stand-in holds back
  // (every fetch from now on, so that one the old poller had under way cannot take the hold).
  core::Json rule = {{"path", "/hook/" + token + "/pubg/"}, {"delay_ms", 120000}, {"times", -1}};
  ASSERT_EQ(server_->request("POST", "/_dev/fail", rule.dump()).status, 200);
  size_t before = pubgFetches(token);
  core::Json form = call("SettingsService.Get");
  form["start_minimized"] = true;
  call("SettingsService.Save", core::Json::array({form}));
  core::Json loading = call("PubgService.Recent");
  EXPECT_EQ(loading.value("problem", ""), "loading") << loading.dump();
  EXPECT_EQ(loading.value("player_name", "?"), "");
  ASSERT_TRUE(waitUntil([&] { return pubgFetches(token) > before; }));

  // Shutdown while that fetch is held: it is aborted, the poller stops before transcription and
  // the tracker, and the cancelled extension sync leaves no warning.
  EXPECT_EQ(companion_->stop(30s), 0) << log();
  std::string out = log();
  auto pubg = out.find("msg=\"worker stopped\" worker=pubg");
  auto scribe = out.find("msg=\"worker stopped\" worker=scribe");
  auto tracker = out.find("msg=\"worker stopped\" worker=tracker");
  ASSERT_NE(pubg, std::string::npos) << out;
  ASSERT_NE(scribe, std::string::npos) << out;
  ASSERT_NE(tracker, std::string::npos) << out;
  EXPECT_LT(pubg, scribe) << out;
  EXPECT_LT(scribe, tracker) << out;
  EXPECT_EQ(out.find("extension: sync"), std::string::npos) << out;
  EXPECT_EQ(out.find(token), std::string::npos) << "the log shows the tracker token";
  EXPECT_EQ(extsync::InstalledVersion(dir), "4.2.0");
}

}  // namespace
