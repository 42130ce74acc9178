/*
 * Tests extract, which unpacks a ZIP held in memory into a folder, and cleanEntryName, which
 * resolves entry names lexically. The fixture tests build an archive with buildZip, unpack it to
 * dest_ and in most cases compare what tree() reads back with a map from relative path to content.
 * Refused archives are checked by their error text and by a marker file that must survive alone in
 * the destination. The cases of one table share dest_, so each relies on the folder being made
 * afresh.
 */
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "core/files.h"
#include "extsync/extsync.h"
#include "support/extsync/testzip.h"
#include "support/tempdir.h"

namespace extsync {
namespace {

namespace fs = std::filesystem;
using testing::buildZip;
using testing::ZipEntry;

class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override { dest_ = root_ + "/extension.tmp"; }

  // Every regular file below dest_ with its content; links and other kinds show as "<other>".
  std::map<std::string, std::string> tree() const {
    // A missing dest_ and one that holds nothing but folders both give an empty map, so tests that
    // care about folders check them separately.
    std::map<std::string, std::string> out;
    if (!fs::exists(dest_)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dest_)) {
      // is_directory() and is_regular_file() follow links, hence the extra is_symlink() tests:
      // without them a link to a folder would vanish from the map and a link to a file would show
      // its target's content.
      if (e.is_directory() && !e.is_symlink()) continue;
      std::string rel = fs::relative(e.path(), dest_).generic_string();
      out[rel] = e.is_regular_file() && !e.is_symlink()
                     ? core::readFile(e.path().string()).value_or("<unreadable>")
                     : "<other>";
    }
    return out;
  }

  testsupport::TempDir tmp_{"qorv-extract"};
  // Members are initialised in the order they are declared, so tmp_ has to stand before root_,
  // which takes its path.
  std::string root_ = tmp_.path(), dest_;
};

TEST_F(ExtractTest, WritesFilesUnderCleanedNamesAndSkipsWhatIsNoFile) {
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"files in folders, directory entries skipped",
       {{"manifest.json", "{}"}, {"icons/", "", ZipEntry::Dir}, {"icons/a/16.png", "png"}},
       {{"manifest.json", "{}"}, {"icons/a/16.png", "png"}}},
      {"a directory entry alone makes no folder", {{"empty/", "", ZipEntry::Dir}}, {}},
      {"down and back up again",
       {{"a/../b", "B"}, {"./c", "C"}, {"d//e", "E"}},
       {{"b", "B"}, {"c", "C"}, {"d/e", "E"}}},
      {"a later entry of the same name replaces the earlier",
       {{"x", "1"}, {"y/../x", "2"}},
       {{"x", "2"}}},
      {"symbolic links are not written",
       {{"manifest.json", "{}"}, {"passwd", "/etc/passwd", ZipEntry::Link}},
       {{"manifest.json", "{}"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Nothing is removed between cases: files of the previous case would turn up in tree() if
    // extract did not delete the destination first.
    auto s = extract(buildZip(c.entries), dest_);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(tree(), c.want);
    EXPECT_FALSE(fs::exists(dest_ + "/empty"));
  }
}

TEST_F(ExtractTest, ModesAndAFreshDestination) {
#ifndef _WIN32
  ::mode_t old = ::umask(022);
#endif
  // The old modes differ from the expected 0755 and 0644, so modes carried over from the old
  // folder or the old keep.js would fail below. The umask of 022 takes no bit away from either
  // expected mode.
  ASSERT_TRUE(core::makeDirs(dest_ + "/stale", 0700));
  ASSERT_TRUE(core::writeFileAtomic(dest_ + "/stale/old.js", "old", 0600));
  ASSERT_TRUE(core::writeFileAtomic(dest_ + "/keep.js", "old", 0600));
  auto s = extract(buildZip({{"keep.js", "new"}, {"lib/x.js", "x"}}), dest_);
#ifndef _WIN32
  ::umask(old);
#endif
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(tree(), (std::map<std::string, std::string>{{"keep.js", "new"}, {"lib/x.js", "x"}}));
#ifndef _WIN32  // Unix file modes
  auto mode = [](const std::string& p) {
    // Zeroed, so a path that stat cannot read gives mode 0 and fails the comparison.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(dest_), 0755u);
  EXPECT_EQ(mode(dest_ + "/lib"), 0755u);
  EXPECT_EQ(mode(dest_ + "/keep.js"), 0644u);
  EXPECT_EQ(mode(dest_ + "/lib/x.js"), 0644u);
#endif
}

TEST_F(ExtractTest, RefusedArchivesLeaveTheDestinationAsItWas) {
  const std::string big(kMaxZipBytes + 1, 'a');
  // One byte under the per-file limit, so the parts of `heavy` pass that check and only their sum
  // can be refused.
  const std::string nearlyBig(kMaxZipBytes - 1, 'z');
  std::vector<ZipEntry> many;
  // The <= makes kMaxEntries + 1 entries, 10001, the smallest number that is refused.
  for (size_t i = 0; i <= kMaxEntries; ++i) many.push_back({"f" + std::to_string(i), ""});
  std::vector<ZipEntry> heavy;
  // 209715200 / 20971519 is 10, and ten parts come to 209715190 bytes, still ten under the limit;
  // the <= adds the eleventh part that goes over it.
  for (size_t i = 0; i <= kMaxUnpackedBytes / nearlyBig.size(); ++i)
    heavy.push_back({"part" + std::to_string(i), nearlyBig});
  // A ZIP ends with the record that locates its central directory, so the first half of this
  // archive lacks it.
  std::string whole = buildZip(testing::extensionEntries("1.0.0"));

  struct Case {
    const char* what;
    std::string archive;
    std::string err;  // the error text, or its start when it ends in '*'
  };
  // The messages quote the name as the archive has it, not its cleaned form: "a/../../evil.js"
  // cleans to "../evil.js". In the first case a good entry comes before the bad one, so writing
  // ok.js before the refusal would show in tree().
  const Case cases[] = {
      {"a leading parent step", buildZip({{"ok.js", "1"}, {"../evil.js", "x"}}),
       "archive entry escapes: \"../evil.js\""},
      {"climbing out after going down", buildZip({{"a/../../evil.js", "x"}}),
       "archive entry escapes: \"a/../../evil.js\""},
      {"an absolute name", buildZip({{"/tmp/evil.js", "x"}}),
       "archive entry escapes: \"/tmp/evil.js\""},
      {"a name that merely starts with two dots", buildZip({{"..a", "x"}}),
       "archive entry escapes: \"..a\""},
      {"an entry over the per-file limit", buildZip({{"big.bin", big}}),
       "archive entry \"big.bin\" is larger than 20971520 bytes"},
      {"too many entries", buildZip(many), "archive has 10001 entries, more than 10000"},
      {"too much in all", buildZip(heavy), "archive unpacks to more than 209715200 bytes"},
      {"a truncated archive", whole.substr(0, whole.size() / 2), "zip: *"},
      {"no archive at all", "not a zip file", "zip: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts with the marker alone, so the tree() check below catches both an emptied
    // destination and a partly written one.
    fs::remove_all(dest_);
    ASSERT_TRUE(core::makeDirs(dest_, 0755));
    ASSERT_TRUE(core::writeFileAtomic(dest_ + "/marker", "m", 0644));
    auto s = extract(c.archive, dest_);
    ASSERT_FALSE(s);
    std::string want = c.err;
    if (want.ends_with('*'))
      EXPECT_TRUE(s.error().text().starts_with(want.substr(0, want.size() - 1)))
          << s.error().text();
    else
      EXPECT_EQ(s.error().text(), want);
    EXPECT_EQ(tree(), (std::map<std::string, std::string>{{"marker", "m"}}));
    EXPECT_FALSE(fs::exists(root_ + "/evil.js"));
    EXPECT_FALSE(fs::exists("/tmp/evil.js"));
  }
}

TEST_F(ExtractTest, AnEntryWhoseContentIsDamagedFails) {
  // The central directory survives, the compressed data of the one entry does not.
  std::string zip = buildZip({{"a.js", std::string(4096, 'q')}});
  auto at = zip.find("a.js");
  ASSERT_NE(at, std::string::npos);
  // The name ends at at + 4; the loop changes the bytes from 4 to 23 past that point, and XOR with
  // a non-zero value alters each of them.
  for (size_t i = at + 4 + 4; i < at + 4 + 24 && i < zip.size(); ++i) zip[i] ^= 0x5a;
  auto s = extract(zip, dest_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("zip: ")) << s.error().text();
}

TEST(CleanEntryName, ResolvesLikeAPath) {
  // A ".." with nothing left to cancel is kept, which is how a name that leaves the folder stays
  // recognisable: in "a/../../b" the first ".." cancels "a" and the second remains, giving "../b".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},        {"./", "."},           {"a//b/", "a/b"},  {"a/./b", "a/b"}, {"a/../b", "b"},
      {"../a", "../a"}, {"a/../../b", "../b"}, {"/a/../b", "/b"}, {"..a", "..a"},   {"a/..", "."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(cleanEntryName(in), want) << in;
}

}  // namespace
}  // namespace extsync
