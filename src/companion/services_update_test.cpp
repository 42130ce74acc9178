/*
 * Exercises the version, check and install methods, and the tray's update check, against a local
 * dev server that serves a manifest from a temporary release folder. The updater is pointed at a
 * plain file in the temporary home, and the install tests give it a restart callback that only
 * records the call. One test goes through the refusals; another signs a release with a fresh key
 * and follows it until the file is replaced and the restart is asked for.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <filesystem>

#include <gtest/gtest.h>

#include "companion/services_register.h"
#include "companion/update_check.h"
#include "core/crypto.h"
#include "core/files.h"
#include "support/companion/recording_app.h"
#include "support/devserver.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "updater/manifest.h"
#include "updater/updater.h"
#include "version/version.h"

namespace {

using testsupport::DevServer;
using testsupport::TempHome;

// The manifests below offer a build for the system these tests run on.
const std::string kOs = updater::Target::running().os;

// A throwaway Ed25519 key pair, made for one test.
struct SigningKey {
  // Owned by the struct and freed once by its destructor, so keep a single instance: a copy would
  // hold the same pointer. Key generation returns null on failure, which the test checks before
  // using the key.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ~SigningKey() { EVP_PKEY_free(key); }
  std::string publicPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    // Points data into the BIO's own memory, so the text has to be copied before BIO_free.
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }
  std::string sign(const std::string& msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // An Ed25519 signature is 64 bytes. len goes in as the room available and comes back as the
    // length written, to which the string is then cut.
    std::string sig(64, '\0');
    size_t len = sig.size();
    // No digest is named because Ed25519 does its own hashing; OpenSSL then wants the whole
    // message in one EVP_DigestSign call, not in updates.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    return sig;
  }
};

TEST(UpdateService, VersionOfThisBuild) {
  companion::Companion c(config::Config{});
  companion::Services s;
  companion::registerServices(s, {.companion = c});
  auto v = s.call("UpdateService.Version", core::Json::array());
  ASSERT_TRUE(v) << v.error().text();
  if (version::isDevBuild())
    EXPECT_EQ((*v)["version"], "0.0.0-dev");
  else
    EXPECT_EQ((*v)["version"], version::tag());
  // At most seven, not exactly seven: a shorter or empty revision comes back whole, as it does
  // from substr(0, 7).
  EXPECT_LE((*v)["revision"].get<std::string>().size(), 7u);
  EXPECT_EQ((*v)["revision"], version::revision().substr(0, 7));

  // Without an updater, checks and installs fail with a reason instead of doing nothing.
  for (const char* m : {"UpdateService.Check", "UpdateService.Install"}) {
    auto r = s.call(m, core::Json::array());
    ASSERT_FALSE(r) << m;
    EXPECT_EQ(r.error().text(), "updates are unavailable: the updater could not be set up");
  }
}

TEST(UpdateService, InstallRefusesWhatItMustNotInstall) {
  TempHome home;
  std::string dir = home.root() + "/release";
  std::filesystem::create_directories(dir);
  std::string manifest = dir + "/latest.json";
  ASSERT_TRUE(core::writeFileAtomic(dir + "/qorv-companion-2.0.0", "new build", 0644));
  // The manifest does not exist yet. The cases below rewrite the same path, so one server offers
  // each version in turn.
  DevServer dev({"--manifest", manifest});
  ASSERT_TRUE(dev.ok());

  // The executable the updater would replace: a copy, never the test binary.
  std::string exe = home.root() + "/qorv-companion";
  ASSERT_TRUE(core::writeFileAtomic(exe, "old build", 0755));
  // Captured by reference in the callbacks below, as is the restart count, so both are declared
  // before the updater and outlive it.
  std::vector<std::string> events;
  int restarts = 0;
  updater::Options opts;
  opts.currentVersion = "1.5.0";
  opts.manifestUrl = dev.url() + "/companion/latest.json";
  opts.executablePath = exe;
  opts.emit = [&](std::string name, core::Json) { events.push_back(name); };
  opts.restart = [&](const std::string&, const std::vector<std::string>&) -> core::Status {
    ++restarts;
    return {};
  };
  auto up = updater::Updater::create(opts);
  ASSERT_TRUE(up) << up.error().text();

  companion::Companion c(config::Config{});
  companion::Services s;
  companion::registerServices(s, {.companion = c, .updater = up->get()});

  auto check = s.call("UpdateService.Check", core::Json::array());
  ASSERT_FALSE(check);  // nothing published yet: the server's 404 is the check's failure
  EXPECT_EQ(events.back(), updater::kEventError);

  struct Case {
    std::string version;
    std::string want;
  };
  // Against the running 1.5.0, the same version and the older v1.4.9 offer no update. 2.0.0 is
  // newer and gets past that step, but its manifest has no signature, so Install stops before it
  // replaces anything.
  for (const auto& tc : std::vector<Case>{
           {"1.5.0", "no update available"},
           {"v1.4.9", "no update available"},
           {"2.0.0", "update manifest is not signed; refusing to install"},
       }) {
    SCOPED_TRACE(tc.version);
    ASSERT_TRUE(
        core::writeFileAtomic(manifest,
                              R"({"schemaVersion":1,"version":")" + tc.version +
                                  R"(","artifacts":[{"url":"qorv-companion-2.0.0","platform":")" +
                                  kOs + R"(","arch":"amd64"}]})",
                              0644));
    // Check succeeds in all three cases: finding no update, or an unsigned one, is no failure
    // there. Only Install turns these outcomes into errors.
    ASSERT_TRUE(s.call("UpdateService.Check", core::Json::array()));
    auto r = s.call("UpdateService.Install", core::Json::array());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), tc.want);
    EXPECT_EQ(core::readFile(exe).value(), "old build");
  }
  EXPECT_EQ(restarts, 0);
}

TEST(UpdateService, InstallPutsASignedReleaseInPlaceAndRestarts) {
  TempHome home;
  SigningKey key;
  ASSERT_NE(key.key, nullptr);
  std::string dir = home.root() + "/release";
  std::filesystem::create_directories(dir);
  // What this system takes for a program (its first bytes).
#ifdef _WIN32
  const std::string build = "MZ new build\n";
#else
  const std::string build = "#!/bin/sh\necho new build\n";
#endif
  ASSERT_TRUE(core::writeFileAtomic(dir + "/qorv-companion-2.0.0", build, 0644));
  // The signature covers the raw digest bytes, not the file or the base64 text; both values are
  // encoded only for the manifest.
  std::string digest = core::sha256(build);
  ASSERT_TRUE(core::writeFileAtomic(
      dir + "/latest.json",
      R"({"schemaVersion":1,"version":"v2.0.0","artifacts":[{"url":"qorv-companion-2.0.0",)"
      R"("platform":")" +
          kOs + R"(","arch":"x86_64","digest":")" + core::base64Encode(digest) +
          R"(","signatureAlgo":"ed25519","signature":")" + core::base64Encode(key.sign(digest)) +
          R"("}]})",
      0644));
  DevServer dev({"--manifest", dir + "/latest.json"});
  ASSERT_TRUE(dev.ok());

  std::string exe = home.root() + "/bin/qorv-companion";
  std::filesystem::create_directories(home.root() + "/bin");
  ASSERT_TRUE(core::writeFileAtomic(exe, "old build", 0755));
  std::vector<std::string> restarted;
  updater::Options opts;
  opts.currentVersion = "1.5.0";
  opts.manifestUrl = dev.url() + "/companion/latest.json";
  opts.publicKeyPem = key.publicPem();
  opts.executablePath = exe;
  opts.args = {exe, "--minimized"};
  // Records the path first, then the arguments, whose first entry is the executable again: hence
  // exe, exe, --minimized at the end.
  opts.restart = [&](const std::string& path, const std::vector<std::string>& args) {
    restarted.push_back(path);
    restarted.insert(restarted.end(), args.begin(), args.end());
    return core::Status{};
  };
  auto up = updater::Updater::create(opts);
  ASSERT_TRUE(up) << up.error().text();
  companion::Companion c(config::Config{});
  companion::Services s;
  companion::registerServices(s, {.companion = c, .updater = up->get()});

  // No Check comes before this: Install looks for the update itself. Its successful Status becomes
  // JSON null.
  auto r = s.call("UpdateService.Install", core::Json::array());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, nullptr);
  EXPECT_EQ(core::readFile(exe).value(), build);
  EXPECT_EQ(restarted, (std::vector<std::string>{exe, exe, "--minimized"}));
}

}  // namespace

namespace {

// "Check for updates" from the tray: a developer build without developer mode says self-update
// is off and asks no server (which would answer 404); otherwise it checks.
TEST(TrayUpdateCheck, ADeveloperBuildSaysSelfUpdateIsOff) {
  config::Config plain, dev;
  dev.DevMode = true;
  // The first argument says whether this is a developer build. Of the three cases, only such a
  // build without DevMode has self-update off.
  EXPECT_TRUE(companion::selfUpdateLive(false, plain));
  EXPECT_FALSE(companion::selfUpdateLive(true, plain));
  EXPECT_TRUE(companion::selfUpdateLive(true, dev));

  TempHome home;
  DevServer dev_server;  // publishes nothing: a check meets its 404
  ASSERT_TRUE(dev_server.ok());
  updater::Options opts;
  opts.currentVersion = "1.5.0";
  opts.manifestUrl = dev_server.url() + "/companion/latest.json";
  opts.executablePath = home.root() + "/qorv-companion";
  auto up = updater::Updater::create(opts);
  ASSERT_TRUE(up) << up.error().text();

  {
    testsupport::LogCapture logs;
    companion::trayUpdateCheck(up->get(), false, core::Context::background());
    EXPECT_TRUE(logs.contains(R"(level=INFO msg="self-update is off in developer builds")"));
    // The second block shows that a check against this server logs the 404, so its absence here
    // means the server was not asked.
    EXPECT_FALSE(logs.contains("404"));
  }
  {
    testsupport::LogCapture logs;
    companion::trayUpdateCheck(up->get(), true, core::Context::background());
    EXPECT_TRUE(logs.contains(R"(level=WARN msg="update check")"));
    EXPECT_TRUE(logs.contains("404"));
  }
}

}  // namespace
