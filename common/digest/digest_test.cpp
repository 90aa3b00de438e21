#include "common/digest/digest.h"

#include <openssl/evp.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace acs::digest {
namespace {

// Known answers from the published SHA-256 examples (FIPS 180-2 appendix B).
TEST(DigestTest, Sha256HexKnownAnswers) {
  struct Case {
    std::string input, hex;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sha256Hex(c.input), c.hex) << c.input.substr(0, 20);
}

// The shared algorithm feeds a context piece by piece to the same answer as one call.
TEST(DigestTest, FetchedAlgorithmDigestsInPieces) {
  ASSERT_NE(Sha256(), nullptr);
  EXPECT_EQ(Sha256(), Sha256());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(EVP_DigestInit_ex(ctx, Sha256(), nullptr), 1);
  EVP_DigestUpdate(ctx, "a", 1);
  EVP_DigestUpdate(ctx, "bc", 2);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  ASSERT_EQ(len, 32u);
  EXPECT_EQ(md[0], 0xba);
  EXPECT_EQ(md[31], 0xad);
}

}  // namespace
}  // namespace acs::digest
