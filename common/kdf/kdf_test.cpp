#include "common/kdf/kdf.h"

#include <argon2.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace acs::kdf {
namespace {

// The default cost writes the descriptor every stored password and PIN row carries.
TEST(Argon2Descriptor, DefaultIsTheStoredForm) {
  EXPECT_EQ(Argon2Descriptor({}), "argon2id$v=1$m=65536,t=3,p=2");
  EXPECT_EQ(Argon2ParamsOf("argon2id$v=1$m=65536,t=3,p=2"), Argon2Params{});
  EXPECT_TRUE(InBounds({}));
}

TEST(Argon2Descriptor, ParsesItsOwnFormWithinBounds) {
  const std::vector<Argon2Params> cases = {
      {1, 8, 1}, {1, 64, 1}, {10, 1048576, 8}, {2, 16, 2}, {4, 19456, 1}, {3, 65536, 4},
  };
  for (const Argon2Params& p : cases) {
    std::string d = Argon2Descriptor(p);
    SCOPED_TRACE(d);
    EXPECT_TRUE(IsArgon2idDescriptor(d));
    EXPECT_EQ(Argon2ParamsOf(d), p);
    EXPECT_EQ(Argon2Descriptor(Argon2ParamsOf(d)), d);
  }
}

// Other texts, and costs outside the bounds, read as the default cost: that is how every
// "argon2id$" descriptor was read before the cost was taken from it.
TEST(Argon2Descriptor, OtherFormsAndOutOfBoundsReadAsDefault) {
  const char* cases[] = {
      "",
      "argon2id$",
      "bcrypt$2a$10",
      "argon2i$v=1$m=64,t=1,p=1",
      "argon2id$v=19$m=64,t=1,p=1",
      "argon2id$v=1$t=1,m=64,p=1",
      "argon2id$v=1$m=64,t=1",
      "argon2id$v=1$m=64,t=1,p=1,",
      "argon2id$v=1$m=64,t=1,p=1 ",
      " argon2id$v=1$m=64,t=1,p=1",
      "argon2id$v=1$m=064,t=1,p=1",
      "argon2id$v=1$m=+64,t=1,p=1",
      "argon2id$v=1$m=-64,t=1,p=1",
      "argon2id$v=1$m=64,t=,p=1",
      "argon2id$v=1$m=6 4,t=1,p=1",
      "argon2id$v=1$m=1,t=1,p=1",           // below 8 KiB per lane
      "argon2id$v=1$m=15,t=1,p=2",          // below 8 KiB per lane
      "argon2id$v=1$m=64,t=0,p=1",          // no pass
      "argon2id$v=1$m=64,t=11,p=1",         // too many passes
      "argon2id$v=1$m=64,t=1,p=0",          // no lane
      "argon2id$v=1$m=640,t=1,p=9",         // too many lanes
      "argon2id$v=1$m=1048577,t=1,p=1",     // above 1 GiB
      "argon2id$v=1$m=99999999,t=1,p=1",    // too many digits
      "argon2id$v=1$m=4294967360,t=1,p=1",  // would wrap to 64
  };
  for (const char* d : cases) EXPECT_EQ(Argon2ParamsOf(d), Argon2Params{}) << d;
  EXPECT_FALSE(IsArgon2idDescriptor("argon2i$v=1"));
  EXPECT_FALSE(IsArgon2idDescriptor(" argon2id$"));
  EXPECT_TRUE(IsArgon2idDescriptor("argon2id$anything"));
  EXPECT_FALSE(InBounds({0, 64, 1}));
  EXPECT_FALSE(InBounds({1, 15, 2}));
  EXPECT_TRUE(InBounds({1, 16, 2}));
}

// The parameters reach the algorithm in their places: a pass count taken for memory (or the
// reverse) derives another key or fails.
TEST(Argon2Derive, UsesEachParameterInItsPlace) {
  const std::string salt = "0123456789abcdef";
  const Argon2Params low{2, 64, 1};
  unsigned char got[kKeyBytes], want[kKeyBytes];
  ASSERT_TRUE(DeriveArgon2idKey("1234", salt, low, got).ok());
  ASSERT_EQ(argon2id_hash_raw(2, 64, 1, "1234", 4, salt.data(), salt.size(), want, sizeof want),
            ARGON2_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), kKeyBytes),
            std::string(reinterpret_cast<char*>(want), kKeyBytes));

  const std::string base(reinterpret_cast<char*>(got), kKeyBytes);
  for (const Argon2Params& other :
       {Argon2Params{1, 64, 1}, Argon2Params{2, 72, 1}, Argon2Params{2, 64, 2}}) {
    unsigned char k[kKeyBytes];
    ASSERT_TRUE(DeriveArgon2idKey("1234", salt, other, k).ok());
    EXPECT_NE(std::string(reinterpret_cast<char*>(k), kKeyBytes), base);
  }
}

TEST(Argon2Derive, RefusesABadSaltAndParameters) {
  unsigned char key[kKeyBytes];
  Status short_salt = DeriveArgon2idKey("1234", "short", {1, 64, 1}, key);
  EXPECT_EQ(short_salt.code(), StatusCode::kInvalidArgument);
  EXPECT_EQ(short_salt.message(), "argon2id: salt must be 16 bytes");
  Status no_pass = DeriveArgon2idKey("1234", "0123456789abcdef", {0, 64, 1}, key);
  EXPECT_EQ(no_pass.code(), StatusCode::kInternal);
  EXPECT_TRUE(no_pass.message().starts_with("argon2id: ")) << no_pass.message();
}

}  // namespace
}  // namespace acs::kdf
