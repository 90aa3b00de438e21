#include "svc_back/internal/operatorapi/password.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace acs::operatorapi {
namespace {

TEST(Password, HashTwiceGivesDifferentTextsThatBothVerify) {
  auto a = HashPassword("s3cret-pass");
  auto b = HashPassword("s3cret-pass");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->hash, b->hash);
  EXPECT_EQ(a->hash.size(), 64u);
  EXPECT_EQ(a->kdf, "argon2id$v=1$m=65536,t=3,p=2");
  EXPECT_TRUE(VerifyPassword("s3cret-pass", a->hash, a->kdf));
  EXPECT_TRUE(VerifyPassword("s3cret-pass", b->hash, b->kdf));
  EXPECT_FALSE(VerifyPassword("s3cret-pass ", a->hash, a->kdf));
  EXPECT_FALSE(VerifyPassword("", a->hash, a->kdf));

  // Stored forms that never verify, whatever the password.
  auto raw = Base64RawStdDecode(a->hash);
  ASSERT_TRUE(raw.ok());
  const std::string bad_hashes[] = {
      Base64RawStdEncode(raw->substr(0, 47)),
      Base64RawStdEncode(*raw + "x"),
      a->hash + "==",
      a->hash.substr(0, 63) + "!",
  };
  for (const auto& h : bad_hashes) EXPECT_FALSE(VerifyPassword("s3cret-pass", h, a->kdf)) << h;
  EXPECT_FALSE(VerifyPassword("s3cret-pass", a->hash, "bcrypt$2a"));
  EXPECT_FALSE(VerifyPassword("s3cret-pass", a->hash, ""));
  // Only the scheme prefix of the descriptor is read.
  EXPECT_TRUE(VerifyPassword("s3cret-pass", a->hash, "argon2id$v=1$m=1,t=1,p=1"));
}

TEST(Password, BurstOfDerivationsWaitsForSlots) {
  std::vector<std::thread> threads;
  std::vector<int> ok(kMaxConcurrentDerivations + 2, 0);
  for (size_t i = 0; i < ok.size(); ++i) {
    threads.emplace_back([&ok, i] { ok[i] = HashPassword("burst").ok() ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  for (int v : ok) EXPECT_EQ(v, 1);
  EXPECT_LE(PeakConcurrentDerivationsForTest(), kMaxConcurrentDerivations);
  EXPECT_GE(PeakConcurrentDerivationsForTest(), 1);
}

TEST(PasswordPolicy, Table) {
  struct Case {
    std::string password, policy;
    bool allow_empty;
    std::string want;  // "" = accepted
  } cases[] = {
      {"", "none", false, "password must not be empty"},
      {"", "none", true, ""},
      {"", "strict", true, ""},
      {"x", "none", false, ""},
      {"abcde", "standard", false, "password must be at least 6 characters"},
      {"abcdef", "standard", false, ""},
      {"пароль", "standard", false, ""},
      {"abcdefghij", "strict", false,
       "password must contain both letters and digits (strict policy)"},
      {"abc123", "strict", false, "password must be at least 10 characters (strict policy)"},
      {"пароль1234", "strict", false, ""},
      {"1234567890", "strict", false,
       "password must contain both letters and digits (strict policy)"},
      {"abcdefghi\xd9\xa3", "strict", false, ""},  // Arabic-Indic digit three
  };
  for (const auto& c : cases) {
    Status st = ValidatePasswordPolicy(c.password, c.policy, c.allow_empty);
    EXPECT_EQ(st.message(), c.want) << c.password << " / " << c.policy;
  }
}

TEST(Crypto, Helpers) {
  EXPECT_TRUE(ConstantTimeEqual("token-1", "token-1"));
  EXPECT_FALSE(ConstantTimeEqual("token-1", "token-2"));
  EXPECT_FALSE(ConstantTimeEqual("token-1", "token-12"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  auto t = RandomToken(32);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->size(), 43u);
  EXPECT_EQ(t->find_first_of("+/="), std::string::npos);
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Base64RawStdEncode("\xfb\xff"), "+/8");
  EXPECT_EQ(Base64RawURLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(*Base64RawStdDecode("+/8"), "\xfb\xff");
  EXPECT_FALSE(Base64RawStdDecode("+/8=").ok());
}

}  // namespace
}  // namespace acs::operatorapi
