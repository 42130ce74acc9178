// The updater against the stand-in service (qorv-devserver, started here and stopped by PID):
// releases are published as files beside its manifest, installed into a copy of an executable
// in a temporary folder, and the restart is observed through a hook or a real re-exec.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/http.h"
#include "support/child.h"
#include "support/devserver.h"
#include "support/tempdir.h"
#include "support/testkey.h"
#include "updater/updater.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using testsupport::TestKey;

// Both builds are shell scripts, so an installed file can really be run and names its version in
// what it prints. The updater takes such a script as an executable program, which it refuses to do
// for the "PK" archive further down.
const std::string kOldBuild = "#!/bin/sh\necho 1.0.0\n";
const std::string kNewBuild = "#!/bin/sh\necho 2.0.0\n";

// A file that cannot be read comes back as "<missing>", so a comparison fails with readable text
// instead of the helper needing an error path of its own.
std::string slurp(const fs::path& p) {
  return core::readFile(p.string()).value_or("<missing>");
}

// `want` is the whole text, or its start when it ends with "…".
void expectText(const std::string& got, const std::string& want) {
  // The ellipsis takes several bytes in UTF-8, so its length is measured and not assumed to be 1.
  // For "update manifest: parse error …" the text must start with "update manifest: parse error ",
  // trailing space included.
  if (want.ends_with("…")) {
    EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - std::string("…").size()))) << got;
  } else {
    EXPECT_EQ(got, want);
  }
}

// Records what the updater emits. The periodic tests emit from the loop's thread while the test
// has its own, hence the mutex. The emitter keeps a pointer to this object, so it must outlive the
// updater that holds it.
struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, core::Json>> list;
  Emitter emitter() {
    return [this](std::string name, core::Json payload) {
      std::lock_guard lk(mu);
      list.emplace_back(std::move(name), std::move(payload));
    };
  }
  // Returns copies, so the caller can look at them after the lock is released, even while an
  // updater is still emitting.
  std::vector<std::pair<std::string, core::Json>> of(std::string_view name) {
    std::lock_guard lk(mu);
    std::vector<std::pair<std::string, core::Json>> out;
    for (const auto& e : list)
      if (e.first == name) out.push_back(e);
    return out;
  }
};

// Takes the place of the real restart. The hook reports success without replacing the process, so
// the test runs on and can compare the path and arguments it was given. Like Events, it must
// outlive the updater.
struct Restarts {
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;
  RestartFn hook() {
    return [this](const std::string& exe, const std::vector<std::string>& args) -> core::Status {
      std::lock_guard lk(mu);
      calls.emplace_back(exe, args);
      return {};
    };
  }
  size_t count() {
    std::lock_guard lk(mu);
    return calls.size();
  }
};

// What to publish: by default a signed release 2.0.0 of kNewBuild for linux/amd64.
struct Offer {
  std::string version = "2.0.0";
  std::string bytes = kNewBuild;
  // The signature is made over this announced digest too, so it stays valid and the digest
  // comparison is what has to refuse the release.
  std::optional<std::string> announcedDigestOf;  // bytes whose digest the manifest names
  DigestAlgo algo = DigestAlgo::Sha256;
  bool pad = true;
  std::string signatureAlgo = "ed25519";  // empty: unsigned
  // Not owned: a key passed here must live until publish() has signed with it.
  const TestKey* key = nullptr;           // the suite's signer when null
  std::string url = "qorv-companion-2.0.0";
  bool publishArtifact = true;
  std::string platform = "linux";
  // make() asks for "amd64", so a default offer is found just when the updater treats the two
  // names as the same architecture.
  std::string arch = "x86_64";
  int64_t size = -1;  // -1: the real size, 0: not announced
  int schema = 1;
};

// The server, its folder and the signing key are shared by the whole suite, while the recorded
// events, restarts and folder counter belong to one test. SetUp therefore has to clear what an
// earlier test left on the shared server.
class UpdaterTest : public ::testing::Test {
 protected:
  // The order matters: the folder must exist before the server is pointed at a manifest inside it,
  // and the address can be read once the server is up. A failed assertion leaves this function
  // early, with signer_ still null.
  static void SetUpTestSuite() {
    tmp_ = new testsupport::TempDir("qorv-updater-test");
    root_ = tmp_->path();
    fs::create_directories(root_ / "srv");
    server_ = new testsupport::DevServer({"--manifest", (root_ / "srv" / "latest.json").string()});
    ASSERT_TRUE(server_->ok());
    base_ = server_->url();
    ASSERT_TRUE(base_.starts_with("http://")) << base_;
    signer_ = new TestKey(TestKey::generate());
  }

  // The server goes before the temporary folder it serves from. After a setup that stopped early
  // some of these pointers are null, which delete accepts.
  static void TearDownTestSuite() {
    delete server_;  // SIGTERM by PID
    server_ = nullptr;
    delete signer_;
    delete tmp_;
  }

  void SetUp() override {
    // A failed suite setup is caught again here, before a test can use a null server.
    ASSERT_TRUE(server_ != nullptr && server_->ok());
    for (const auto& e : fs::directory_iterator(root_ / "srv")) fs::remove(e.path());
    // Sets the request counts back to zero, so that requestsFor() speaks of the current test
    // alone.
    post("/_dev/reset");
  }

  static std::string manifestUrl() { return base_ + "/companion/latest.json"; }

  // Returns void because ASSERT_TRUE needs a way to return early. It checks that an answer came,
  // not which status it had.
  static void post(const std::string& path, std::string body = {}) {
    core::http::Client c;
    core::http::Request r;
    r.method = "POST";
    r.url = base_ + path;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    ASSERT_TRUE(c.send(core::Context::background(), r).has_value());
  }

  // How many requests for `path` the stand-in has answered since the last reset.
  static int requestsFor(const std::string& path) {
    core::http::Client c;
    core::http::Request r;
    r.url = base_ + "/_dev/requests";
    auto resp = c.send(core::Context::background(), r);
    // -1 and not 0, so that a test expecting no requests fails when the server cannot be asked.
    if (!resp) return -1;
    auto j = core::parseJson(resp->body);
    int n = 0;
    if (j && j->is_array())
      for (const auto& e : *j)
        if (core::jsonText(e, "path") == path) ++n;
    return n;
  }

  // A fresh folder holding only an executable of the old version.
  fs::path newApp() {
    // apps_ starts at 0 in each test while root_ is shared, so the first folder is "app1" every
    // time. A test that leaves extra files there must remove them, or the next test's file count
    // is wrong; the executable itself is simply overwritten.
    fs::path dir = root_ / fmt::format("app{}", ++apps_);
    fs::create_directories(dir);
    fs::path exe = dir / "qorv-companion";
    EXPECT_TRUE(core::writeFileAtomic(exe.string(), kOldBuild, 0755).has_value());
    return exe;
  }

  static void publishText(const std::string& manifest) {
    ASSERT_TRUE(core::writeFileAtomic((root_ / "srv" / "latest.json").string(), manifest, 0644));
  }

  static void publish(const Offer& s) {
    // First the bytes to be digested, then, from the next line on, their raw digest. With
    // announcedDigestOf set, the manifest describes those bytes while s.bytes is what gets served.
    std::string digest = s.announcedDigestOf.value_or(s.bytes);
    digest = s.algo == DigestAlgo::Sha256 ? core::sha256(digest) : core::sha512(digest);
    // Base64 padding is stripped from both the digest and the signature when `pad` is off: a
    // 32-byte SHA-256 digest encodes to 44 characters with one "=", and 43 without it.
    auto b64 = [&](std::string_view raw) {
      std::string t = core::base64Encode(raw);
      while (!s.pad && !t.empty() && t.back() == '=') t.pop_back();
      return t;
    };
    core::Json a = {{"url", s.url},
                    {"platform", s.platform},
                    {"arch", s.arch},
                    {"digestAlgo", digestAlgoName(s.algo)},
                    {"digest", b64(digest)}};
    // A negative size becomes the real one, 0 leaves the key out, and a positive one is announced
    // as given, true or not.
    if (s.size != 0) a["size"] = s.size < 0 ? static_cast<int64_t>(s.bytes.size()) : s.size;
    const TestKey& key = s.key ? *s.key : *signer_;
    // Any other name, the empty one included, matches neither branch and leaves both signature
    // keys out of the manifest.
    if (s.signatureAlgo == "ed25519") {
      a["signatureAlgo"] = "ed25519";
      // Plain ed25519 signs the raw digest bytes, not their base64 text and not the build itself.
      a["signature"] = b64(key.sign(digest));
    } else if (s.signatureAlgo == "ed25519ph") {
      a["signatureAlgo"] = "ed25519ph";
      // The prehashed form is given the build and not its digest, because the hashing is part of
      // the signature scheme.
      std::string sig = key.signPh(s.bytes);
      // When no such signature could be made, 64 filler bytes, the length of an Ed25519 signature,
      // keep the manifest complete, so that the updater's answer is about the algorithm and not
      // about a missing signature.
      a["signature"] = b64(sig.empty() ? std::string(64, 'x') : sig);
    }
    // The version carries a "v" here, though the tests expect "2.0.0" back. The Windows artifact
    // comes first and has no digest or signature, so an updater that took the first entry without
    // comparing platforms would fail.
    core::Json m = {
        {"schemaVersion", s.schema},
        {"version", "v" + s.version},
        {"channel", "stable"},
        {"publishedAt", "2026-12-01T00:00:00Z"},
        {"artifacts",
         core::Json::array({{{"url", "https://x/win.exe"}, {"platform", "windows"}}, a})}};
    publishText(m.dump(2));
    // A relative address names a file beside the manifest. For an absolute one nothing is written,
    // and the test has to put the build in place itself.
    if (s.publishArtifact && s.url.find("://") == std::string::npos) {
      ASSERT_TRUE(
          core::writeFileAtomic((root_ / "srv" / s.url).string(), s.bytes, 0644).has_value());
    }
  }

  // Creates the updater as the program's start would, which also clears leftovers in the
  // executable's folder. Returns null after a recorded failure, so callers assert on the pointer.
  // The updater refers to events_ and restarts_ and must be gone before the fixture is.
  std::unique_ptr<Updater> make(const fs::path& exe, std::string current = "1.0.0",
                                std::chrono::milliseconds interval = kDefaultInterval) {
    Options o;
    o.currentVersion = std::move(current);
    o.manifestUrl = manifestUrl();
    o.publicKeyPem = signer_->publicPem();
    o.interval = interval;
    // Fixed, so that the same artifact is chosen whatever machine runs the tests.
    o.target = {"linux", "amd64"};
    o.executablePath = exe.string();
    o.args = {"qorv-companion", "--minimized", "two words"};
    o.emit = events_.emitter();
    o.restart = restarts_.hook();
    auto u = Updater::create(std::move(o));
    EXPECT_TRUE(u.has_value()) << u.error().text();
    return u ? std::move(*u) : nullptr;
  }

  // The executable still holds the old build and nothing else was left in its folder.
  static void expectUntouched(const fs::path& exe) {
    // Content and file count are both needed: a staging file left behind by a refused install
    // would not show in the executable's bytes.
    EXPECT_EQ(slurp(exe), kOldBuild);
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(exe.parent_path())) ++files;
    EXPECT_EQ(files, 1) << "leftovers in " << exe.parent_path();
  }

  static inline testsupport::TempDir* tmp_ = nullptr;
  static inline fs::path root_;
  static inline testsupport::DevServer* server_ = nullptr;
  static inline std::string base_;
  static inline TestKey* signer_ = nullptr;
  int apps_ = 0;
  Events events_;
  Restarts restarts_;
};

TEST_F(UpdaterTest, SignedReleaseInstallsAndRestarts) {
  struct Case {
    const char* what;
    Offer offer;
  } cases[] = {
      {"sha256, padded, size announced", Offer{}},
      {"sha512, unpadded, no size", Offer{.algo = DigestAlgo::Sha512, .pad = false, .size = 0}},
      {"absolute url, larger build", Offer{.bytes = kNewBuild + std::string(300000, '#') + "\n",
                                           .url = base_ + "/companion/big-build"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared without the lock: the previous round's updater ended with its loop body, so nothing
    // else touches the lists now.
    events_.list.clear();
    restarts_.calls.clear();
    // publish() does not write builds with an absolute address, so this one is stored first under
    // the name its address ends in.
    if (c.offer.url.starts_with("http")) {
      ASSERT_TRUE(
          core::writeFileAtomic((root_ / "srv" / "big-build").string(), c.offer.bytes, 0644));
    }
    publish(c.offer);
    fs::path exe = newApp();
    auto u = make(exe);
    ASSERT_TRUE(u);

    std::vector<std::pair<int64_t, int64_t>> progress;
    auto found = u->check(core::Context::background());
    ASSERT_TRUE(found.has_value()) << found.error().text();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "2.0.0");
    // Check, install and restart are called one by one here, so that each result can be tested;
    // installLatest() goes through the same steps in one call.
    auto s = u->install(core::Context::background(), **found,
                        [&](int64_t w, int64_t t) { progress.emplace_back(w, t); });
    ASSERT_TRUE(s.has_value()) << s.error().text();
    ASSERT_TRUE(u->restart().has_value());

    EXPECT_EQ(slurp(exe), c.offer.bytes);
    // This is mode 0755: 0700 for the owner, 0050 for the group and 0005 for others. The
    // downloaded file must get these bits itself, or it could not be started.
    EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(exe.parent_path())) ++files;
    EXPECT_EQ(files, 1);
    // The new file is a program that runs.
    auto ran = testsupport::run({exe.string()});
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ(ran->status, 0);
    EXPECT_EQ(ran->out, "2.0.0\n");

    ASSERT_EQ(restarts_.count(), 1u);
    EXPECT_EQ(restarts_.calls[0].first, exe.string());
    EXPECT_EQ(restarts_.calls[0].second,
              (std::vector<std::string>{"qorv-companion", "--minimized", "two words"}));
    EXPECT_EQ(u->installedVersion(), "2.0.0");

    auto avail = events_.of(kEventAvailable);
    ASSERT_EQ(avail.size(), 1u);
    EXPECT_EQ(avail[0].second["version"], "2.0.0");
    EXPECT_EQ(avail[0].second["signed"], true);
    EXPECT_TRUE(events_.of(kEventError).empty());
    // Progress only grows and ends at the full size, as the callback and as events.
    auto size = static_cast<int64_t>(c.offer.bytes.size());
    ASSERT_FALSE(progress.empty());
    for (size_t i = 1; i < progress.size(); ++i)
      EXPECT_GE(progress[i].first, progress[i - 1].first);
    // The last report has the real total even in the case whose manifest announces no size.
    EXPECT_EQ(progress.back(), std::make_pair(size, size));
    auto ev = events_.of(kEventProgress);
    // Each callback report has its own event, so the throttling applies to both alike.
    ASSERT_EQ(ev.size(), progress.size());
    EXPECT_EQ(ev.back().second, (core::Json{{"written", size}, {"total", size}}));
    // One report for each whole percent from 0 to 100 makes 101, and the bound leaves room for one
    // more. The 300000-byte build puts it to the test.
    EXPECT_LE(progress.size(), 102u);  // throttled to about one report per percent
  }
}

TEST_F(UpdaterTest, RefusedReleasesLeaveTheExecutableUntouched) {
  // The table holds a pointer to this key, so it is declared first and outlives the cases.
  TestKey stranger = TestKey::generate();
  // The path the artifact would have had anyway, so a refusal is owed to the scheme and not to a
  // missing file.
  std::string fileUrl = "file://" + (root_ / "srv" / "qorv-companion-2.0.0").string();
  // kNewBuild is 21 bytes long, so the size cases announce 31 and 20, and the expected texts are
  // "got 21 bytes, the manifest announces 31" and "larger than the 20 bytes".
  struct Case {
    const char* what;
    Offer offer;
    std::string want;  // the error's text, or its start when it ends with "…"
  } cases[] = {
      {"wrong key", Offer{.key = &stranger}, std::string(kBadSignature)},
      {"bad digest", Offer{.announcedDigestOf = "another build"},
       "artifact digest mismatch: manifest has sha256 …"},
      {"unsigned", Offer{.signatureAlgo = ""}, std::string(kNotSigned)},
      {"newer schema", Offer{.schema = 2},
       "update manifest: schema version 2 is newer than supported (1)"},
      {"no matching artifact", Offer{.platform = "darwin"},
       "update manifest: no artifact for linux/amd64"},
      {"non-http scheme", Offer{.url = fileUrl},
       "update manifest: artifact url " + core::quote(fileUrl) +
           " is not an http or https address"},
      {"fewer bytes than announced", Offer{.size = static_cast<int64_t>(kNewBuild.size()) + 10},
       fmt::format("download artifact: got {} bytes, the manifest announces {}", kNewBuild.size(),
                   kNewBuild.size() + 10)},
      {"more bytes than announced", Offer{.size = static_cast<int64_t>(kNewBuild.size()) - 1},
       fmt::format("download artifact: larger than the {} bytes the manifest announces",
                   kNewBuild.size() - 1)},
      {"signed archive instead of a program", Offer{.bytes = "PK\x03\x04 an archive"},
       "downloaded artifact \"qorv-companion-2.0.0\" is not an executable program"},
      {"artifact missing on the server", Offer{.publishArtifact = false},
       "download artifact: server answered 404 Not Found"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    events_.list.clear();
    // Without this the case with no artifact on the server would find the one a previous case
    // published under the same name.
    for (const auto& e : fs::directory_iterator(root_ / "srv")) fs::remove(e.path());
    publish(c.offer);
    // The stand-in still has the build where the file address points.
    if (c.offer.url == fileUrl) {
      ASSERT_TRUE(core::writeFileAtomic(fileUrl.substr(7), c.offer.bytes, 0644));
    }
    fs::path exe = newApp();
    auto u = make(exe);
    ASSERT_TRUE(u);
    auto s = u->installLatest(core::Context::background());
    ASSERT_FALSE(s.has_value());
    const std::string& got = s.error().text();
    expectText(got, c.want);
    auto errs = events_.of(kEventError);
    // Exactly one: the steps inside installLatest() must not each report the same failure.
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].second, (core::Json{{"message", got}}));
    expectUntouched(exe);
    EXPECT_EQ(restarts_.count(), 0u);
    EXPECT_EQ(u->installedVersion(), "");
  }
}

TEST_F(UpdaterTest, OneInstallAtATime) {
  publish(Offer{});
  fs::path exe = newApp();
  auto u = make(exe);
  ASSERT_TRUE(u);
  auto found = u->check(core::Context::background());
  ASSERT_TRUE(found.has_value() && found->has_value());
  // Refers into `found`, which therefore has to live until the installer thread has been joined.
  const Release& release = **found;

  // The first install holds still in its progress report while a second one is asked for.
  std::promise<void> downloading, goOn;
  auto goOnFuture = goOn.get_future().share();
  // Needs no lock, as it is read and changed on the installer thread alone; the second install is
  // given no callback.
  bool first = true;
  core::Status firstResult;
  std::thread installer([&] {
    firstResult = u->install(core::Context::background(), release, [&](int64_t, int64_t) {
      // Just the first report goes on from here. A later one would set the promise a second time,
      // which throws.
      if (!std::exchange(first, false)) return;
      downloading.set_value();
      goOnFuture.wait();
    });
    if (first) downloading.set_value();  // it never got to download: do not leave main waiting
  });
  downloading.get_future().wait();
  // Must return at once with an error. If it waited for the first install, the test would hang,
  // because that one is released on the next line.
  auto second = u->install(core::Context::background(), release);
  goOn.set_value();
  // The checks come after the join: firstResult is complete by then, and a failed ASSERT that
  // returned with the thread still joinable would end the whole test program.
  installer.join();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "an update is already being installed");
  ASSERT_TRUE(firstResult.has_value()) << firstResult.error().text();
  EXPECT_EQ(slurp(exe), kNewBuild);
  // Asked again once it is in place, nothing is downloaded a second time.
  ASSERT_TRUE(u->install(core::Context::background(), release).has_value());
  // Three install calls, one request for "/companion/qorv-companion-2.0.0": the refused call and
  // the repeated one both stop before downloading.
  EXPECT_EQ(requestsFor("/companion/" + Offer{}.url), 1);
}

// SHA-512 is chosen because it is the prehash of Ed25519ph. Whether the scheme can be verified
// depends on the OpenSSL in use, so either outcome is tested: a full install, or a refusal that
// names the needed version and changes nothing.
TEST_F(UpdaterTest, Ed25519phReleases) {
  publish(Offer{.algo = DigestAlgo::Sha512, .signatureAlgo = "ed25519ph"});
  fs::path exe = newApp();
  auto u = make(exe);
  ASSERT_TRUE(u);
  auto s = u->installLatest(core::Context::background());
  if (ed25519phAvailable()) {
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(slurp(exe), kNewBuild);
  } else {
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().text().starts_with("ed25519ph signatures need OpenSSL 3.2 or newer"))
        << s.error().text();
    expectUntouched(exe);
  }
}

TEST_F(UpdaterTest, StartRemovesOnlyItsOwnLeftoverStagingFiles) {
  // The generated names end in exactly six characters: "Ab12Cd" fits, while "Ab12C" and "Qr34S"
  // are one short and "Ab12Cd.keep" goes on after them.
  fs::path exe = newApp();
  fs::path dir = exe.parent_path();
  auto put = [&](const std::string& name) {
    EXPECT_TRUE(core::writeFileAtomic((dir / name).string(), "partial", 0600).has_value());
  };
  put(".qorv-companion.update-Ab12Cd");  // what a killed download leaves
  put(".qorv-companion.update-x9Y8z7");
  put(".qorv-companion.old-Qr34St");    // a program an update set aside (Windows)
  put(".qorv-companion.old-Qr34S");     // not the generated shape
  put(".qorv-companion.update-Ab12C");  // not the generated shape
  put(".qorv-companion.update-Ab12Cd.keep");
  put(".other.update-Ab12Cd");          // another program's
  put("qorv-companion.update-Ab12Cd");  // not hidden
  // "Dir123" and "Lnk123" do have six characters, so these two match by name and are spared for
  // not being regular files. The link's target does not exist, but the link is still listed as an
  // entry.
  fs::create_directory(dir / ".qorv-companion.update-Dir123");
  fs::create_symlink(dir / "other.update-target", dir / ".qorv-companion.update-Lnk123");
  // Making the updater is what does the removal; no check or install is needed.
  auto u = make(exe);
  ASSERT_NE(u, nullptr);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  // Of the eight files put there, the three with the generated shape are gone. The other five
  // stay, with the directory, the link and the program itself.
  EXPECT_EQ(left, (std::set<std::string>{
                      "qorv-companion", ".qorv-companion.update-Ab12C", ".qorv-companion.old-Qr34S",
                      ".qorv-companion.update-Ab12Cd.keep", ".other.update-Ab12Cd",
                      "qorv-companion.update-Ab12Cd", ".qorv-companion.update-Dir123",
                      ".qorv-companion.update-Lnk123"}));
  EXPECT_EQ(slurp(exe), kOldBuild);
  // The next test uses a folder of the same name and expects nothing but the executable in it.
  for (const auto& name : left)
    if (name != "qorv-companion") fs::remove_all(dir / name);
}

TEST_F(UpdaterTest, NothingNewer) {
  // One executable serves all cases, because none of them installs anything.
  fs::path exe = newApp();
  // Semantic version order decides: a pre-release comes before its release, so 1.0.0-rc.1 is older
  // than 1.0.0 and 0.0.0 is newer than 0.0.0-dev, while 1.0.1-rc.1 is still newer than 1.0.0.
  struct Case {
    const char* current;
    const char* release;
    bool newer;
  } cases[] = {
      {"1.0.0", "1.0.0", false},     {"1.0.0", "0.9.9", false},    {"1.0.0", "1.0.0-rc.1", false},
      {"1.0.0", "1.0.1-rc.1", true}, {"0.0.0-dev", "0.0.1", true}, {"0.0.0-dev", "0.0.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} vs {}", c.current, c.release));
    events_.list.clear();
    publish(Offer{.version = c.release});
    auto u = make(exe, c.current);
    ASSERT_TRUE(u);
    auto found = u->check(core::Context::background());
    ASSERT_TRUE(found.has_value()) << found.error().text();
    EXPECT_EQ(found->has_value(), c.newer);
    if (c.newer) {
      ASSERT_EQ(events_.of(kEventAvailable).size(), 1u);
      EXPECT_EQ(events_.of(kEventAvailable)[0].second["version"], c.release);
      continue;
    }
    ASSERT_EQ(events_.of(kEventNone).size(), 1u);
    // "Nothing newer" is an event with a null payload, not an error.
    EXPECT_EQ(events_.of(kEventNone)[0].second, nullptr);
    auto s = u->installLatest(core::Context::background());
    ASSERT_FALSE(s.has_value());
    // For installLatest() the lack of an update is a failed result, since nothing was installed,
    // yet no error event may come with it.
    EXPECT_EQ(s.error().text(), kNoUpdate);
    EXPECT_TRUE(events_.of(kEventError).empty());
    expectUntouched(exe);
  }
}

TEST_F(UpdaterTest, ManifestFetchFailures) {
  fs::path exe = newApp();
  // A check needs no more than this to find a release: the artifact has neither platform, digest
  // nor signature.
  const std::string valid = R"({"version": "2.0.0", "artifacts": [{"url": "x"}]})";
  // JSON allows spaces after the document, so padding sets the size without changing the content:
  // one case fills kMaxManifestBytes exactly and passes, the other has a single byte more and is
  // refused.
  struct Case {
    const char* what;
    std::optional<std::string> manifest;  // nullopt: the stand-in answers 503 once
    std::string url;                      // empty: the stand-in's manifest address
    std::string want;                     // empty: the check succeeds
  } cases[] = {
      {"server failing", std::nullopt, "",
       "update manifest: server answered 503 Service Unavailable"},
      {"not JSON", "<html>", "", "update manifest: parse error …"},
      {"exactly the limit", valid + std::string(kMaxManifestBytes - valid.size(), ' '), "", ""},
      {"over the limit", valid + std::string(kMaxManifestBytes - valid.size() + 1, ' '), "",
       "update manifest: larger than 8 MiB"},
      // No server configured: the address has no scheme or host and the transport refuses it.
      {"no server", valid, "/companion/latest.json", "Get \"/companion/latest.json\": …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events_.list.clear();
    for (const auto& e : fs::directory_iterator(root_ / "srv")) fs::remove(e.path());
    if (c.manifest) {
      publishText(*c.manifest);
    } else {
      post("/_dev/fail", R"({"path": "/companion/latest.json", "status": 503, "times": 1})");
    }
    // Built here and not by make(), because the manifest address differs from case to case. No
    // install follows, so target, arguments and restart keep their defaults.
    Options o;
    o.currentVersion = "1.0.0";
    o.manifestUrl = c.url.empty() ? manifestUrl() : c.url;
    o.publicKeyPem = signer_->publicPem();
    o.executablePath = exe.string();
    o.emit = events_.emitter();
    auto u = Updater::create(std::move(o));
    ASSERT_TRUE(u.has_value());
    auto r = (*u)->check(core::Context::background());
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_TRUE(r->has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    const std::string& got = r.error().text();
    expectText(got, c.want);
    auto errs = events_.of(kEventError);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].second["message"], got);
  }
}

TEST_F(UpdaterTest, PeriodicCheckInstallsOnlySignedReleasesAndOnlyOnce) {
  struct Case {
    const char* what;
    Offer offer;
    int downloads;
  } cases[] = {
      {"signed", Offer{}, 1},
      {"unsigned", Offer{.signatureAlgo = ""}, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both cases run in one test, so the counts are reset by hand between them.
    post("/_dev/reset");
    publish(c.offer);
    fs::path exe = newApp();
    auto u = make(exe, "1.0.0", std::chrono::milliseconds(20));
    ASSERT_TRUE(u);
    // The loop gets its own copy of the context. It shares the cancellation, so calling `cancel`
    // here ends run() there.
    auto [ctx, cancel] = core::Context::background().withCancel();
    std::thread loop([&, ctx = ctx] { u->run(ctx); });
    // Several rounds, so that a second install of the same release would show.
    testsupport::waitUntil([&] { return requestsFor("/companion/latest.json") >= 4; });
    // The loop is stopped and joined before anything is asserted, so no round is under way while
    // the counts and the file are compared and no early return can leave the thread running.
    cancel();
    loop.join();
    // Says whether the wait above succeeded, as its result was not used. It also gives the next
    // count its meaning: at least four rounds saw the release, and it was downloaded once or,
    // unsigned, not at all.
    EXPECT_GE(requestsFor("/companion/latest.json"), 4);
    EXPECT_EQ(requestsFor("/companion/" + c.offer.url), c.downloads);
    if (c.downloads) {
      EXPECT_EQ(slurp(exe), kNewBuild);
      EXPECT_EQ(u->installedVersion(), "2.0.0");
    } else {
      expectUntouched(exe);
    }
    EXPECT_EQ(restarts_.count(), 0u);  // the new build runs from the next start
  }
}

TEST_F(UpdaterTest, PeriodicCheckSkipsRoundsThatAreNotAllowed) {
  post("/_dev/reset");
  publish(Offer{});
  fs::path exe = newApp();
  Options o;
  o.currentVersion = "1.0.0";
  o.manifestUrl = manifestUrl();
  o.publicKeyPem = signer_->publicPem();
  o.interval = std::chrono::milliseconds(10);
  o.target = {"linux", "amd64"};
  o.executablePath = exe.string();
  o.restart = restarts_.hook();
  // Atomic because the loop's thread uses them through periodicAllowed while the test reads and
  // sets them here. They are declared before the updater so that they outlive it.
  std::atomic<int> asked{0};
  std::atomic<bool> allowed{false};
  o.periodicAllowed = [&] {
    ++asked;
    return allowed.load();
  };
  auto u = Updater::create(std::move(o));
  ASSERT_TRUE(u) << u.error().text();
  auto [ctx, cancel] = core::Context::background().withCancel();
  std::thread loop([&, ctx = ctx] { (*u)->run(ctx); });
  testsupport::waitUntil([&] { return asked >= 5; });
  EXPECT_GE(asked.load(), 5);
  // A round that is not allowed does not even ask for the manifest. The five questions counted
  // above show that rounds did come up, so the zero is not just a loop that had yet to start.
  EXPECT_EQ(requestsFor("/companion/latest.json"), 0);
  expectUntouched(exe);
  // Allowed again (developer mode switched on): the next round installs.
  allowed = true;
  // Polls from this thread while the loop is still installing on its own. The result is asserted
  // after the join.
  testsupport::waitUntil([&] { return !(*u)->installedVersion().empty(); });
  cancel();
  loop.join();
  EXPECT_EQ((*u)->installedVersion(), "2.0.0");
}

// With an interval of 24 hours, a loop that slept without watching its context would hang at the
// join.
TEST_F(UpdaterTest, CancellingEndsTheLoopWhileItWaits) {
  publish(Offer{});
  fs::path exe = newApp();
  auto u = make(exe, "1.0.0", std::chrono::hours(24));
  ASSERT_TRUE(u);
  auto [ctx, cancel] = core::Context::background().withCancel();
  std::thread loop([&, ctx = ctx] { u->run(ctx); });
  cancel();
  loop.join();  // returns although a whole interval is far away
  // Zero also means that run() waits out an interval before its first check instead of checking at
  // once.
  EXPECT_EQ(requestsFor("/companion/latest.json"), 0);
  expectUntouched(exe);
}

// The real thing: a program (a copy of the probe) installs the release over itself and is
// replaced by it through execv, with its arguments kept.
TEST_F(UpdaterTest, RestartExecsTheNewProgramWithTheSameArguments) {
  fs::path dir = root_ / "reexec";
  fs::create_directories(dir);
  fs::path exe = dir / "qorv-companion";
  // A copy, because the install replaces the file of the running program and the built probe has
  // to stay usable.
  fs::copy_file(QORV_REEXEC_PROBE, exe, fs::copy_options::overwrite_existing);
  fs::path marker = dir / "marker";
  fs::path keyFile = dir / "key.pem";
  ASSERT_TRUE(core::writeFileAtomic(keyFile.string(), signer_->publicPem(), 0644));
  // Writes $0 and then each argument on a line of its own, so "two words" split into two arguments
  // would show as an extra line.
  std::string script =
      "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > "
      "\"$QORV_PROBE_MARKER\"\n";
  // The probe keeps the default target, so this offer for linux/x86_64 has to suit the machine the
  // test runs on.
  publish(Offer{.bytes = script});

  auto ran =
      testsupport::run({exe.string(), manifestUrl(), keyFile.string(), "--minimized", "two words"},
                       {.extraEnv = {"QORV_PROBE_MARKER=" + marker.string()}});
  ASSERT_TRUE(ran) << ran.error().text();
  // Status 0 can come from the script alone: the probe returns 2 or 3 whenever it gets to return.
  EXPECT_EQ(ran->status, 0) << ran->err;
  EXPECT_EQ(slurp(exe), script);
  // Five lines: the program's path, the two arguments the probe itself read, and the two it passed
  // along untouched.
  EXPECT_EQ(slurp(marker), fmt::format("{}\n{}\n{}\n--minimized\ntwo words\n", exe.string(),
                                       manifestUrl(), keyFile.string()));
}

}  // namespace
}  // namespace updater

namespace updater {
namespace {

// Each case spoils one setting and leaves the others at their defaults, so the error can be about
// that setting alone.
TEST(UpdaterCreateTest, RefusesUnusableSettings) {
  struct Case {
    const char* what;
    Options opts;
    const char* want;
  } cases[] = {
      {"current version not semantic", Options{.currentVersion = "dev"},
       "updater: current version: invalid version \"dev\": want MAJOR.MINOR.PATCH"},
      {"key not PEM", Options{.publicKeyPem = "ssh-ed25519 AAAA"},
       "updater: update key: not a PEM public key"},
      {"no interval", Options{.interval = std::chrono::milliseconds(0)},
       "updater: the check interval must be positive"},
  };
  for (auto& c : cases) {
    // Moves the options out of the case; the texts used below are separate members and stay valid.
    auto u = Updater::create(std::move(c.opts));
    ASSERT_FALSE(u.has_value()) << c.what;
    EXPECT_EQ(u.error().text(), c.want) << c.what;
  }
  // The defaults (developer version, built-in key, the running program) are usable.
  auto u = Updater::create(Options{});
  ASSERT_TRUE(u.has_value()) << u.error().text();
  // On Linux this link leads to the file of the running process, here the test program, which is
  // the path the updater must find when none is given.
  EXPECT_EQ((*u)->executablePath(), fs::read_symlink("/proc/self/exe").string());
}

}  // namespace
}  // namespace updater
