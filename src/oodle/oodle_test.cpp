#include "oodle/oodle.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/files.h"
#include "fakecodec.h"

namespace oodle {
namespace {

namespace fs = std::filesystem;

std::span<const uint8_t> view(const std::vector<uint8_t>& v) {
  return {v.data(), v.size()};
}

class OodleLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("oodle_test_{}_{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, std::string_view content) {
    std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path dir_;
};

TEST_F(OodleLoad, DecompressesThroughTheRealLibrary) {
  auto d = load(QORV_FAKEOODLE_LIB);
  ASSERT_TRUE(d) << d.error().text();
  std::string raw = "demo frames \x00\x01\x02 and more";
  auto out = d->decompress(view(fakeoodle::compress(raw)), int64_t(raw.size()));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(std::string(out->begin(), out->end()), raw);

  // Copies share the library; it stays loaded while one of them lives.
  Decompressor copy = *d;
  d = load(QORV_FAKEOODLE_LIB);
  EXPECT_TRUE(copy.decompress(view(fakeoodle::compress(raw)), int64_t(raw.size())));
}

TEST_F(OodleLoad, AcceptsOnlyExactlyTheExpectedSize) {
  auto d = load(QORV_FAKEOODLE_LIB);
  ASSERT_TRUE(d) << d.error().text();
  std::string raw(100, 'x');
  struct Case {
    std::vector<uint8_t> comp;
    int64_t size;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {fakeoodle::compress(raw), 101,
            "oodle: decompressing 104 bytes gave 100 bytes, want 101"},
           {fakeoodle::compress(raw), 99, "oodle: decompressing 104 bytes gave 0 bytes, want 99"},
           {fakeoodle::compress(raw, true), 100,
            "oodle: decompressing 104 bytes gave 101 bytes, want 100"},
           {{1, 2, 3, 4, 5}, 10, "oodle: decompressing 5 bytes gave 0 bytes, want 10"},
           {fakeoodle::compress(raw), 0, "oodle: decompressed size 0 out of range"},
           {fakeoodle::compress(raw), int64_t(1) << 31,
            "oodle: decompressed size 2147483648 out of range"},
       }) {
    auto out = d->decompress(view(c.comp), c.size);
    ASSERT_FALSE(out) << c.want;
    EXPECT_EQ(out.error().text(), c.want);
  }
}

TEST_F(OodleLoad, EveryLoadFailureWrapsErrNoOodle) {
  std::string missing = (dir_ / "liboo2corelinux64.so.9").string();
  std::string dll =
      write("oo2core_9_win64.dll", std::string("MZ\x90\x00", 4) + std::string(60, '\0'));
  std::string text = write("notes.txt", "hello");
  std::string badElf = write("broken.so", std::string("\x7f"
                                                      "ELF",
                                                      4) +
                                              std::string(12, '\0'));
  struct Case {
    std::string path, want;
  };
  for (const Case& c : std::vector<Case>{
           {"", "oodle decompressor unavailable: no library path given"},
           {missing,
            "oodle decompressor unavailable: open " + missing + ": no such file or directory"},
           {dll, "oodle decompressor unavailable: " + core::quote(dll) +
                     " is a Windows DLL, not a Linux shared library"},
           {text,
            "oodle decompressor unavailable: " + core::quote(text) + " is not a shared library"},
           {QORV_NOSYMOODLE_LIB,
            "oodle decompressor unavailable: " + core::quote(QORV_NOSYMOODLE_LIB) +
                " does not export OodleLZ_Decompress"},
       }) {
    auto d = load(c.path);
    ASSERT_FALSE(d) << c.path;
    EXPECT_EQ(d.error().text(), c.want);
    EXPECT_TRUE(d.error().is(ErrNoOodle()));
  }
  // A file that looks like a shared library but is not one: dlopen's own reason is kept.
  auto broken = load(badElf);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is(ErrNoOodle()));
  EXPECT_TRUE(broken.error().text().starts_with("oodle decompressor unavailable: load " +
                                                core::quote(badElf) + ": "))
      << broken.error().text();
}

// The lookup library answers real chunks by the digest of their compressed bytes; anything else
// fails.
TEST_F(OodleLoad, LookupLibraryLoadsAndRefusesUnknownInput) {
  const std::string dir = std::string(QORV_TESTDATA_DIR) + "/decompressed/Chapter4_Season5";
  auto raw =
      core::readFile(dir + "/80de510141d360d0bbc3ceafa8ab4d208fbbc5c8fb09c850a3c481644c99fab2.bin");
  ASSERT_TRUE(raw) << raw.error().text();
  ::setenv("LOOKUP_OODLE_DIR", dir.c_str(), 1);
  auto d = load(QORV_LOOKUPOODLE_LIB);
  ASSERT_TRUE(d) << d.error().text();
  // Unknown compressed bytes are refused, whatever size is asked for.
  std::vector<uint8_t> unknown(64, 7);
  EXPECT_FALSE(d->decompress(view(unknown), int64_t(raw->size())));
}

}  // namespace
}  // namespace oodle
