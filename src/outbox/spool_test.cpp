/*
 * Exercises the outbox spool against real files in a temporary folder. The fixture plants files
 * directly, so that a test can set up states that put would not leave behind, then runs a flush
 * and compares what the visitor was given with what is left on disk. Files leave the queue only
 * when a visitor calls take or quarantine, so a flush that merely records names can be checked
 * against an unchanged folder. The last two tests bring in a second spool on the same folder,
 * which shares its locks with the first.
 */
#include "outbox/spool.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace outbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SpoolTest : public ::testing::Test {
 protected:
  // Writing through a stream does not create folders, so the box must exist before a test plants
  // files in it.
  void SetUp() override { fs::create_directories(folder); }
  void write(const std::string& name, const std::string& content) {
    std::ofstream(fs::path(folder) / name) << content;
  }
  // Moves the modification time into the past, which is what the sweep compares with its limit, so
  // no test has to wait.
  void age(const std::string& name, std::chrono::minutes by) {
    fs::last_write_time(fs::path(folder) / name, fs::file_time_type::clock::now() - by);
  }
  // What is in a folder below the spool's, folders marked with a trailing '/'.
  std::vector<std::string> entries(const std::string& sub = "") {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(fs::path(folder) / sub, ec))
      out.push_back(e.path().filename().string() + (e.is_directory() ? "/" : ""));
    // Directory iteration has no defined order; sorting makes the lists comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The names a flush hands over ("!" before those it could not read).
  std::vector<std::string> flushed(Spool& s, size_t maxBytes = 0) {
    std::vector<std::string> seen;
    s.flush(core::Context::background(), maxBytes, [&](const core::Result<Item>& it) {
      seen.push_back(it ? it->name : "!" + it.error().text());
      return true;
    });
    return seen;
  }

  // Must stay declared before the folder, whose initializer uses it.
  testsupport::TempDir tmp{"qorv-outbox"};
  std::string folder = tmp / "box";
};

TEST_F(SpoolTest, PutWritesWholeFilesThatReplaceTheirNamesakes) {
  // Neither "new" nor "box" has been created here, so the first put has to make both levels.
  Spool s(tmp / "new/box");
  ASSERT_TRUE(s.put("b.json", "first"));
  ASSERT_TRUE(s.put("b.json", "second"));
  ASSERT_TRUE(s.put("a.json", "{}"));
  EXPECT_EQ(queued(s.folder()), (std::vector<std::string>{"a.json", "b.json"}));
  EXPECT_EQ(*core::readFile(s.folder() + "/b.json"), "second");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat((s.folder() + "/b.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(s.folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
#endif

  Spool none("");
  auto st2 = none.put("x.json", "{}");
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().text(), "no outbox configured");
  EXPECT_TRUE(queued("").empty());
  // A regular file in the middle of the path makes creating the folder fail, and put must report
  // that.
  write("plain", "x");
  EXPECT_FALSE(Spool(folder + "/plain/box").put("x.json", "{}"));
}

// Only whole ".json" files that are not folders are queued; a flush sweeps old ".tmp" leftovers
// first, passes what it cannot read as an error and never blocks on a named pipe.
TEST_F(SpoolTest, FlushHandsOverQueuedFilesInNameOrderAndSweepsLeftovers) {
  write("c.json", "c");
  write("a.json", "a");
  write("B.json", "B");
  write("UPPER.JSON", "{}");
  // 100 bytes against the limit of 10 passed to the flush below: the file is visited as an error,
  // not cut short.
  write("big.json", std::string(100, 'x'));
  write("old.json.tmp", "{");
  write("recent.json.tmp", "{");
  write("old-other.tmp", "{");
  // 11 and 9 minutes lie on either side of the sweep's ten-minute limit, so the first file goes
  // and the second stays.
  age("old.json.tmp", 11min);
  age("recent.json.tmp", 9min);
  age("old-other.tmp", 11min);
  fs::create_directories(fs::path(folder) / "folder.json");
  fs::create_directories(fs::path(folder) / "olddir.tmp");
#ifndef _WIN32
  age("olddir.tmp", 11min);  // MinGW's C++ library cannot set a folder's times
#endif
#ifdef _WIN32
  // Links cannot be made under Wine, and Windows has no named pipes in folders.
  constexpr bool kLinksAndPipes = false;
#else
  constexpr bool kLinksAndPipes = true;
  // The link itself is not a folder, so its name is queued, but reading it fails because the
  // target is missing.
  fs::create_symlink(fs::path(folder) / "missing", fs::path(folder) / "dangling.json");
  // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the flush.
  ASSERT_EQ(::mkfifo((fs::path(folder) / "pipe.json").c_str(), 0644), 0);
#endif

  Spool s(folder);
  auto seen = flushed(s, 10);
  ASSERT_EQ(seen.size(), kLinksAndPipes ? 6u : 4u);
  // Byte order puts 'B' (0x42) before 'a' (0x61).
  EXPECT_EQ(seen[0], "B.json");
  EXPECT_EQ(seen[1], "a.json");
  EXPECT_TRUE(seen[2].starts_with("!") && seen[2].find("big.json") != std::string::npos) << seen[2];
  EXPECT_EQ(seen[3], "c.json");
  // Of everything planted, only the two old temporary files are missing; the old folder ending in
  // ".tmp" survives because the sweep skips folders.
  std::vector<std::string> left = {"B.json",    "UPPER.JSON",     "a.json",       "big.json",
                                   "c.json",    "dangling.json",  "folder.json/", "olddir.tmp/",
                                   "pipe.json", "recent.json.tmp"};
  if (kLinksAndPipes) {
    EXPECT_TRUE(seen[4].starts_with("!") && seen[4].find("dangling.json") != std::string::npos);
    EXPECT_TRUE(seen[5].starts_with("!") && seen[5].find("pipe.json") != std::string::npos);
  } else {
    std::erase_if(left,
                  [](const std::string& n) { return n == "dangling.json" || n == "pipe.json"; });
  }
  EXPECT_EQ(entries(), left);
  EXPECT_EQ(queued(folder).size(), kLinksAndPipes ? 6u : 4u);
  Spool absent(tmp / "absent");
  EXPECT_TRUE(flushed(absent).empty());
}

TEST_F(SpoolTest, VisitAndContextEndAFlush) {
  for (auto n : {"1.json", "2.json", "3.json"}) write(n, n);
  Spool s(folder);
  std::vector<std::string> seen;
  s.flush(core::Context::background(), 0, [&](const core::Result<Item>& it) {
    seen.push_back(it->body);
    // True after the first file, false after the second, so "3.json" is never read.
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"1.json", "2.json"}));

  auto [ctx, cancel] = core::Context::background().withCancel();
  seen.clear();
  s.flush(ctx, 0, [&](const core::Result<Item>& it) {
    seen.push_back(it->body);
    // The visitor still asks for more; the flush stops because it checks the context before each
    // file.
    cancel();
    return true;
  });
  EXPECT_EQ(seen, std::vector<std::string>{"1.json"});
}

TEST_F(SpoolTest, TakeAndQuarantineLeaveAFileSpooledAgainMeanwhile) {
  for (auto n : {"keep.json", "gone.json", "moved.json", "renewed.json"}) write(n, "old");
  Spool s(folder);
  // The trailing slash is trimmed from the lock registry's key, so both spools get the same locks.
  Spool other(folder + "/");  // another spool of the same folder
  s.flush(core::Context::background(), 0, [&](const core::Result<Item>& it) {
    if (it->name == "gone.json") s.take(*it);
    if (it->name == "moved.json") s.quarantine(*it);
    if (it->name == "keep.json" || it->name == "renewed.json") {
      // A put inside a visit does not deadlock: the flush holds only the flush lock while
      // visiting, and put needs the files lock. The renamed file has a new identity, so the take
      // or quarantine that follows leaves it alone.
      EXPECT_TRUE(other.put(it->name, "new"));
      it->name == "keep.json" ? s.take(*it) : s.quarantine(*it);
    }
    return true;
  });
  EXPECT_EQ(entries(), (std::vector<std::string>{"keep.json", "rejected/", "renewed.json"}));
  EXPECT_EQ(entries("rejected"), std::vector<std::string>{"moved.json"});
  EXPECT_EQ(*core::readFile(folder + "/keep.json"), "new");
  EXPECT_EQ(*core::readFile(folder + "/renewed.json"), "new");
  EXPECT_EQ(*core::readFile(folder + "/rejected/moved.json"), "old");
}

// Two flushes of one folder at once: the second waits and sees only what the first left.
TEST_F(SpoolTest, OneFlushPerFolderAtATime) {
  for (int i = 0; i < 20; ++i) write(fmt::format("m{:02}.json", i), "x");
  Spool a(folder), b(folder);
  std::atomic<int> inside{0}, most{0}, taken{0};
  auto run = [&](Spool& s) {
    s.flush(core::Context::background(), 0, [&](const core::Result<Item>& it) {
      int now = ++inside;
      most = std::max(most.load(), now);
      if (it) {
        s.take(*it);
        ++taken;
      }
      // Gives the other thread a chance to run while this visit still counts as inside, so that
      // overlapping flushes would show up.
      std::this_thread::yield();
      --inside;
      return true;
    });
  };
  std::thread t1([&] { run(a); });
  std::thread t2([&] { run(b); });
  t1.join();
  t2.join();
  EXPECT_EQ(most.load(), 1);
  // The waiting flush lists the folder only once it holds the lock, so no file is taken twice.
  EXPECT_EQ(taken.load(), 20);
  EXPECT_TRUE(queued(folder).empty());
}

}  // namespace
}  // namespace outbox
