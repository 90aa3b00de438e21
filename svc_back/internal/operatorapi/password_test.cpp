/*
 * Exercises password hashing and checking, the limit on parallel derivations, the password
 * policies and the small encoding and comparison helpers. Most tests are tables whose rows hold
 * the input and the expected outcome, with the failing row named in the message. The derivations
 * are real, so the rows at the default cost take noticeably more time and memory than those at the
 * low one.
 */
#include "svc_back/internal/operatorapi/password.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/text/base64.h"

namespace acs::operatorapi {
namespace {

// One pass over 64 KiB in one lane, which keeps derivations cheap where the default cost is not
// the point.
constexpr kdf::Argon2Params kLowCost{1, 64, 1};

// At the default cost and at a low one: two hashes of one password differ and both verify, the
// descriptor names the cost, a wrong password and malformed stored forms never verify.
TEST(Password, HashTwiceGivesDifferentTextsThatBothVerify) {
  struct Case {
    kdf::Argon2Params cost;
    std::string descriptor;
  } cases[] = {
      {{}, "argon2id$v=1$m=65536,t=3,p=2"},
      {kLowCost, "argon2id$v=1$m=64,t=1,p=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descriptor);
    auto a = HashPassword("s3cret-pass", c.cost);
    auto b = HashPassword("s3cret-pass", c.cost);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a->hash, b->hash);
    // 48 bytes are 16 groups of 3, each giving 4 characters, so the text is 64 long and would need
    // no padding anyway.
    EXPECT_EQ(a->hash.size(), 64u);
    EXPECT_EQ(a->kdf, c.descriptor);
    EXPECT_TRUE(VerifyPassword("s3cret-pass", a->hash, a->kdf));
    EXPECT_TRUE(VerifyPassword("s3cret-pass", b->hash, b->kdf));
    // A trailing space makes a different password, which shows that the check does not trim.
    EXPECT_FALSE(VerifyPassword("s3cret-pass ", a->hash, a->kdf));
    EXPECT_FALSE(VerifyPassword("", a->hash, a->kdf));

    // Stored forms that never verify, whatever the password.
    auto raw = text::Base64RawStdDecode(a->hash);
    ASSERT_TRUE(raw.ok());
    // In order: one byte too few, one too many, padding added to a valid text, and a character
    // outside the Base64 alphabet at the right length.
    const std::string bad_hashes[] = {
        text::Base64RawStdEncode(raw->substr(0, 47)),
        text::Base64RawStdEncode(*raw + "x"),
        a->hash + "==",
        a->hash.substr(0, 63) + "!",
    };
    for (const auto& h : bad_hashes) EXPECT_FALSE(VerifyPassword("s3cret-pass", h, a->kdf)) << h;
    EXPECT_FALSE(VerifyPassword("s3cret-pass", a->hash, "bcrypt$2a"));
    EXPECT_FALSE(VerifyPassword("s3cret-pass", a->hash, ""));
  }
}

// The check derives at the cost its stored descriptor names; a descriptor of another form, or one
// out of bounds, stands for the default cost, as every "argon2id$" descriptor did before.
TEST(Password, CheckTakesTheCostOfTheStoredDescriptor) {
  auto at_default = HashPassword("s3cret-pass", {});
  auto at_low = HashPassword("s3cret-pass", kLowCost);
  ASSERT_TRUE(at_default.ok() && at_low.ok());
  // The hash text does not record its cost, so the descriptor alone decides: the same stored bytes
  // verify at t=1 and fail at t=2.
  struct Case {
    const PasswordHash* stored;
    const char* descriptor;
    bool verifies;
  } cases[] = {
      {&*at_low, "argon2id$v=1$m=64,t=1,p=1", true},
      {&*at_low, "argon2id$v=1$m=65536,t=3,p=2", false},
      {&*at_low, "argon2id$v=1$m=64,t=2,p=1", false},
      {&*at_default, "argon2id$v=1$m=64,t=1,p=1", false},
      {&*at_default, "argon2id$v=1$m=1,t=1,p=1", true},  // out of bounds: the default cost
      {&*at_default, "argon2id$v=19$m=64,t=1,p=1", true},
      {&*at_default, "argon2id$", true},
      {&*at_low, "argon2id$", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VerifyPassword("s3cret-pass", c.stored->hash, c.descriptor), c.verifies)
        << c.descriptor;
  }
}

// Starts two more threads than there are slots, so some must wait; each must still succeed and not
// be refused. The results are ints because threads may write separate elements of such a vector,
// which vector<bool> does not allow.
TEST(Password, BurstOfDerivationsWaitsForSlots) {
  std::vector<std::thread> threads;
  std::vector<int> ok(kdf::kMaxConcurrentDerivations + 2, 0);
  for (size_t i = 0; i < ok.size(); ++i) {
    threads.emplace_back([&ok, i] { ok[i] = HashPassword("burst", {}).ok() ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  for (int v : ok) EXPECT_EQ(v, 1);
  // The peak covers the whole process, including derivations of tests run earlier, so only bounds
  // can be checked and not an exact value.
  EXPECT_LE(kdf::PeakConcurrentDerivationsForTest(), kdf::kMaxConcurrentDerivations);
  EXPECT_GE(kdf::PeakConcurrentDerivationsForTest(), 1);
}

// Rows sit at the limits: 5 and 6 characters for standard, exactly 10 for strict. "abc123" has
// letters and digits but is short, so it gets the length message, which is checked first. The last
// row is 9 letters and one two-byte digit: 10 characters in 11 bytes.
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
    // An accepted password gives an empty message, so one comparison covers both outcomes.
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
  // 32 bytes are 256 bits; at 6 bits a character that takes 42 full characters and one partial, 43
  // in all.
  EXPECT_EQ(t->size(), 43u);
  EXPECT_EQ(t->find_first_of("+/="), std::string::npos);
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The bits of fb ff split into 62, 63 and 60, that is "+", "/" and "8". The first two are
  // exactly the characters in which the URL-safe alphabet differs.
  EXPECT_EQ(text::Base64RawStdEncode("\xfb\xff"), "+/8");
  EXPECT_EQ(text::Base64RawURLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(*text::Base64RawStdDecode("+/8"), "\xfb\xff");
  EXPECT_FALSE(text::Base64RawStdDecode("+/8=").ok());
}

}  // namespace
}  // namespace acs::operatorapi
