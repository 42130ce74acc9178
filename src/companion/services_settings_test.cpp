/*
 * Drives the settings calls through the service registry by name, with a JSON array of positional
 * arguments, as a page would. Checks cover the answer and, where a call changes something, the
 * live configuration, config.json, the tracker's engine or the start-at-login entry. Each test
 * works in its own temporary home and has to call make() before any service call, since that
 * stores the configuration, builds the coordinator and registers the services. Tests that save
 * start from the filled configuration of stored() and compare against a fresh copy of it.
 */
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "companion/autostart.h"
#include "companion/services_register.h"
#include "core/files.h"
#include "support/child.h"
#include "support/companion/recording_app.h"
#include "support/devserver.h"
#include "support/tempdir.h"
#include "tracker/engine.h"
#include "version/version.h"

namespace {

using namespace std::chrono_literals;
using testsupport::TempHome;

// What this system's defaults and install look like inside a TempHome.
#ifdef _WIN32
constexpr const char* kOs = "windows";
// The expected path mixes separators, forward slashes up to Local and backslashes after it. It is
// compared as text, so making them uniform would fail the tests.
std::string defaultDemosIn(const TempHome& h) {
  return h.home() + "/AppData/Local\\FortniteGame\\Saved\\Demos";
}
// Compared as text with the "to" of InstallState, hence the same mix of separators. The Windows
// run also passes it as the executable of a copy that is already installed.
std::string installTargetIn(const TempHome& h) {
  return h.home() + "/AppData/Local\\Programs\\qorv-companion\\qorv-companion.exe";
}
#else
constexpr const char* kOs = "linux";
std::string defaultDemosIn(const TempHome& h) {
  return h.home() + "/FortniteDemos";
}
std::string installTargetIn(const TempHome& h) {
  return h.home() + "/.local/bin/qorv-companion";
}
#endif

// 64 lower-case hexadecimal digits: Save accepts this credential and stores it unchanged, so a
// saved configuration can be compared directly with stored().
const std::string kToken(64, 'c');
const std::string kTokenMessage =
    "tracker credential must be the 64-character code from the dashboard's Fortnite settings";

// The order of the fields matters, because they are destroyed in reverse: first the registry,
// whose lambdas point into the coordinator, then the coordinator, which holds a pointer to app_,
// and the temporary home last.
class SettingsServiceTest : public ::testing::Test {
 protected:
  // The demos folder really exists, so an ordinary save brings no warning about it. exe_ is only a
  // path; no file is created there.
  void SetUp() override {
    demos_ = home_.home() + "/demos";
    std::filesystem::create_directories(demos_);
    exe_ = home_.root() + "/Downloads/qorv-companion";
  }
  // A coordinator whose live configuration is `cfg`, also stored in config.json.
  void make(config::Config cfg) {
    ASSERT_TRUE(config::saveConfig(cfg));
    comp_ = std::make_unique<companion::Companion>(cfg);
    // The shell is set before any call, since PickPath answers with an error when there is none.
    comp_->setApp(&app_);
    // Passing exe_ keeps install state and start at login away from the running test binary. The
    // log ring and the updater stay null, which ServiceDeps allows.
    companion::registerServices(services_, {.companion = *comp_, .executable = exe_});
  }
  core::Result<core::Json> call(const std::string& name, core::Json args = core::Json::array()) {
    return services_.call(name, args);
  }
  std::string configFile() {
    return core::readFile(home_.xdg() + "/qorv-companion/config.json").value();
  }
  // Tests compare these pointers to tell whether the tracker was restarted. Holding the old
  // shared_ptr keeps that engine's memory in use, so a new engine cannot turn up at the same
  // address.
  std::shared_ptr<tracker::Engine> engine() { return comp_->tracker().engine(); }
  // Fills all eight fields that Save takes over from the live configuration: the developer,
  // dismissal and armed flags, the speech provider, the three OBS values and the camera setups. A
  // field added to that list in save() belongs here too, or its loss would go unnoticed.
  config::Config stored() {
    config::Config c;
    c.ServerURL = "http://127.0.0.1:9";
    c.HookToken = kToken;
    c.DemosDir = demos_;
    c.OBSHost = "obs.lan";
    c.OBSPort = 4455;
    c.OBSPassword = "obs-pw";
    config::CameraSetup cam;
    cam.ID = "cam-1";
    cam.Name = "Face cam";
    cam.Source = "Webcam";
    c.CameraSetups = std::vector<config::CameraSetup>{cam};
    c.DevMode = true;
    c.InstallDismissed = true;
    c.ScribeArmed = true;
    c.STTProvider = "elevenlabs";
    return c;
  }

  TempHome home_;
  std::string demos_, exe_;
  testsupport::RecordingApp app_;
  std::unique_ptr<companion::Companion> comp_;
  companion::Services services_;
};

// The form changes twelve keys. Four of them must arrive in the configuration, and the other eight
// must keep their live values although the page sent something else.
TEST_F(SettingsServiceTest, SaveTakesTheFormButKeepsWhatItDoesNotEdit) {
  make(stored());
  // The tracker has to run before the save, so that there is an engine to compare the restarted
  // one with.
  comp_->tracker().start();
  auto first = engine();

  auto form = call("SettingsService.Get");
  ASSERT_TRUE(form) << form.error().text();
  EXPECT_EQ(*form, core::parseJson(configFile()).value());  // the keys of config.json
  (*form)["server_url"] = "http://127.0.0.1:8";
  (*form)["hook_token"] = "  " + std::string(64, 'd') + "\n";
  (*form)["account_id"] = " acct-7 ";
  (*form)["stt_api_key"] = "new-key";
  (*form)["obs_host"] = "elsewhere";
  (*form)["obs_port"] = 1;
  (*form)["obs_password"] = "";
  (*form)["camera_setups"] = core::Json::array();
  (*form)["dev_mode"] = false;
  (*form)["install_dismissed"] = false;
  (*form)["scribe_armed"] = false;
  (*form)["stt_provider"] = "other";

  // The outer array is the argument list, and the form is its only element.
  auto warnings = call("SettingsService.Save", core::Json::array({*form}));
  ASSERT_TRUE(warnings) << warnings.error().text();
  EXPECT_EQ(*warnings, core::Json::array());

  // Starts from stored() and changes only the four editable fields, so the comparison of whole
  // records also catches a change to any other field.
  config::Config want = stored();
  want.ServerURL = "http://127.0.0.1:8";
  // The form sent 67 characters: two spaces, 64 digits and a line break. normalize() trims them to
  // 64 before the credential is checked.
  want.HookToken = std::string(64, 'd');
  want.AccountID = "acct-7";
  want.STTAPIKey = "new-key";
  EXPECT_EQ(comp_->configCopy(), want);
  // Read back from disk as well, since the live copy alone would not show that config.json was
  // written.
  auto loaded = config::loadConfig();
  ASSERT_FALSE(loaded.err);
  EXPECT_EQ(loaded.cfg, want);
  // The tracker runs again, on the new settings.
  EXPECT_NE(engine(), nullptr);
  EXPECT_NE(engine(), first);
  EXPECT_EQ(engine()->options().Token, std::string(64, 'd'));
}

// A refused save returns before it applies start at login or restarts the workers, so the file,
// the live configuration and the engine must all be as they were.
TEST_F(SettingsServiceTest, InvalidFormChangesNothing) {
  make(stored());
  comp_->tracker().start();
  auto running = engine();
  std::string before = configFile();

  struct Case {
    std::string key;
    core::Json value;
    std::string want;
  };
  // The first two cases separate the credential's rules: "abc123" has hexadecimal digits but only
  // 6 of the 64 characters, while 64 times "g" has the right length but no hexadecimal digit. The
  // third is a host without a scheme.
  for (const auto& tc : std::vector<Case>{
           {"hook_token", "abc123", kTokenMessage},
           {"hook_token", std::string(64, 'g'), kTokenMessage},
           {"server_url", "zozidovid.com",
            R"(server URL "zozidovid.com" is not a full URL (https://…))"},
       }) {
    SCOPED_TRACE(tc.want);
    // The form is read anew for each case, so exactly one key is wrong at a time.
    auto form = call("SettingsService.Get").value();
    form[tc.key] = tc.value;
    auto r = call("SettingsService.Save", core::Json::array({form}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), tc.want);
    EXPECT_EQ(configFile(), before);
    EXPECT_EQ(comp_->configCopy(), stored());
    EXPECT_EQ(engine(), running);  // the tracker keeps running on the old settings
  }
  // The same code in capitals is the same credential: stored in lower case.
  auto form = call("SettingsService.Get").value();
  // 32 capitals and 32 small letters make 64 hexadecimal digits, so Save lowers the whole text:
  // "A…b…" is stored as "a…b…".
  form["hook_token"] = std::string(32, 'A') + std::string(32, 'b');
  ASSERT_TRUE(call("SettingsService.Save", core::Json::array({form})));
  EXPECT_EQ(comp_->configCopy().HookToken, std::string(32, 'a') + std::string(32, 'b'));
  // The successful save has just restarted the tracker, so the engine must be fetched again before
  // the next check that nothing restarts.
  running = engine();

  // A plain string in place of the form record is refused, and the engine stays the same.
  auto notAnObject = call("SettingsService.Save", core::Json::array({"x"}));
  ASSERT_FALSE(notAnObject);
  EXPECT_EQ(engine(), running);
}

// A missing folder is only a warning: the settings are stored and the tracker restarts on them,
// then reports the problem itself.
TEST_F(SettingsServiceTest, MissingDemosFolderWarnsAndTheTrackerReportsIt) {
  make(stored());
  comp_->tracker().start();
  auto first = engine();
  std::string missing = home_.home() + "/no such demos";
  auto form = call("SettingsService.Get").value();
  form["demos_dir"] = missing;
  auto warnings = call("SettingsService.Save", core::Json::array({form}));
  ASSERT_TRUE(warnings) << warnings.error().text();
  EXPECT_EQ(*warnings, core::Json::array({"demos directory not found at " + core::quote(missing)}));
  EXPECT_NE(engine(), first);

  std::string problem;
  // The tracker finds the problem some time after the restart, hence the wait. The condition also
  // stores the text for the check below; if the 10 seconds run out, the text is empty and that
  // check fails.
  testsupport::waitUntil([&] { return !(problem = comp_->tracker().status().Problem).empty(); },
                         10s);
  EXPECT_NE(problem.find(missing), std::string::npos) << problem;
  EXPECT_TRUE(comp_->tracker().status().Running);
}

// Save passes the stored flag on to the system's start-at-login entry, for the executable given in
// ServiceDeps. Switching it off must remove the entry, not leave an empty one.
TEST_F(SettingsServiceTest, SaveAppliesStartAtLogin) {
  make(stored());
#ifdef _WIN32
  auto form = call("SettingsService.Get").value();
  form["autostart"] = true;
  auto on = call("SettingsService.Save", core::Json::array({form}));
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_EQ(*on, core::Json::array());
  EXPECT_EQ(companion::registeredAutostart().value(), "\"" + exe_ + "\" --minimized");
  form["autostart"] = false;
  ASSERT_TRUE(call("SettingsService.Save", core::Json::array({form})));
  EXPECT_EQ(companion::registeredAutostart().value(), std::nullopt);
#else
  std::string entry = home_.xdg() + "/autostart/qorv-companion.desktop";
  auto form = call("SettingsService.Get").value();

  form["autostart"] = true;
  auto on = call("SettingsService.Save", core::Json::array({form}));
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_EQ(*on, core::Json::array());
  auto text = core::readFile(entry);
  ASSERT_TRUE(text);
  // The line breaks on both sides make this match the whole Exec line, so an extra argument or a
  // missing quote would fail it.
  EXPECT_NE(text->find("\nExec=\"" + exe_ + "\" --minimized\n"), std::string::npos) << *text;

  form["autostart"] = false;
  ASSERT_TRUE(call("SettingsService.Save", core::Json::array({form})));
  EXPECT_FALSE(std::filesystem::exists(entry));

  // A failed start-at-login change is a warning; the save itself stands.
  std::filesystem::remove_all(home_.xdg() + "/autostart");
  // A plain file where the autostart folder belongs makes creating that folder fail, whatever
  // rights the test runs with.
  ASSERT_TRUE(core::writeFileAtomic(home_.xdg() + "/autostart", "", 0644));
  form["autostart"] = true;
  form["account_id"] = "acct-9";
  auto warned = call("SettingsService.Save", core::Json::array({form}));
  ASSERT_TRUE(warned) << warned.error().text();
  // save() puts "autostart: " in front; the rest is the error of the failed step.
  EXPECT_EQ(*warned,
            core::Json::array({"autostart: mkdir " + home_.xdg() + "/autostart: not a directory"}));
  // The configuration is stored before start at login is applied, so both the new account and the
  // flag remain although no entry could be written.
  EXPECT_EQ(comp_->configCopy().AccountID, "acct-9");
  EXPECT_TRUE(comp_->configCopy().Autostart);
#endif
}

TEST_F(SettingsServiceTest, PickPath) {
  make({});
  // The recording shell gives this answer to either kind of picker.
  app_.pickResult = std::string("/picked");
  struct Case {
    std::string kind;
    std::string field;  // what the page's field holds
    std::string call;   // what the shell was asked, empty: nothing
    std::string err;
  };
  // The dialog opens at the field's value, else at the saved (or default) one.
  const std::string defaultDemos = defaultDemosIn(home_);
  // With an empty configuration, an empty demos field falls back to the default folder. The saved
  // Oodle path is empty too, so the recorded file dialog has no "at" part.
  for (const auto& tc : std::vector<Case>{
           {"demos", "", "pickDirectory Pick the demos directory at " + defaultDemos, ""},
           {"demos", "/typed/here", "pickDirectory Pick the demos directory at /typed/here", ""},
           {"oodle", "", "pickFile Pick the Oodle DLL", ""},
           {"oodle", "/opt/lib/liboo2core.so",
            "pickFile Pick the Oodle DLL at /opt/lib/liboo2core.so", ""},
           {"logs", "", "", R"(unknown picker "logs")"},
           {"", "", "", R"(unknown picker "")"},
       }) {
    SCOPED_TRACE(tc.kind);
    // Drops the calls of the case before; pickResult must survive this, as "/picked" is still
    // expected.
    app_.clear();
    auto r = call("SettingsService.PickPath", core::Json::array({tc.kind, tc.field}));
    if (tc.err.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, "/picked");
      EXPECT_EQ(app_.calls(), std::vector<std::string>{tc.call});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), tc.err);
      // An unknown kind is refused before the shell is asked for anything.
      EXPECT_TRUE(app_.calls().empty());
    }
  }
  app_.pickResult = core::fail("dialog failed");
  // The second argument is left out here: the field is optional and then counts as empty. The
  // shell's own error reaches the page unchanged.
  auto failed = call("SettingsService.PickPath", core::Json::array({"demos"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "dialog failed");
}

TEST_F(SettingsServiceTest, DetectOodleLooksInTheUsualPlaces) {
#ifdef _WIN32
  // The skip returns from the test at this point on Windows, but the rest still has to compile
  // there.
  GTEST_SKIP() << "the Linux library's places (the Windows search has its own tests)";
#endif
  config::Config cfg;
  std::string chosen = home_.root() + "/sdk/lib";
  std::filesystem::create_directories(chosen);
  // Only the folder of the configured library exists, so the search has to go on to other places.
  cfg.OodleDLL = chosen + "/liboo2core.so.old-name";  // configured but gone
  make(cfg);

  std::string local = home_.home() + "/.local/lib";
  std::filesystem::create_directories(local);
  // Three bytes of text are enough, because the file only has to be found, not loaded.
  ASSERT_TRUE(core::writeFileAtomic(local + "/liboo2corelinux64.so.9", "elf", 0644));
  auto r = call("SettingsService.DetectOodle");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, local + "/liboo2corelinux64.so.9");

  // A library beside the configured one comes first.
  ASSERT_TRUE(core::writeFileAtomic(chosen + "/liboo2corelinux64.so", "elf", 0644));
  // Both libraries exist now, so this checks the order of the search and not just that the place
  // is looked at.
  EXPECT_EQ(call("SettingsService.DetectOodle").value(), chosen + "/liboo2corelinux64.so");

  // In an engine tree below the home folder.
  std::filesystem::remove_all(chosen);
  // The two earlier places must be gone, or they would answer before the engine tree is reached.
  std::filesystem::remove_all(local);
  std::string sdk =
      home_.home() +
      "/UnrealEngine/Engine/Source/Runtime/OodleDataCompression/Sdks/2.9.10/lib/Linux";
  std::filesystem::create_directories(sdk);
  ASSERT_TRUE(core::writeFileAtomic(sdk + "/liboo2corelinux64.so.9", "elf", 0644));
  // A Windows library in the same folder, which the Linux search must not pick.
  ASSERT_TRUE(core::writeFileAtomic(sdk + "/oo2core_9_win64.dll", "mz", 0644));
  auto deep = call("SettingsService.DetectOodle");
  // The search also looks in the system's library folders, which the test does not control. A
  // result outside the temporary home means this machine has a library of its own, and the checks
  // that depend on there being none are left out.
  bool systemHasOne = deep && !deep->get<std::string>().starts_with(home_.home());
  if (!systemHasOne) {
    EXPECT_EQ(deep.value(), sdk + "/liboo2corelinux64.so.9");
  }

  std::filesystem::remove_all(home_.home() + "/UnrealEngine");
  auto none = call("SettingsService.DetectOodle");
  if (!systemHasOne) {
    ASSERT_FALSE(none);
    // The error lists the places searched, so the user can see where a library would have been
    // found.
    EXPECT_TRUE(none.error().text().starts_with("no Oodle library (liboo2core*.so*) found in "))
        << none.error().text();
    EXPECT_NE(none.error().text().find(home_.home() + "/.local/lib"), std::string::npos);
  }
}

TEST_F(SettingsServiceTest, PlatformDevModeAndDefaults) {
  make({});
  auto p = call("SettingsService.Platform").value();
  EXPECT_EQ(p["os"], kOs);
  // Compared with the build's own answer, so the test holds for developer and release builds
  // alike.
  EXPECT_EQ(p["dev_build"], version::isDevBuild());
  EXPECT_EQ(p["dev_mode"], false);

  EXPECT_EQ(call("SettingsService.ToggleDevMode").value(), true);
  EXPECT_EQ(call("SettingsService.Platform").value()["dev_mode"], true);
  // Each switch is checked on disk too, since developer mode has to last beyond this run.
  EXPECT_TRUE(config::loadConfig().cfg.DevMode);
  EXPECT_EQ(call("SettingsService.ToggleDevMode").value(), false);
  EXPECT_FALSE(config::loadConfig().cfg.DevMode);

  auto d = call("SettingsService.Defaults").value();
  EXPECT_EQ(d["server_url"], "https://zozidovid.com");
  EXPECT_EQ(d["demos_dir"], defaultDemosIn(home_));
  EXPECT_EQ(d["oodle_dll"], "");
}

TEST_F(SettingsServiceTest, AccountCandidatesFromSeenOwners) {
  make({});
  EXPECT_EQ(call("SettingsService.AccountCandidates").value(), core::Json::array());
  // Owners become known from decoded matches; a later name fills an empty one.
  for (auto [id, name] : {std::pair{"acc-1", ""}, {"acc-2", ""}, {"acc-1", "Player One"}}) {
    tracker::MatchDecoded m;
    // Gives "acc-1", "acc-2" and "acc-1Player One": three different replays, so the third counts
    // as a new match of a known owner.
    m.ReplayID = std::string(id) + name;
    m.Doc.Owner.AccountID = id;
    m.Doc.Owner.Name = name;
    comp_->tracker().onDecoded(m);
  }
  auto list = call("SettingsService.AccountCandidates").value();
  // The size is checked before the entries go into a map, which would hide a duplicate account.
  // The map in turn makes their order irrelevant.
  ASSERT_EQ(list.size(), 2u);
  std::map<std::string, std::string> got;
  for (const auto& e : list) {
    got[e["id"].get<std::string>()] = e["name"].get<std::string>();
  }
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"acc-1", "Player One"}, {"acc-2", ""}}));
}

// A config.json that could not be used at start stays reported until a save writes a good one;
// a failed save keeps the report.
TEST_F(SettingsServiceTest, ConfigProblemLastsUntilASuccessfulSave) {
  // The problem is set directly on the coordinator, so no broken file is needed.
  make(stored());
  EXPECT_EQ(call("SettingsService.ConfigProblem").value(), "");
  comp_->setConfigProblem("config x: broken — the file was kept as x.broken");
  EXPECT_EQ(call("SettingsService.ConfigProblem").value(),
            "config x: broken — the file was kept as x.broken");
  auto form = call("SettingsService.Get").value();
  // The bad form is a copy; the untouched one is saved at the end and shows that even a save
  // without changes clears the report.
  auto bad = form;
  bad["hook_token"] = "nope";
  EXPECT_FALSE(call("SettingsService.Save", core::Json::array({bad})));
  EXPECT_NE(call("SettingsService.ConfigProblem").value(), "");
  ASSERT_TRUE(call("SettingsService.Save", core::Json::array({form})));
  EXPECT_EQ(call("SettingsService.ConfigProblem").value(), "");
}

// A page loaded again during a pairing takes it up: the same code, the same approval page, and
// the poll that follows still answers for it.
TEST_F(SettingsServiceTest, APairingInProgressIsThereForAPageLoadedAgain) {
  // The pairing state lives in an object shared by the registered calls, not in the page, so
  // further calls on the same registry stand for the page that was loaded again.
  testsupport::DevServer dev;
  ASSERT_TRUE(dev.ok());
  config::Config cfg;
  cfg.ServerURL = dev.url();
  cfg.DemosDir = demos_;
  make(cfg);
  EXPECT_EQ(*call("SettingsService.PairCurrent"), nullptr);

  auto code = call("SettingsService.PairStart");
  ASSERT_TRUE(code) << code.error().text();
  auto current = call("SettingsService.PairCurrent");
  ASSERT_TRUE(current);
  core::Json want = core::Json::object();
  want["code"] = *code;
  want["approve_url"] = dev.url() + "/companion/approve/" + code->get<std::string>();
  EXPECT_EQ(*current, want);  // and nothing else: no secret

  // Approves the code on the server's side, as a posted web form. The companion learns of it only
  // with the next poll.
  auto approved = dev.request("POST", "/companion/approve/" + code->get<std::string>(),
                              "decision=approve&channel=owls", "application/x-www-form-urlencoded");
  ASSERT_EQ(approved.status, 200) << approved.body;
  auto polled = call("SettingsService.PairPoll");
  ASSERT_TRUE(polled) << polled.error().text();
  EXPECT_EQ((*polled)["status"], "approved");
  // The approved answer ends the pairing, so a page loaded now finds none in progress.
  EXPECT_EQ(*call("SettingsService.PairCurrent"), nullptr);
}

// Goes through the reasons for refusing in the order the code checks them: a developer build
// outside developer mode, an installed copy, a dismissed prompt. Prompt and install share that
// rule, so they are checked together.
TEST_F(SettingsServiceTest, InstallPromptAndDismissal) {
  make({});
  const std::string target = installTargetIn(home_);
  auto state = [&] { return call("SettingsService.InstallState").value(); };
  // Where the prompt does not apply, the install is refused and nothing is copied.
  auto refused = [&](const std::string& why) {
    auto r = call("SettingsService.InstallNow");
    ASSERT_FALSE(r) << why;
    EXPECT_EQ(r.error().text(), "install is not offered: " + why);
    EXPECT_FALSE(std::filesystem::exists(core::pathOf(target)));
  };
  // Developer builds offer the install only in developer mode; release builds always.
  EXPECT_EQ(state()["prompt"], !version::isDevBuild());
  EXPECT_EQ(state()["from"], exe_);
  EXPECT_EQ(state()["to"], target);
  // Checked only in developer builds, because a release build would really carry out the install
  // here.
  if (version::isDevBuild()) refused("developer builds offer the install only in developer mode");

  ASSERT_TRUE(call("SettingsService.ToggleDevMode"));
  EXPECT_EQ(state()["prompt"], true);

  ASSERT_TRUE(call("SettingsService.DismissInstall"));
  EXPECT_EQ(state()["prompt"], false);
  // Developer mode is on and exe_ is not an installed copy, so the dismissal is the only reason
  // left.
  refused("the install prompt was dismissed");
  // Also after a restart: the flag is in config.json.
  auto loaded = config::loadConfig();
  ASSERT_FALSE(loaded.err);
  EXPECT_TRUE(loaded.cfg.InstallDismissed);
  // A second coordinator built from the file's contents stands for the restarted application.
  companion::Companion again(loaded.cfg);
  companion::Services s;
  companion::registerServices(s, {.companion = again, .executable = exe_});
  EXPECT_EQ(s.call("SettingsService.InstallState", core::Json::array()).value()["prompt"], false);

  // An installed copy never prompts.
#ifdef _WIN32
  const std::string installed = target;
#else
  const std::string installed = "/usr/bin/qorv-companion";
#endif
  // In developer mode and without a dismissal, only the location of the executable can refuse the
  // install. The test creates no file there.
  companion::Companion fresh(config::Config{.DevMode = true});
  companion::Services s2;
  companion::registerServices(s2, {.companion = fresh, .executable = installed});
  EXPECT_EQ(s2.call("SettingsService.InstallState", core::Json::array()).value()["prompt"], false);
  auto r = s2.call("SettingsService.InstallNow", core::Json::array());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "install is not offered: already installed at " + installed);
}

}  // namespace
