/*
 * Exercises the sealing and text conversions through their public functions. One test seals and
 * reopens values, then alters each input of Open in turn and expects the same authentication
 * message; the other compares Base64 and hexadecimal forms with fixed pairs and feeds in malformed
 * text.
 */
#include "svc_back/internal/securitystore/crypto.h"

#include <gtest/gtest.h>

namespace acs::securitystore {
namespace {

TEST(CryptoTest, SealOpensOnlyWithTheSameKeyNonceDataAndAad) {
  const std::string key(32, 'k');
  const std::string nonce(12, 'n');
  // Three plaintext lengths with and without additional data make six rounds, which cover the
  // branches that skip an empty plaintext or empty aad.
  for (const std::string& plain : {std::string(), std::string("x"), std::string(1000, 'p')}) {
    for (const std::string& aad : {std::string(), std::string("manifest")}) {
      SCOPED_TRACE(plain.size());
      auto sealed = Seal(key, nonce, plain, aad);
      ASSERT_TRUE(sealed.ok()) << sealed.status().message();
      EXPECT_EQ(sealed->size(), plain.size() + kTagLen);
      auto back = Open(key, nonce, *sealed, aad);
      ASSERT_TRUE(back.ok()) << back.status().message();
      EXPECT_EQ(*back, plain);

      struct Case {
        const char* name;
        std::string key, nonce, sealed, aad;
      };
      std::string flipped = *sealed;
      // Index 0 exists even for an empty plaintext, because the 16-byte tag is there; in that
      // round the flip damages the tag instead of the ciphertext.
      flipped[0] ^= 1;
      // Five bytes are fewer than the tag, so Open refuses them before it sets up a cipher.
      std::string short_sealed = sealed->substr(0, 5);
      const Case bad[] = {
          {"other key", std::string(32, 'K'), nonce, *sealed, aad},
          {"other nonce", key, std::string(12, 'N'), *sealed, aad},
          {"changed byte", key, nonce, flipped, aad},
          {"other aad", key, nonce, *sealed, aad + "x"},
          {"truncated", key, nonce, short_sealed, aad},
      };
      for (const Case& c : bad) {
        auto r = Open(c.key, c.nonce, c.sealed, c.aad);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.status().message(), "cipher: message authentication failed") << c.name;
      }
    }
  }
  // Sizes one byte short are refused by the length checks.
  EXPECT_FALSE(Seal(std::string(31, 'k'), nonce, "x").ok());
  EXPECT_FALSE(Seal(key, std::string(11, 'n'), "x").ok());
}

TEST(CryptoTest, Base64AndHexForms) {
  // The lengths cover both amounts of padding and none, and the last pair covers bytes above 0x7F.
  const std::pair<std::string, std::string> b64[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& [plain, text] : b64) {
    EXPECT_EQ(Base64Encode(plain), text);
    auto d = Base64Decode(text);
    ASSERT_TRUE(d.ok()) << text;
    EXPECT_EQ(*d, plain);
  }
  for (const char* bad : {"Zg=", "Z===", "Zm9v!", "Zg==Zg==", "=Zg="})
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  EXPECT_EQ(HexLower("\x01\xab"), "01ab");
  EXPECT_EQ(HexUpper("\x01\xab"), "01AB");
  EXPECT_EQ(*HexDecode("01aB"), "\x01\xab");
  EXPECT_FALSE(HexDecode("abc").ok());
  EXPECT_FALSE(HexDecode("zz").ok());
}

}  // namespace
}  // namespace acs::securitystore
