/*
 * Checks the settings code by calling it as the program would: load, save, validate, normalize,
 * derive folders, collect warnings. Tests that touch the disk run in the ConfigEnv fixture, which
 * redirects the environment so that every path resolves below a temporary folder; the validation
 * and clean-up tests work on plain values. Most disk tests write a config.json by hand or through
 * saveConfig, then compare the loaded record or the raw bytes with an exact expectation. The
 * environment belongs to the whole process, so these tests must not run in parallel threads of one
 * binary.
 */
#include "config/config.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>

#include <gtest/gtest.h>

#include "core/files.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

// Points HOME and XDG_CONFIG_HOME at a fresh folder for each test and clears the seeding
// variables, restoring everything afterwards.
class ConfigEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // The guards are built before the setenv calls below, so what they restore is the value from
    // before the test; built later, they would bring back the test's own folders.
    for (const char* k : kVars) saved_.emplace_back(k, std::nullopt);
    setenv("HOME", root_.c_str(), 1);
    // Nothing here creates the xdg folder, so a test starts without a config.json, and a first
    // save has to create the folders itself.
    setenv("XDG_CONFIG_HOME", (root_ + "/xdg").c_str(), 1);
  }
  std::string dir() const { return root_ + "/xdg/qorv-companion"; }
  std::string file() const { return dir() + "/config.json"; }
  // 64 is the length validation accepts. A different character gives a second valid token, as long
  // as it is a digit or a lower-case hex letter.
  static std::string token(char c = 'a') { return std::string(64, c); }

  static constexpr const char* kVars[] = {"HOME",
                                          "XDG_CONFIG_HOME",
                                          "ZOZIDOVID_URL",
                                          "ZOZIDOVID_TOKEN",
                                          "ZOZIDOVID_OODLE_DLL",
                                          "ZOZIDOVID_ACCOUNT_ID"};
  // The order of these members matters: root_ reads tmp_ while it is initialised, and saved_ comes
  // last so that it is destroyed first, which restores the environment before the temporary folder
  // object goes away.
  testsupport::TempDir tmp_{"qorv-config"};
  const std::string root_ = tmp_.path();
  std::list<testsupport::ScopedEnv> saved_;  // restored when the test ends
};

TEST_F(ConfigEnv, FirstRunSeedsFromEnvironmentAndWritesNothing) {
  auto first = config::loadConfig();
  EXPECT_FALSE(first.err);
  EXPECT_EQ(first.cfg.ServerURL, config::kDefaultServerURL);
  // Comparing the whole record, not just the URL, shows that no other field picks up a value when
  // the variables are unset.
  config::Config expected;
  expected.ServerURL = std::string(config::kDefaultServerURL);
  EXPECT_EQ(first.cfg, expected);

  // The blanks sit outside the quotes, so trimming has to come before the quotes are dropped; what
  // remains is the bare 64-character token.
  setenv("ZOZIDOVID_TOKEN", ("  \"" + token() + "\"  ").c_str(), 1);
  setenv("ZOZIDOVID_URL", "http://127.0.0.1:9", 1);
  setenv("ZOZIDOVID_ACCOUNT_ID", "   ", 1);  // only blanks: empty, not the fallback
  auto seeded = config::loadConfig();
  EXPECT_EQ(seeded.cfg.HookToken, token());
  EXPECT_EQ(seeded.cfg.ServerURL, "http://127.0.0.1:9");
  EXPECT_EQ(seeded.cfg.AccountID, "");
  // After two loads there is still no file: seeded values live only in the returned record until
  // something saves it.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ConfigEnv, ExistingFileWinsOverEnvironmentAndEmptyUrlMeansDefault) {
  fs::create_directories(dir());
  // One file covers three rules: an empty URL becomes the built-in default and not the
  // environment's, an empty token stays empty although the environment holds a valid one, and the
  // unknown key causes no error.
  std::ofstream(file()) << R"({"server_url": "", "hook_token": "", "extra": 1})";
  setenv("ZOZIDOVID_URL", "http://elsewhere", 1);
  setenv("ZOZIDOVID_TOKEN", token().c_str(), 1);
  auto l = config::loadConfig();
  EXPECT_FALSE(l.err);
  EXPECT_EQ(l.cfg.ServerURL, config::kDefaultServerURL);
  EXPECT_EQ(l.cfg.HookToken, "");
}

TEST_F(ConfigEnv, BrokenOrUnreadableFile) {
  fs::create_directories(dir());
  std::ofstream(file()) << "{not json";
  auto l = config::loadConfig();
  ASSERT_TRUE(l.err);
  // rfind with start position 0 can match only at the beginning, so this is a prefix check. The
  // parser's own wording after the path is left open.
  EXPECT_EQ(l.err->text().rfind("config " + file() + ": ", 0), 0u) << l.err->text();
  // A file that was read but not parsed still gives the default server URL. The read failure at
  // the end of this test gives a fully empty record instead.
  config::Config onlyUrl;
  onlyUrl.ServerURL = std::string(config::kDefaultServerURL);
  EXPECT_EQ(l.cfg, onlyUrl);
  // The unreadable file is kept beside, byte for byte, before a save could overwrite it; a
  // second broken file replaces the first copy.
  EXPECT_EQ(l.keptAs, file() + ".broken");
  EXPECT_EQ(core::readFile(file() + ".broken").value(), "{not json");
  // The copy can contain the token, so it must be 0600 like a saved config.json, whatever mode the
  // stream gave the broken original.
  EXPECT_EQ(fs::status(file() + ".broken").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Only the trailing comma makes this text invalid. The token in it can still be recovered from
  // the copy, which is what the byte comparison after the save protects.
  std::ofstream(file()) << R"({"hook_token": ")" << token() << R"(",})";
  EXPECT_EQ(config::loadConfig().keptAs, file() + ".broken");
  ASSERT_TRUE(config::saveConfig(onlyUrl));
  EXPECT_EQ(core::readFile(file() + ".broken").value(), R"({"hook_token": ")" + token() + R"(",})");
  // A readable file keeps nothing.
  EXPECT_EQ(config::loadConfig().keptAs, "");

  // A folder where the file should be cannot be read: empty record, the read error.
  fs::remove(file());
  // A folder in the file's place makes reading fail even for root, which a permission change would
  // not. It also differs from a missing file, which is a first run and no error.
  fs::create_directory(file());
  auto unreadable = config::loadConfig();
  ASSERT_TRUE(unreadable.err);
  EXPECT_EQ(unreadable.cfg, config::Config{});
}

TEST_F(ConfigEnv, RelativeXdgConfigHomeCountsAsUnset) {
  setenv("XDG_CONFIG_HOME", "relative/xdg", 1);
  auto dir = config::configDir();
  ASSERT_TRUE(dir) << dir.error().text();
  // The expected path is built from HOME alone, so a relative value must be ignored and not
  // resolved against the working directory. The save and load below then show that both use this
  // fallback.
  EXPECT_EQ(*dir, std::string(getenv("HOME")) + "/.config/qorv-companion");
  config::Config c;
  c.HookToken = std::string(64, 'b');
  ASSERT_TRUE(config::saveConfig(c));
  EXPECT_EQ(config::loadConfig().cfg.HookToken, c.HookToken);
}

TEST_F(ConfigEnv, NoHomeFolder) {
  // Without either variable there is no base for the folder. The calls that return a result report
  // an error, while defaultDemosDir returns a plain string and can only signal this by being
  // empty.
  unsetenv("HOME");
  unsetenv("XDG_CONFIG_HOME");
  auto l = config::loadConfig();
  ASSERT_TRUE(l.err);
  // Not even the default server URL is filled in here, unlike after a parse error.
  EXPECT_EQ(l.cfg, config::Config{});
  EXPECT_FALSE(config::saveConfig(config::Config{}));
  EXPECT_FALSE(config::outboxDir(config::Config{}));
  EXPECT_EQ(config::defaultDemosDir(), "");
}

TEST_F(ConfigEnv, SavedFileBytesAndModes) {
  config::Config c;
  c.ServerURL = "https://example.test";
  c.HookToken = token('0');
  c.OBSPort = 4455;
  c.DevMode = true;
  ASSERT_TRUE(config::saveConfig(c));
  auto bytes = core::readFile(file());
  ASSERT_TRUE(bytes);
  // The full text is compared so that a change in key order, indentation, the null list or the
  // missing final newline shows up here. Adding a setting means extending this text at the
  // matching position.
  EXPECT_EQ(*bytes,
            "{\n"
            "  \"server_url\": \"https://example.test\",\n"
            "  \"hook_token\": \"" +
                token('0') +
                "\",\n"
                "  \"oodle_dll\": \"\",\n"
                "  \"demos_dir\": \"\",\n"
                "  \"account_id\": \"\",\n"
                "  \"autostart\": false,\n"
                "  \"start_minimized\": false,\n"
                "  \"scribe_armed\": false,\n"
                "  \"scribe_device_id\": \"\",\n"
                "  \"stt_provider\": \"\",\n"
                "  \"stt_api_key\": \"\",\n"
                "  \"obs_host\": \"\",\n"
                "  \"obs_port\": 4455,\n"
                "  \"obs_password\": \"\",\n"
                "  \"camera_setups\": null,\n"
                "  \"dev_mode\": true,\n"
                "  \"install_dismissed\": false\n"
                "}");
  // st_mode also carries the file type, so the mask keeps just the permission bits before
  // comparing.
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(file() + ".tmp"));
}

TEST_F(ConfigEnv, CameraSetupsRoundTrip) {
  config::Config c;
  c.CameraSetups = std::vector<config::CameraSetup>{};
  config::CameraSetup s{"0a1b2c3d", "Desk cam", "Webcam", {}};
  // The values are chosen to lose something in a careless conversion: the time has 123 ms beyond
  // the full second, and 0.1f widened to double is 0.10000000149011612, not 0.1, so the writer has
  // to print enough digits for an exact return.
  config::CameraScreen calibrated{"DP-1",     "Left",           "qorv blur 1",
                                  "/m/a.png", "/m/a-frame.png", core::fromUnixMillis(1700000000123),
                                  0.1f};
  config::CameraScreen fresh{"HDMI-1", "Right", "", "", "", core::kZeroTime, 0};
  s.Screens = {calibrated, fresh};
  c.CameraSetups->push_back(s);
  std::string bytes = config::marshalConfig(c);
  EXPECT_NE(bytes.find("\"coverage\": 0.10000000149011612"), std::string::npos) << bytes;
  // Equal first and last positions mean the key occurs at most once. The comparison after reading
  // back rules out zero occurrences, since the calibrated screen would then lose its time.
  EXPECT_EQ(bytes.find("calibrated_at"), bytes.rfind("calibrated_at")) << "unset time left out";
  auto back = config::unmarshalConfig(bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, c);

  // A list that was never set must stay distinct from an empty one, so null has to come back as
  // nullopt and not as a vector without entries.
  config::Config none;
  EXPECT_NE(config::marshalConfig(none).find("\"camera_setups\": null"), std::string::npos);
  auto noneBack = config::unmarshalConfig(config::marshalConfig(none));
  ASSERT_TRUE(noneBack);
  EXPECT_FALSE(noneBack->CameraSetups.has_value());
}

TEST(ConfigValidate, TokensAndUrls) {
  // want is compared only for cases with ok false, so accepted cases leave it empty.
  struct Case {
    std::string url, token;
    bool ok;
    std::string want;
  };
  const std::string tokenMsg =
      "tracker credential must be the 64-character code from the dashboard's Fortnite settings";
  // The length is right and only the last character is upper case, so this case fails on the
  // alphabet and not on the size.
  std::string upper = std::string(63, 'a') + "A";
  // Empty values are valid because both fields may be unset. Each rejected case breaks just one
  // field, so the order of the two checks is not pinned. The port cases differ in message: 99999
  // is numeric but above 65535 and counts as a bad host, while 8x makes the text no full URL at
  // all.
  std::vector<Case> cases = {
      {"", "", true, ""},
      {"https://x.test", std::string(64, 'f'), true, ""},
      {"", std::string(63, 'a'), false, tokenMsg},
      {"", std::string(65, 'a'), false, tokenMsg},
      {"", upper, false, tokenMsg},
      {"example.com", "", false, "server URL \"example.com\" is not a full URL (https://…)"},
      {"https://", "", false, "server URL \"https://\" is not a full URL (https://…)"},
      {"a\"b", "", false, "server URL \"a\\\"b\" is not a full URL (https://…)"},
      {"http://127.0.0.1:8080/base/", "", true, ""},
      {"http://[::1]:9/", "", true, ""},
      {"https://my-host.example.com.", "", true, ""},
      {"https://exa mple.com", "", false,
       "server URL \"https://exa mple.com\" has no valid host name"},
      {"https://exa_mple.com", "", false,
       "server URL \"https://exa_mple.com\" has no valid host name"},
      {"https://-bad.example", "", false,
       "server URL \"https://-bad.example\" has no valid host name"},
      {"https://a..b", "", false, "server URL \"https://a..b\" has no valid host name"},
      {"https://example.com:99999", "", false,
       "server URL \"https://example.com:99999\" has no valid host name"},
      {"https://example.com:8x", "", false,
       "server URL \"https://example.com:8x\" is not a full URL (https://…)"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.ServerURL = c.url;
    cfg.HookToken = c.token;
    auto r = config::validateConfig(cfg);
    EXPECT_EQ(r.has_value(), c.ok) << c.url << " " << c.token;
    // error() may be read only on a failed result; when a bad case is wrongly accepted, the
    // expectation above has already reported it.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
}

TEST_F(ConfigEnv, FailedSaveChangesNothing) {
  config::Config good;
  good.HookToken = token();
  ASSERT_TRUE(config::saveConfig(good));
  auto before = core::readFile(file());

  // The rejected record differs from the good one in its token alone, so the unchanged bytes show
  // that validation runs before anything is written.
  config::Config bad = good;
  bad.HookToken = "short";
  EXPECT_FALSE(config::saveConfig(bad));
  EXPECT_EQ(*core::readFile(file()), *before);

  // A configuration folder that cannot be created fails the save with the platform's error.
  setenv("XDG_CONFIG_HOME", (file() + "/nested").c_str(), 1);  // a path below a regular file
  auto r = config::saveConfig(good);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("not a directory"), std::string::npos) << r.error().text();
  setenv("XDG_CONFIG_HOME", (root_ + "/xdg").c_str(), 1);
  // file() is built from root_ and not from the variable, so it names the first config.json
  // throughout.
  EXPECT_EQ(*core::readFile(file()), *before);
}

TEST_F(ConfigEnv, RenameFailureKeepsPreviousFile) {
  config::Config c;
  ASSERT_TRUE(config::saveConfig(c));
  auto before = core::readFile(file());
  // Make the folder read-only: the temporary file cannot be created (root ignores modes, so
  // only check when the restriction really applies).
  chmod(dir().c_str(), 0500);
  if (access(dir().c_str(), W_OK) != 0) {
    c.DevMode = true;
    EXPECT_FALSE(config::saveConfig(c));
    EXPECT_EQ(*core::readFile(file()), *before);
  }
  // Without the write permission back, an ordinary user could not delete the files inside this
  // folder when the test cleans up.
  chmod(dir().c_str(), 0700);
}

TEST(ConfigNormalize, PathsAndBlanks) {
  // Blanks are trimmed first, then one matching pair of quotes is dropped, then the inside is
  // trimmed again: "\" /x \"" becomes " /x " and then "/x". An unpaired quote stays, even when it
  // is the entire text, and a nested pair loses just its outer quotes.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  '/a b/c'  ", "/a b/c"}, {"\" /x \"", "/x"},   {"'/x", "'/x"},
      {"  /plain  ", "/plain"},   {"\"'/x'\"", "'/x'"}, {"'", "'"},
  };
  for (const auto& c : cases) EXPECT_EQ(config::cleanPath(c.in), c.want) << c.in;

  config::Config cfg;
  cfg.ServerURL = " https://x ";
  cfg.DemosDir = " '/d' ";
  cfg.ScribeDeviceID = " dev ";
  cfg.normalize();
  EXPECT_EQ(cfg.ServerURL, "https://x");
  EXPECT_EQ(cfg.DemosDir, "/d");
  // Unlike the URL and the folder, the device id keeps its blanks: normalize leaves it as it is.
  EXPECT_EQ(cfg.ScribeDeviceID, " dev ");
}

TEST_F(ConfigEnv, OutboxPerServerAndToken) {
  config::Config a, b;
  a.ServerURL = "https://x.test";
  // Trailing slashes are removed before hashing, so both spellings of the server share one folder.
  b.ServerURL = "https://x.test///";
  a.HookToken = b.HookToken = token();
  auto pa = config::outboxDir(a), pb = config::outboxDir(b);
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(*pa, *pb);
  EXPECT_EQ(pa->rfind(dir() + "/outbox/", 0), 0u);
  // 8 is the length of "/outbox/" and 16 the number of hex digits kept from the hash.
  EXPECT_EQ(pa->size(), dir().size() + 8 + 16);
  b.HookToken = token('b');
  EXPECT_NE(*config::outboxDir(b), *pa);
}

TEST_F(ConfigEnv, Warnings) {
  config::Config c;
  EXPECT_TRUE(config::configWarnings(c).empty());
  c.DemosDir = root_ + "/missing";
  c.OodleDLL = root_ + "/no.so";
  auto w = config::configWarnings(c);
  // The order is fixed and independent of the order of assignment: the library comes first, then
  // the demos folder.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], "oodle DLL not found at \"" + root_ + "/no.so\"");
  EXPECT_EQ(w[1], "demos directory not found at \"" + root_ + "/missing\"");
}

// A save killed at any moment never leaves a config.json that does not parse.
TEST_F(ConfigEnv, KilledSavesNeverLeaveBrokenFile) {
  config::Config c;
  c.HookToken = token();
  // A valid file exists before the first kill, so a load in any round has something to find, even
  // if the child never completed a save.
  ASSERT_TRUE(config::saveConfig(c));
  for (int round = 0; round < 20; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child saves in an endless loop and never returns into the test framework; the signal
    // below is its only way out.
    if (pid == 0) {
      config::Config mine = c;
      for (int i = 0;; ++i) {
        // The length runs from 0 to 4999 and starts over, so successive files differ in size and a
        // partly written one would not parse.
        mine.AccountID = std::string(static_cast<size_t>(i % 5000), 'x');
        (void)config::saveConfig(mine);
      }
    }
    // The delay spreads the kills over 2000 to 21999 microseconds yet repeats on each run: round 0
    // waits 2000, round 1 waits 9919, round 3 waits 5757, because 23757 % 20000 is 3757.
    usleep(static_cast<useconds_t>(2000 + (round * 7919) % 20000));
    kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so the child gets no chance to tidy up. Waiting for it ensures
    // that no write is still under way when the file is loaded.
    waitpid(pid, nullptr, 0);
    auto l = config::loadConfig();
    ASSERT_FALSE(l.err) << "round " << round << ": " << l.err->text();
    // The token shows that the saved record was loaded and not a default one, which would also
    // come without an error.
    EXPECT_EQ(l.cfg.HookToken, token());
  }
}

}  // namespace
