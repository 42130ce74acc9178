#include "core/files.h"

#include <sys/stat.h>
#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qorv-files-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(Files, AtomicWriteReplacesWithModeAndLeavesNoTemporary) {
  std::string p = dir_ + "/f.json";
  ASSERT_TRUE(core::writeFileAtomic(p, "one", 0600));
  ASSERT_TRUE(core::writeFileAtomic(p, "two", 0644, dir_ + "/custom.tmp"));
  EXPECT_EQ(*core::readFile(p), "two");
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(fs::exists(p + ".tmp"));
  EXPECT_FALSE(fs::exists(dir_ + "/custom.tmp"));
}

TEST_F(Files, FailuresCarryPathAndErrno) {
  auto missing = core::readFile(dir_ + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(core::errnoOf(missing.error()), ENOENT);
  EXPECT_EQ(missing.error().text(), "open " + dir_ + "/nope: no such file or directory");

  auto bad = core::writeFileAtomic(dir_ + "/no/such/dir/f", "x", 0600);
  ASSERT_FALSE(bad);
  EXPECT_EQ(core::errnoOf(bad.error()), ENOENT);

  std::string big(100, 'x');
  ASSERT_TRUE(core::writeFileAtomic(dir_ + "/big", big, 0600));
  EXPECT_FALSE(core::readFile(dir_ + "/big", 10));
  EXPECT_TRUE(core::readFile(dir_ + "/big", 100));
}

TEST_F(Files, MakeDirsCreatesParentsAndRefusesFiles) {
  ASSERT_TRUE(core::makeDirs(dir_ + "/a/b/c", 0700));
  EXPECT_TRUE(fs::is_directory(dir_ + "/a/b/c"));
  ASSERT_TRUE(core::makeDirs(dir_ + "/a/b/c", 0700));  // existing is fine
  ASSERT_TRUE(core::writeFileAtomic(dir_ + "/file", "x", 0600));
  auto r = core::makeDirs(dir_ + "/file/sub", 0700);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("not a directory"), std::string::npos);
}

}  // namespace
