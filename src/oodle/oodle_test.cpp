/*
 * Exercises load() and Decompressor with shared libraries whose paths come in as macros: a fake
 * codec, one that lacks the expected function and one that answers from stored results. The tests
 * cover a round trip, the exact size check, the text and identity of load failures, and chunks of
 * real replays. The fixture gives each test a folder of its own for made-up library files.
 */
#include "oodle/oodle.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/environment.h"
#include "core/files.h"
#include "fakecodec.h"
#include "replay/decrypt.h"
#include "replay/walk.h"

namespace oodle {
namespace {

namespace fs = std::filesystem;

// The span only borrows the bytes. A temporary vector passed in is fine within one full
// expression, but the span must not be kept beyond it.
std::span<const uint8_t> view(const std::vector<uint8_t>& v) {
  return {v.data(), v.size()};
}

class OodleLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep parallel runs apart; otherwise one test's
    // TearDown could delete another's files.
    dir_ = fs::temp_directory_path() /
           fmt::format("oodle_test_{}_{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, std::string_view content) {
    std::string p = (dir_ / name).string();
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before load() opens it.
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
  // Here d gives up its share of the first handle, and the function pointer in copy has to stay
  // valid through the copy's own share.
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
  // The fake codec turns 100 bytes into 104. Asked for 101 it gives 100, and asked for 99 it gives
  // 0; both differ from the buffer size and are refused. Data made with the true flag reports 101
  // for a buffer of 100, so too long an answer fails as well. The last two cases stop at the range
  // check before the library is called: 0 is not positive, and 2147483648 is above kMaxRawSize,
  // which is 268435456.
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
  // The length 4 keeps the NUL byte, where a plain C string would end. The letters MZ alone make
  // sniff() see a DLL; the rest is filler.
  std::string dll =
      write("oo2core_9_win64.dll", std::string("MZ\x90\x00", 4) + std::string(60, '\0'));
  std::string text = write("notes.txt", "hello");
  // The magic bytes get past sniff() on Linux, but 16 bytes are too few for an ELF header, so the
  // system's loader refuses the file. The literal is split because the E would otherwise be read
  // as part of the hex escape.
  std::string badElf = write("broken.so", std::string("\x7f"
                                                      "ELF",
                                                      4) +
                                              std::string(12, '\0'));
  // A library of the other system is named for what it is; one of this system's own kind that
  // does not load keeps the loader's reason.
#ifdef _WIN32
  const std::string foreign = badElf, foreignKind = " is a Linux shared library, not a Windows DLL";
  const std::string brokenNative = dll;
#else
  // The DLL is stopped by sniff(), while the broken ELF file passes it and fails in the loader, so
  // the two take different error paths.
  const std::string foreign = dll, foreignKind = " is a Windows DLL, not a Linux shared library";
  const std::string brokenNative = badElf;
#endif
  struct Case {
    std::string path, want;
  };
  // The cases follow the checks in load() in order: empty path, file that cannot be opened, wrong
  // kind of file, missing function.
  for (const Case& c : std::vector<Case>{
           {"", "oodle decompressor unavailable: no library path given"},
           {missing,
            "oodle decompressor unavailable: open " + missing + ": no such file or directory"},
           {foreign, "oodle decompressor unavailable: " + core::quotePath(foreign) + foreignKind},
           {text, "oodle decompressor unavailable: " + core::quotePath(text) +
                      " is not a shared library"},
           {QORV_NOSYMOODLE_LIB,
            "oodle decompressor unavailable: " + core::quotePath(QORV_NOSYMOODLE_LIB) +
                " does not export OodleLZ_Decompress"},
       }) {
    auto d = load(c.path);
    ASSERT_FALSE(d) << c.path;
    EXPECT_EQ(d.error().text(), c.want);
    // Whatever the text says, callers can recognise the failure by its sentinel.
    EXPECT_TRUE(d.error().is(ErrNoOodle()));
  }
  // A bare file name is the file in the working folder, not a search of the library paths.
  auto bare = load("libqorv_no_such_decompressor.so");
  ASSERT_FALSE(bare);
  // The text says "open" and not "load": sniff() fails on the missing file before the system's
  // loader could search its own folders for the name.
  EXPECT_EQ(bare.error().text(),
            "oodle decompressor unavailable: open libqorv_no_such_decompressor.so: no such file or "
            "directory");
  // The working folder belongs to the whole process, so it is put back before the result is
  // checked.
  auto cwd = fs::current_path();
  fs::current_path(fs::path(QORV_FAKEOODLE_LIB).parent_path());
  auto here = load(fs::path(QORV_FAKEOODLE_LIB).filename().string());
  fs::current_path(cwd);
  EXPECT_TRUE(here) << here.error().text();

  // A file that looks like a shared library but is not one: the loader's own reason is kept.
  auto broken = load(brokenNative);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is(ErrNoOodle()));
  // Only the start is compared, because the rest is the system loader's own wording.
  EXPECT_TRUE(broken.error().text().starts_with("oodle decompressor unavailable: load " +
                                                core::quotePath(brokenNative) + ": "))
      << broken.error().text();
}

// The real replays' replay-data chunks, decrypted and handed to the lookup library through the
// loader, come out as the decompressed chunks stored beside them; unknown input is refused.
TEST_F(OodleLoad, RealChunksThroughTheLookupLibrary) {
  for (const std::string name : {"Chapter4_Season5", "fv6-v22.00-client"}) {
    const std::string dir = std::string(QORV_TESTDATA_DIR) + "/decompressed/" + name;
    // Set before load(), so the folder is in place however early the library reads the variable.
    core::setEnv("LOOKUP_OODLE_DIR", dir);
    auto d = load(QORV_LOOKUPOODLE_LIB);
    ASSERT_TRUE(d) << d.error().text();
    auto file = core::readFile(std::string(QORV_TESTDATA_DIR) + "/replays/" + name + ".replay");
    ASSERT_TRUE(file) << file.error().text();
    auto w = replay::Walk(*file, false);
    ASSERT_TRUE(w) << w.error().text();
    std::span<const uint8_t> buf(reinterpret_cast<const uint8_t*>(file->data()), file->size());
    int decoded = 0;
    for (const auto& c : w->Chunks) {
      if (c.Type != replay::ChunkReplayData) continue;
      // The first 16 bytes of the chunk are not part of the encrypted data, so the start moves up
      // and the length shrinks by 16: a Size of 1040 leaves 1024 bytes to decrypt.
      auto plain = replay::DecryptECB(buf.subspan(size_t(c.DataStart) + 16, size_t(c.Size) - 16),
                                      w->Header.EncryptionKey);
      ASSERT_TRUE(plain) << plain.error().text();
      // The plaintext starts with two 32-bit sizes, raw then compressed, and the payload follows
      // at offset 8. The payload's length comes from compSize and not from the plaintext's length,
      // since decryption yields whole blocks that can end in padding.
      int32_t rawSize, compSize;
      std::memcpy(&rawSize, plain->data(), 4);
      std::memcpy(&compSize, plain->data() + 4, 4);
      std::span<const uint8_t> comp(plain->data() + 8, size_t(compSize));
      auto raw = d->decompress(comp, rawSize);
      ASSERT_TRUE(raw) << raw.error().text();
      // Stored results are named by the SHA-256 of the compressed bytes, so a chunk finds its
      // expected output without regard to its position.
      std::string digest = core::sha256Hex(
          std::string_view(reinterpret_cast<const char*>(comp.data()), comp.size()));
      auto want = core::readFile(dir + "/" + digest + ".bin");
      ASSERT_TRUE(want) << want.error().text();
      EXPECT_EQ(std::string(raw->begin(), raw->end()), *want) << name << " chunk " << c.Index;
      // One byte more or less than the stored size is refused.
      EXPECT_FALSE(d->decompress(comp, rawSize + 1)) << name;
      ++decoded;
    }
    // Without the exact count, a walk that gave no replay-data chunks would pass without comparing
    // anything.
    EXPECT_EQ(decoded, name == "Chapter4_Season5" ? 8 : 9);
    std::vector<uint8_t> unknown(64, 7);
    EXPECT_FALSE(d->decompress(view(unknown), 100));
  }
}

}  // namespace
}  // namespace oodle
