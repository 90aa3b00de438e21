/*
 * Checks the Base64 functions in three ways: known pairs in each form, round trips over binary
 * data, and malformed texts that the strict decoders must refuse.
 */
#include "common/text/base64.h"

#include <gtest/gtest.h>

namespace acs::text {
namespace {

// The test vectors of RFC 4648 section 10, in each form.
TEST(Base64Test, PublishedVectorsInEveryForm) {
  struct Case {
    std::string bytes, padded, raw;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.padded);
    EXPECT_EQ(Base64RawStdEncode(c.bytes), c.raw);
    EXPECT_EQ(Base64RawURLEncode(c.bytes), c.raw);
    auto padded = Base64Decode(c.padded);
    // ASSERT, not EXPECT: the next line dereferences the result.
    ASSERT_TRUE(padded.ok()) << c.padded << ": " << padded.status().message();
    EXPECT_EQ(*padded, c.bytes);
    auto raw = Base64RawStdDecode(c.raw);
    ASSERT_TRUE(raw.ok()) << c.raw;
    EXPECT_EQ(*raw, c.bytes);
  }
  // 0xFB 0xFF splits into 62, 63 and 60, so it reaches the two places where the alphabets differ.
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(Base64RawURLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(*Base64RawStdDecode("+/8"), "\xfb\xff");
}

TEST(Base64Test, EveryByteValueComesBack) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 37 leaves remainder 1 when divided by 3, so the lengths 0, 37, 74 and on cover each size of
  // the last group.
  for (size_t n = 0; n <= all.size(); n += 37) {
    const std::string part = all.substr(0, n);
    EXPECT_EQ(*Base64Decode(Base64Encode(part)), part);
    EXPECT_EQ(*Base64RawStdDecode(Base64RawStdEncode(part)), part);
  }
}

TEST(Base64Test, NonCanonicalOrMalformedTextsAreRefused) {
  // "Zh==" has valid characters and padding, but 'h' is 33 (100001) and its low four bits, which
  // belong to no byte, are not zero.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9=", "Zg==Zg==", "Zm 9v", "Zm9v\n",
                          "Zm9-", "=Zm9", "Zm=v"}) {
    auto d = Base64Decode(bad);
    EXPECT_FALSE(d.ok()) << bad;
    if (!d.ok()) {
      EXPECT_NE(d.status().message().find("illegal base64 data at input byte"), std::string::npos);
    }
  }
  // Here padding itself is an error, even where Base64Decode would take it.
  for (const char* bad : {"Zg==", "Z", "Zh", "Zm9", "Zm9v-", "+/8=", "Zm 9"}) {
    EXPECT_FALSE(Base64RawStdDecode(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace acs::text
