/*
 * Checks the file helpers against a real temporary folder: atomic replacement, error texts and
 * errno values, limits on reads, file identity, folder creation, listings and path joining. The
 * tests in the fixture build their files with the helpers themselves, mostly writeFileAtomic, and
 * compare the result with the standard library or stat. Modes, links and named pipes are checked
 * only outside Windows.
 */
#include "core/files.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

class Files : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"qorv-files"};
  // Members are initialised in the order they are declared, so tmp_ has to stay above dir_.
  const std::string dir_ = tmp_.path();
};

TEST_F(Files, AtomicWriteReplacesWithModeAndLeavesNoTemporary) {
  std::string p = dir_ + "/f.json";
  ASSERT_TRUE(core::writeFileAtomic(p, "one", 0600));
  // The second write differs in content, mode and temporary name, so the checks below show that
  // the new file's mode replaces 0600 and that neither temporary name is left.
  ASSERT_TRUE(core::writeFileAtomic(p, "two", 0644, dir_ + "/custom.tmp"));
  EXPECT_EQ(*core::readFile(p), "two");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
  EXPECT_FALSE(fs::exists(p + ".tmp"));
  EXPECT_FALSE(fs::exists(dir_ + "/custom.tmp"));
}

TEST_F(Files, FailuresCarryPathAndErrno) {
  auto missing = core::readFile(dir_ + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(core::errnoOf(missing.error()), ENOENT);
  EXPECT_EQ(missing.error().text(), "open " + dir_ + "/nope: no such file or directory");

  // The temporary file would lie in the same missing folder, so the open of it already fails and
  // nothing is created.
  auto bad = core::writeFileAtomic(dir_ + "/no/such/dir/f", "x", 0600);
  ASSERT_FALSE(bad);
  EXPECT_EQ(core::errnoOf(bad.error()), ENOENT);

  std::string big(100, 'x');
  ASSERT_TRUE(core::writeFileAtomic(dir_ + "/big", big, 0600));
  // 100 bytes against a limit of 10 fails, while a limit equal to the size is still accepted.
  EXPECT_FALSE(core::readFile(dir_ + "/big", 10));
  EXPECT_TRUE(core::readFile(dir_ + "/big", 100));
}

TEST_F(Files, MakeDirsCreatesParentsAndRefusesFiles) {
  ASSERT_TRUE(core::makeDirs(dir_ + "/a/b/c", 0700));
  EXPECT_TRUE(fs::is_directory(dir_ + "/a/b/c"));
  ASSERT_TRUE(core::makeDirs(dir_ + "/a/b/c", 0700));  // existing is fine
  ASSERT_TRUE(core::writeFileAtomic(dir_ + "/file", "x", 0600));
  // The walk stops at "file", which exists but is no folder, and never gets to "sub".
  auto r = core::makeDirs(dir_ + "/file/sub", 0700);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("not a directory"), std::string::npos);
}

TEST_F(Files, BoundedReadsOfHeadsAndRegularFilesOnly) {
  ASSERT_TRUE(core::writeFileAtomic(dir_ + "/f", "0123456789", 0600));
  // A head read stops at the limit; a whole read over the limit fails.
  EXPECT_EQ(*core::readFile(dir_ + "/f", {.maxBytes = 4, .head = true}), "0123");
  // A limit above the size gives the 10 bytes there are, without padding up to 40.
  EXPECT_EQ(*core::readFile(dir_ + "/f", {.maxBytes = 40, .head = true}), "0123456789");
  EXPECT_EQ(core::readFile(dir_ + "/f", {.maxBytes = 4}).error().text(),
            dir_ + "/f: file too large");

  core::FileID id;
  ASSERT_TRUE(core::readFile(dir_ + "/f", {.regularOnly = true, .id = &id}));
  EXPECT_EQ(core::fileIDOf(dir_ + "/f"), id);
  // Another file under the name is another identity; a missing name has none.
  ASSERT_TRUE(core::writeFileAtomic(dir_ + "/f", "new", 0600));
  // The new content is written to a temporary file while the old one still exists, so the two
  // cannot share an identity.
  EXPECT_NE(core::fileIDOf(dir_ + "/f"), id);
  EXPECT_EQ(core::fileIDOf(dir_ + "/nope"), std::nullopt);
  // A folder is reported as such even with regularOnly set, rather than as an invalid argument.
  EXPECT_EQ(core::readFile(dir_, {.regularOnly = true}).error().text(),
            "read " + dir_ + ": is a directory");

#ifndef _WIN32
  // A named pipe without a writer would block a plain open.
  ASSERT_EQ(::mkfifo((dir_ + "/pipe").c_str(), 0600), 0);
  // Without regularOnly the pipe is read: with no writer the first read meets the end and gives an
  // empty string. The second call refuses it by type before reading.
  auto asHead = core::readFile(dir_ + "/pipe", {.maxBytes = 8, .head = true, .nonBlocking = true});
  ASSERT_TRUE(asHead) << asHead.error().text();
  EXPECT_EQ(*asHead, "");
  auto refused = core::readFile(dir_ + "/pipe", {.nonBlocking = true, .regularOnly = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "read " + dir_ + "/pipe: invalid argument");
#endif
}

TEST_F(Files, ListDirSortsNamesWithTheirTypes) {
  ASSERT_TRUE(core::makeDirs(dir_ + "/b.d", 0700));
  ASSERT_TRUE(core::writeFileAtomic(dir_ + "/c.txt", "abc", 0600));
  ASSERT_TRUE(core::writeFileAtomic(dir_ + "/a.txt", "", 0600));
  using T = core::EntryType;
  struct Want {
    const char* name;
    T type;
    // -1 means not compared, since a folder's size depends on the system.
    int64_t size;
  };
  std::vector<Want> want = {
      {"a.txt", T::Regular, 0}, {"b.d", T::Directory, -1}, {"c.txt", T::Regular, 3}};
  std::vector<std::string> wantTxt = {"a.txt", "c.txt"};
#ifndef _WIN32
  // Links are followed; a pipe is neither file nor folder.
  fs::create_symlink(dir_ + "/c.txt", dir_ + "/link.txt");
  fs::create_symlink(dir_ + "/missing", dir_ + "/dangling.txt");
  ASSERT_EQ(::mkfifo((dir_ + "/pipe").c_str(), 0600), 0);
  // These names sort after "c.txt", so appending them keeps the expected list in the order listDir
  // returns.
  want.insert(
      want.end(),
      {{"dangling.txt", T::Unknown, 0}, {"link.txt", T::Regular, 3}, {"pipe", T::Other, 0}});
  wantTxt.insert(wantTxt.end(), {"dangling.txt", "link.txt"});
#endif

  auto all = core::listDir(dir_);
  ASSERT_TRUE(all) << all.error().text();
  // An assertion rather than an expectation, because the loop indexes want by the positions of
  // all.
  ASSERT_EQ(all->size(), want.size());
  for (size_t i = 0; i < all->size(); ++i) {
    const auto& e = (*all)[i];
    EXPECT_EQ(e.name, want[i].name);
    EXPECT_EQ(e.type, want[i].type) << e.name;
    if (want[i].size >= 0) {
      EXPECT_EQ(e.size, want[i].size) << e.name;
    }
  }
  // The file clock may count from another epoch, so the time is converted to the system clock
  // before it is compared. Index 2 is "c.txt" with or without the additional entries.
  auto mtime =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::file_clock::to_sys(fs::last_write_time(dir_ + "/c.txt")).time_since_epoch())
          .count();
#ifdef _WIN32
  // The C++ library of MinGW reads modification times in whole seconds.
  EXPECT_EQ((*all)[2].mtimeNs / 1000000000, mtime / 1000000000);
#else
  EXPECT_EQ((*all)[2].mtimeNs, mtime);
#endif

  // The filter sees names only: "b.d" and the pipe drop out, while the dangling link stays
  // although its status cannot be read.
  auto txt = core::listDir(dir_, [](std::string_view n) { return n.ends_with(".txt"); });
  ASSERT_TRUE(txt);
  std::vector<std::string> names;
  for (const auto& e : *txt) names.push_back(e.name);
  EXPECT_EQ(names, wantTxt);

  auto missing = core::listDir(dir_ + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + dir_ + "/nope: no such file or directory");
  EXPECT_EQ(core::errnoOf(missing.error()), ENOENT);
}

// A whole-file read holds the file once: finding the end must not grow the buffer to twice the
// file (a large replay in the demos folder would cost double its size).
// Paths the program builds use the system's separator, once, so that they read as typed.
TEST(JoinPath, UsesTheSystemSeparator) {
  // A backslash is a separator only on Windows, so "C:\" gains a "/" elsewhere; a trailing "/"
  // counts on both, and "/home/me/" gets no second one.
  struct Case {
    std::string dir, name, windowsWant, otherWant;
  } cases[] = {
      {"C:\\Users\\me\\Demos", "a.replay", "C:\\Users\\me\\Demos\\a.replay",
       "C:\\Users\\me\\Demos/a.replay"},
      {"C:\\", "a.replay", "C:\\a.replay", "C:\\/a.replay"},
      {"/home/me/demos", "a.replay", "/home/me/demos\\a.replay", "/home/me/demos/a.replay"},
      {"/home/me/", "x", "/home/me/x", "/home/me/x"},
      {"/", "x", "/x", "/x"},
      {"", "x", "x", "x"},
  };
#ifdef _WIN32
  for (const auto& c : cases) EXPECT_EQ(core::joinPath(c.dir, c.name), c.windowsWant) << c.dir;
#else
  for (const auto& c : cases) EXPECT_EQ(core::joinPath(c.dir, c.name), c.otherWant) << c.dir;
#endif
}

TEST_F(Files, AWholeReadHoldsTheFileOnce) {
  std::string p = dir_ + "/big";
  std::string content(3 << 20, 'x');
  ASSERT_TRUE(core::writeFileAtomic(p, content, 0644));
  auto r = core::readFile(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, content);
  // The content is 3 MiB (3145728 bytes). Doubling the buffer to look for the end would take about
  // 6 MiB, far over the 64 KiB allowed here.
  EXPECT_LT(r->capacity(), content.size() + 65536);
}

}  // namespace
