#include "companion/extsync_worker.h"

#include <condition_variable>

#include <gtest/gtest.h>

#include "companion/companion.h"
#include "core/log.h"
#include "extsync/extsync.h"
#include "extsync/testzip.h"
#include "support/devserver.h"
#include "support/tempdir.h"

namespace companion {
namespace {

using namespace std::chrono_literals;
using testsupport::DevServer;
using testsupport::TempHome;

// Keeps every log record, for the duration of a test.
class Captured : public core::log::Handler {
 public:
  bool enabled(core::log::Level l) const override { return l >= core::log::Level::Info; }
  void handle(const core::log::Record& r) override {
    std::lock_guard lk(mu_);
    std::string line = std::string(core::log::levelName(r.level)) + " " + r.message;
    for (const auto& a : r.attrs) line += " " + a.key + "=" + a.value.plain();
    lines_.push_back(line);
    cv_.notify_all();
  }
  std::shared_ptr<Handler> withAttrs(const core::log::Attrs&) override { return nullptr; }
  std::shared_ptr<Handler> withGroup(std::string_view) override { return nullptr; }

  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool waitFor(const std::string& start) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] {
      for (const auto& l : lines_)
        if (l.starts_with(start)) return true;
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class ExtSyncWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    old_ = core::log::defaultLogger();
    core::log::setDefault(core::log::Logger(log_));
    dir_ = home_.xdg() + "/qorv-companion/extension";
  }
  void TearDown() override { core::log::setDefault(old_); }

  void publish(const std::string& version, const std::string& archiveVersion) {
    auto archive = extsync::testing::buildZip(extsync::testing::extensionEntries(archiveVersion));
    ASSERT_EQ(server_.request("PUT", "/_dev/extension?version=" + version, archive).status, 200);
  }
  std::unique_ptr<Companion> make(const std::string& url) {
    config::Config c;
    c.ServerURL = url;
    return std::make_unique<Companion>(c);
  }
  std::vector<std::string> extensionLines() {
    std::vector<std::string> out;
    for (const auto& l : log_->lines())
      if (l.find(" extension: ") != std::string::npos) out.push_back(l);
    return out;
  }

  TempHome home_;
  DevServer server_;
  std::shared_ptr<Captured> log_ = std::make_shared<Captured>();
  core::log::Logger old_{nullptr};
  std::string dir_;
};

TEST_F(ExtSyncWorkerTest, SyncsAtStartAndLogsTheUpdate) {
  publish("1.4.0", "1.4.0");
  auto comp = make(server_.url() + "/");
  comp->extSync().start();
  ASSERT_TRUE(log_->waitFor("INFO extension: folder updated"));
  EXPECT_EQ(extensionLines(),
            std::vector<std::string>{"INFO extension: folder updated \u2014 Chrome picks it up on "
                                     "restart version=1.4.0 dir=" +
                                     dir_});
  EXPECT_EQ(extsync::InstalledVersion(dir_), "1.4.0");
  comp->extSync().stop();  // returns without waiting; the coordinator's end waits
  comp.reset();
}

TEST_F(ExtSyncWorkerTest, OneSyncLogsFailuresOnlyAndReadsTheServerAfresh) {
  auto comp = make(server_.url());
  // Nothing published: no line at all.
  comp->extSync().syncOnce(core::Context::background());
  EXPECT_TRUE(extensionLines().empty());

  publish("2.0", "1.9");
  comp->extSync().syncOnce(core::Context::background());
  EXPECT_EQ(extensionLines(),
            std::vector<std::string>{
                "WARN extension: sync err=archive says version \"1.9\", server says \"2.0\""});
  EXPECT_FALSE(std::filesystem::exists(dir_));

  // A settings change reaches the next sync without a restart.
  DevServer other;
  ASSERT_TRUE(other.ok());
  auto archive = extsync::testing::buildZip(extsync::testing::extensionEntries("3.0"));
  ASSERT_EQ(other.request("PUT", "/_dev/extension?version=3.0", archive).status, 200);
  ASSERT_TRUE(comp->updateConfig([&](config::Config& c) -> core::Status {
    c.ServerURL = other.url();
    return {};
  }));
  comp->extSync().syncOnce(core::Context::background());
  EXPECT_EQ(extsync::InstalledVersion(dir_), "3.0");
  // The same version again: nothing to say.
  size_t before = extensionLines().size();
  comp->extSync().syncOnce(core::Context::background());
  EXPECT_EQ(extensionLines().size(), before);
}

}  // namespace
}  // namespace companion
