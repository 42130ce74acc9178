#include "companion/pubg_worker.h"

#include <gtest/gtest.h>

#include "companion/companion.h"
#include "companion/services_register.h"
#include "support/child.h"
#include "support/companion/recording_app.h"
#include "support/devserver.h"
#include "support/tempdir.h"

namespace companion {
namespace {

using namespace std::chrono_literals;
using testsupport::DevServer;
using testsupport::TempHome;

const std::string kToken(64, 'd');
const std::string kPubgPath = "/hook/" + kToken + "/pubg/";
constexpr auto kWait = 20s;

class PubgWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ok()); }

  config::Config paired() {
    config::Config c;
    c.ServerURL = server_.url();
    c.HookToken = kToken;
    return c;
  }
  void make(config::Config cfg) {
    comp_ = std::make_unique<Companion>(std::move(cfg));
    comp_->setApp(&app_);
  }
  // The payloads of pubg:recent so far.
  std::vector<core::Json> emitted() {
    std::vector<core::Json> out;
    for (const auto& e : app_.events())
      if (e.name == "pubg:recent") out.push_back(e.payload);
    return out;
  }
  size_t fetches() {
    size_t n = 0;
    auto j = core::parseJson(server_.request("GET", "/_dev/requests").body);
    if (j && j->is_array())
      for (const auto& r : *j) n += core::jsonText(r, "path").ends_with("/pubg/recent");
    return n;
  }
  void waitFetches(size_t n) {
    ASSERT_TRUE(testsupport::waitUntil([&] { return fetches() >= n; }, kWait))
        << "no request number " << n;
  }
  void rule(const core::Json& j) {
    ASSERT_EQ(server_.request("POST", "/_dev/fail", j.dump()).status, 200);
  }
  static core::Json loadingJson() {
    PubgOverview o;
    o.Problem = "loading";
    return o.toJson();
  }

  DevServer server_{{"--token", kToken}};
  testsupport::RecordingApp app_;
  std::unique_ptr<Companion> comp_;
};

TEST_F(PubgWorkerTest, LoadingThenTheAnswerAndAFailureKeepsTheMatches) {
  make(paired());
  // The first answer is held back, so that Recent sees the poller before it.
  rule({{"path", kPubgPath}, {"delay_ms", 60000}, {"times", 1}});
  comp_->pubg().start();
  waitFetches(1);
  EXPECT_EQ(comp_->pubg().recent().toJson(), loadingJson());
  comp_->pubg().stop();  // aborts the held fetch, and reports nothing for it
  EXPECT_TRUE(emitted().empty());

  comp_->pubg().start();
  ASSERT_TRUE(app_.waitFor("pubg:recent", 1, kWait));
  core::Json first = emitted().back();
  EXPECT_TRUE(first["matches"].is_array());
  EXPECT_EQ(first["matches"].size(), 2u);
  EXPECT_FALSE(first.contains("problem"));
  // A 404 keeps the matches beside the problem; Recent pokes the poller into that fetch.
  rule({{"path", kPubgPath}, {"status", 404}, {"times", 1}});
  EXPECT_EQ(comp_->pubg().recent().toJson(), first);
  ASSERT_TRUE(app_.waitFor("pubg:recent", 2, kWait));
  core::Json failed = emitted()[1];
  EXPECT_EQ(failed["problem"], "server answered 404");
  EXPECT_EQ(failed["matches"], first["matches"]);
  EXPECT_EQ(comp_->pubg().recent().toJson(), failed);

  // A good answer without a problem clears it.
  ASSERT_TRUE(app_.waitFor("pubg:recent", 3, kWait));
  EXPECT_FALSE(emitted()[2].contains("problem"));
  comp_->pubg().stop();
}

TEST_F(PubgWorkerTest, PokesDuringAFetchMakeExactlyOneMore) {
  make(paired());
  rule({{"path", kPubgPath}, {"delay_ms", 1500}, {"times", 1}});
  comp_->pubg().start();
  waitFetches(1);
  for (int i = 0; i < 5; ++i) comp_->pubg().poke();
  ASSERT_TRUE(app_.waitFor("pubg:recent", 2, kWait));
  // One more poke after the second answer is one more fetch; had the five pokes left more than
  // one wake-up behind, the poller would run ahead of it.
  comp_->pubg().poke();
  ASSERT_TRUE(app_.waitFor("pubg:recent", 3, kWait));
  comp_->pubg().stop();
  EXPECT_EQ(fetches(), 3u);
  EXPECT_EQ(emitted().size(), 3u);
}

TEST_F(PubgWorkerTest, UnpairedSendsNothing) {
  config::Config c = paired();
  c.HookToken = kToken.substr(1);
  make(c);
  comp_->pubg().start();
  ASSERT_TRUE(app_.waitFor("pubg:recent", 1, kWait));
  EXPECT_EQ(emitted()[0]["problem"], "not paired with a server yet");
  EXPECT_EQ(emitted()[0]["matches"], nullptr);
  comp_->pubg().stop();
  EXPECT_EQ(fetches(), 0u);
  // A stopped poller keeps its overview; a poke goes nowhere.
  EXPECT_EQ(comp_->pubg().recent().Problem, "not paired with a server yet");
}

TEST_F(PubgWorkerTest, ASettingsSaveRestartsThePollerOnTheNewSettings) {
  TempHome home;
  config::Config c = paired();
  c.HookToken.clear();
  c.DemosDir = home.home();
  ASSERT_TRUE(config::saveConfig(c));
  make(c);
  Services services;
  registerServices(services, {.companion = *comp_, .executable = home.root() + "/qorv-companion"});
  comp_->startWorkers();
  ASSERT_TRUE(app_.waitFor("pubg:recent", 1, kWait));
  auto recent = services.call("PubgService.Recent", core::Json::array());
  ASSERT_TRUE(recent);
  EXPECT_EQ((*recent)["problem"], "not paired with a server yet");

  // The form brings the token; the restarted poller says "loading" until its first answer.
  rule({{"path", kPubgPath}, {"delay_ms", 60000}, {"times", 1}});
  core::Json form = core::Json::parse(config::marshalConfig(c));
  form["hook_token"] = kToken;
  ASSERT_TRUE(services.call("SettingsService.Save", core::Json::array({form})));
  recent = services.call("PubgService.Recent", core::Json::array());
  ASSERT_TRUE(recent);
  EXPECT_EQ(*recent, loadingJson());
  waitFetches(1);

  // Shutting down aborts the held fetch: every event came from the first poller.
  comp_->stopWorkers();
  for (const auto& e : emitted()) EXPECT_EQ(e["problem"], "not paired with a server yet");
}

}  // namespace
}  // namespace companion
