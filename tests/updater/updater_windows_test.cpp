// The updater on Windows, where a running program's file can be renamed but neither replaced
// nor removed: the old program is set aside, the new one moved into its name, the old one put
// back when a step fails, and removed at the next start. Releases come from the loopback test
// server, signed with a throwaway key; the executables are named as Windows names them, with
// backslashes.
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/process.h"
#include "core/winapi.h"
#include "support/child.h"  // waitUntil
#include "support/httpserver.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"
#include "support/testkey.h"
#include "updater/updater.h"

namespace updater {
namespace {

namespace fs = std::filesystem;

const std::string kOldBuild = "MZ old build";
const std::string kNewBuild = "MZ new build";
const std::vector<std::string> kArgs = {"qorv-companion.exe", "--minimized", "two words"};

std::string backslashed(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::string slurp(const std::string& path) {
  return core::readFile(path).value_or("<missing>");
}

bool isAsideName(const std::string& name) {
  return name.starts_with(".") && name.find(".old-") != std::string::npos;
}

// Holds a file open the way a running program or a virus scanner does: others may read and
// write it, but nobody may rename or remove it while the handle is open.
class Hold {
 public:
  explicit Hold(const std::string& path)
      : h_(CreateFileW(core::win::widen(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr)) {}
  ~Hold() { release(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  void release() {
    if (ok()) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_;
};

class WindowsUpdateTest : public ::testing::Test {
 protected:
  WindowsUpdateTest()
      : server_([this](const testsupport::HttpRequest& r) {
          std::lock_guard lk(mu_);
          auto it = files_.find(r.target);
          if (it == files_.end()) return testsupport::HttpAnswer::text(404, "not found");
          return testsupport::HttpAnswer{.body = it->second};
        }) {}

  // Release 2.0.0 of `bytes` for Windows, listed after a Linux build the updater must pass over.
  void publish(const std::string& bytes) {
    auto artifact = [&](std::string url, std::string platform, const std::string& build) {
      std::string digest = core::sha256(build);
      return core::Json{{"url", url},
                        {"platform", platform},
                        {"arch", "amd64"},
                        {"size", build.size()},
                        {"digestAlgo", "sha256"},
                        {"digest", core::base64Encode(digest)},
                        {"signatureAlgo", "ed25519"},
                        {"signature", core::base64Encode(signer_.sign(digest))}};
    };
    const std::string linuxBuild =
        "\x7f"
        "ELF linux build";
    core::Json manifest = {
        {"version", "2.0.0"},
        {"artifacts", core::Json::array({artifact("qorv-companion", "linux", linuxBuild),
                                         artifact("qorv-companion.exe", "windows", bytes)})}};
    std::lock_guard lk(mu_);
    files_["/companion/latest.json"] = manifest.dump();
    files_["/companion/qorv-companion"] = linuxBuild;
    files_["/companion/qorv-companion.exe"] = bytes;
  }

  // A fresh folder holding only the old build under `name`; its path as Windows gives it.
  std::string newApp(const std::string& name = "qorv-companion.exe") {
    std::string dir = tmp_ / fmt::format("app{}", ++apps_);
    fs::create_directories(core::pathOf(dir));
    std::string exe = backslashed(dir + "/" + name);
    EXPECT_TRUE(core::writeFileAtomic(exe, kOldBuild, 0755).has_value());
    return exe;
  }

  // What the program's start does: the updater is made for the running executable.
  std::unique_ptr<Updater> make(const std::string& exe, RestartFn restart = {}) {
    Options o;
    o.currentVersion = "1.0.0";
    o.manifestUrl = server_.url("/companion/latest.json");
    o.publicKeyPem = signer_.publicPem();
    o.executablePath = exe;
    o.args = kArgs;
    o.emit = [this](std::string name, core::Json payload) {
      if (name == kEventError) errors_.push_back(payload.value("message", ""));
    };
    o.restart = std::move(restart);
    if (!o.restart) {
      o.restart = [this](const std::string& e, const std::vector<std::string>& args) {
        restarts_.emplace_back(e, args);
        return core::Status{};
      };
    }
    auto u = Updater::create(std::move(o));
    EXPECT_TRUE(u.has_value()) << u.error().text();
    return u ? std::move(*u) : nullptr;
  }

  static std::string folderOf(const std::string& exe) {
    return core::utf8Of(core::pathOf(exe).parent_path());
  }
  static std::vector<std::string> asideCopies(const std::string& exe) {
    std::vector<std::string> out;
    for (const auto& n : testsupport::fileNames(folderOf(exe)))
      if (isAsideName(n)) out.push_back(n);
    return out;
  }

  testsupport::TempDir tmp_{"qorv-winupdate"};
  testsupport::TestKey signer_ = testsupport::TestKey::generate();
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  testsupport::HttpServer server_;
  int apps_ = 0;
  std::vector<std::string> errors_;
  std::vector<std::pair<std::string, std::vector<std::string>>> restarts_;
};

TEST_F(WindowsUpdateTest, TheRunningProgramGoesAsideAndItsNextStartRemovesIt) {
  // The manifest's words for this build, so that the Windows artifact is the one chosen.
  EXPECT_EQ(Target::running().os, "windows");
  EXPECT_EQ(Target::running().arch, "amd64");
  publish(kNewBuild);
  std::string exe = newApp();
  auto u = make(exe);
  ASSERT_TRUE(u);
  auto s = u->installLatest(core::Context::background());
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(slurp(exe), kNewBuild);
  ASSERT_EQ(restarts_.size(), 1u);
  EXPECT_EQ(restarts_[0], std::make_pair(exe, kArgs));

  // The old program stays beside the new one, under a name only this updater makes.
  auto aside = asideCopies(exe);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].size(), std::string(".qorv-companion.exe.old-").size() + 6) << aside[0];
  std::string asidePath = folderOf(exe) + "/" + aside[0];
  EXPECT_EQ(slurp(asidePath), kOldBuild);
  EXPECT_EQ(testsupport::fileNames(folderOf(exe)).size(), 2u);

  // A start while the old program still runs leaves it be; the start after that removes it.
  {
    Hold oldStillRunning(asidePath);
    ASSERT_TRUE(oldStillRunning.ok());
    ASSERT_TRUE(make(exe));
    EXPECT_EQ(asideCopies(exe).size(), 1u);
  }
  ASSERT_TRUE(make(exe));
  EXPECT_EQ(testsupport::fileNames(folderOf(exe)), std::vector<std::string>{"qorv-companion.exe"});
  EXPECT_EQ(slurp(exe), kNewBuild);
}

TEST_F(WindowsUpdateTest, AFailedStepLeavesTheOldProgramInItsPlace) {
  enum class Fault { StagingName, ProgramHeld, StagingHeld };
  // The staging name (".<name>.update-XXXXXX") is 15 characters longer than the program's: with
  // a 241-character name it exceeds what a file name may have.
  const std::string longName = std::string(237, 'q') + ".exe";
  struct Case {
    const char* what;
    Fault fault;
    std::string name;
    std::string want;  // the start of the error; "<exe>" stands for the program's path
  } cases[] = {
      {"the staging file cannot be made", Fault::StagingName, longName, "stage update: create "},
      {"the program cannot be set aside", Fault::ProgramHeld, "qorv-companion.exe",
       "replace executable: rename <exe> "},
      {"the new program cannot be moved in", Fault::StagingHeld, "qorv-companion.exe",
       "replace executable: rename "},
  };
  publish(kNewBuild);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    errors_.clear();
    std::string exe = newApp(c.name);
    std::string dir = folderOf(exe);
    auto u = make(exe);
    ASSERT_TRUE(u);
    auto found = u->check(core::Context::background());
    ASSERT_TRUE(found.has_value() && found->has_value());

    std::optional<Hold> held;
    if (c.fault == Fault::ProgramHeld) held.emplace(exe);
    auto s = u->install(core::Context::background(), **found, [&](int64_t, int64_t) {
      if (c.fault != Fault::StagingHeld || held) return;
      for (const auto& n : testsupport::fileNames(dir))
        if (n.find(".update-") != std::string::npos) held.emplace(dir + "/" + n);
    });
    if (c.fault != Fault::StagingName) {
      ASSERT_TRUE(held && held->ok());
    }

    ASSERT_FALSE(s.has_value());
    std::string want = c.want;
    if (auto at = want.find("<exe>"); at != std::string::npos) want.replace(at, 5, exe);
    EXPECT_TRUE(s.error().text().starts_with(want)) << s.error().text();
    EXPECT_EQ(errors_, std::vector<std::string>{s.error().text()});
    EXPECT_EQ(slurp(exe), kOldBuild);
    EXPECT_TRUE(asideCopies(exe).empty());
    EXPECT_EQ(u->installedVersion(), "");
    EXPECT_TRUE(restarts_.empty());

    // A staging file that was held when the install gave up goes at the next start.
    held.reset();
    ASSERT_TRUE(make(exe));
    EXPECT_EQ(testsupport::fileNames(dir), std::vector<std::string>{c.name});
    EXPECT_EQ(slurp(exe), kOldBuild);
  }
}

TEST_F(WindowsUpdateTest, ARestartThatFailsIsReportedAndTheNewBuildStaysInPlace) {
  publish(kNewBuild);
  std::string exe = newApp();
  auto u = make(exe, [](const std::string& path, const std::vector<std::string>&) {
    return core::Status(core::failf("start {}: the system refused", path));
  });
  ASSERT_TRUE(u);
  auto s = u->installLatest(core::Context::background());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), fmt::format("restart: start {}: the system refused", exe));
  EXPECT_EQ(errors_, std::vector<std::string>{s.error().text()});
  // The new build is in place for the next start, which removes the old one.
  EXPECT_EQ(slurp(exe), kNewBuild);
  EXPECT_EQ(u->installedVersion(), "2.0.0");
  EXPECT_EQ(asideCopies(exe).size(), 1u);
  ASSERT_TRUE(make(exe));
  EXPECT_EQ(testsupport::fileNames(folderOf(exe)), std::vector<std::string>{"qorv-companion.exe"});
}

// The real thing: a copy of the probe, running under the program's name, installs the new build
// over itself and restarts into it, which starts with the same arguments once the old program
// has ended, and removes the old program at that start.
TEST_F(WindowsUpdateTest, TheNewBuildStartsWithTheSameArgumentsAndRemovesTheOldProgram) {
  std::string dir = tmp_ / "real";
  ASSERT_TRUE(core::makeDirs(dir, 0755));
  std::string exe = backslashed(dir + "/qorv-companion.exe");
  std::error_code ec;
  fs::copy_file(core::pathOf(QORV_REEXEC_PROBE), core::pathOf(exe), ec);
  ASSERT_FALSE(ec) << ec.message();
  auto newBuild = core::readFile(QORV_NEW_BUILD_PROBE);
  ASSERT_TRUE(newBuild) << newBuild.error().text();
  publish(*newBuild);
  std::string keyFile = tmp_ / "key.pem";
  std::string marker = tmp_ / "marker";
  ASSERT_TRUE(core::writeFileAtomic(keyFile, signer_.publicPem(), 0644));
  testsupport::ScopedEnv markerEnv("QORV_PROBE_MARKER", marker);

  std::vector<std::string> argv = {exe, server_.url("/companion/latest.json"), keyFile,
                                   "--minimized", "two words"};
  // The old program ends as exec would leave it: with status 0, its successor running on.
  EXPECT_EQ(core::runQuietly(argv), 0);
  ASSERT_TRUE(testsupport::waitUntil([&] { return fs::exists(core::pathOf(marker)); }));
  std::string want;
  for (const auto& a : argv) want += a + "\n";
  want += "file qorv-companion.exe\n";
  EXPECT_EQ(slurp(marker), want);
  EXPECT_TRUE(slurp(exe) == *newBuild) << "the program is not the new build";
}

}  // namespace
}  // namespace updater
