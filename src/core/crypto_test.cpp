/*
 * Pins the digest, Base64 and random helpers to known vectors, exact error texts and a long round
 * trip. The tests share no state.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>

namespace {

TEST(Crypto, DigestsOfKnownInputs) {
  EXPECT_EQ(core::sha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(core::hexEncode(core::sha512("")).substr(0, 16), "cf83e1357eefb8bd");
}

TEST(Crypto, Base64WithAndWithoutPadding) {
  struct Case {
    std::string raw, enc;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    EXPECT_EQ(core::base64Encode(c.raw), c.enc);
    EXPECT_EQ(*core::base64Decode(c.enc), c.raw);
    // Without '=' find gives npos, and substr then keeps the whole text.
    std::string bare = c.enc.substr(0, c.enc.find('='));
    EXPECT_EQ(*core::base64Decode(bare), c.raw) << bare;
  }
  // A lone character, padding of the wrong length, a foreign character, and padding after a
  // complete group.
  for (const char* bad : {"Z", "Zg=", "Z*==", "Zm9v="})
    EXPECT_FALSE(core::base64Decode(bad)) << bad;
  // The first bad character is named wherever it sits.
  EXPECT_EQ(core::base64Decode("Zm9vZm9v*m9v").error().text(),
            "illegal base64 data at input byte 8");
  EXPECT_EQ(core::base64Decode("Zm9vZm*").error().text(), "illegal base64 data at input byte 6");
  EXPECT_EQ(core::base64Decode("Zm9vZ").error().text(), "illegal base64 data: bad length");
  // Every byte value survives a round trip of a long text.
  std::string all;
  // 37 is odd, so n * 37 runs through all 256 byte values, and 3001 = 3 * 1000 + 1 leaves a last
  // group that needs padding.
  for (int n = 0; n < 3001; ++n) all.push_back(static_cast<char>((n * 37) & 0xFF));
  EXPECT_EQ(*core::base64Decode(core::base64Encode(all)), all);
}

TEST(Crypto, RandomHex) {
  auto a = core::randomHex(32), b = core::randomHex(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
