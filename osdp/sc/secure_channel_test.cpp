#include "osdp/sc/secure_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>

namespace acs::osdp::sc {
namespace {

Block B(std::initializer_list<uint8_t> v) {
  Block b{};
  std::copy(v.begin(), v.end(), b.begin());
  return b;
}

Block Not(const Block& a) {
  Block o;
  for (size_t i = 0; i < o.size(); ++i) o[i] = uint8_t(~a[i]);
  return o;
}

// FIPS 197, Appendix C.1 (AES-128): key 00..0f, plaintext 00112233..ff.
TEST(SecureChannel, AesKnownAnswerFips197) {
  Block key, in;
  for (int i = 0; i < 16; ++i) {
    key[i] = uint8_t(i);
    in[i] = uint8_t(i * 0x11);
  }
  const Block want{0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                   0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
  EXPECT_EQ(Aes128Encrypt(key, in), want);
}

// The default install key SCBK-D as the OSDP standard publishes it (its secure channel annex):
// the bytes 0x30 to 0x3F.
TEST(SecureChannel, DefaultInstallKey) {
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(DefaultKey()[i], 0x30 + i) << i;
}

// NIST SP 800-38A, F.2.1 (CBC-AES128.Encrypt): key 2b7e1516..., IV 00..0f, four blocks. The MAC
// chain is CBC with S-MAC1 on every block but the last and S-MAC2 on the last, so with both set
// to the vector's key the MAC over the four blocks is the last ciphertext block; data blocks are
// CBC under S-ENC with the complement of the last MAC as IV, so their first four blocks are the
// vector's ciphertext (the fifth is the padding block, which this vector does not cover).
TEST(SecureChannel, CbcKnownAnswerSp80038a) {
  const Block key = B({0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09,
                       0xcf, 0x4f, 0x3c});
  const Block iv = B({0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c,
                      0x0d, 0x0e, 0x0f});
  const codec::Bytes plain = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96, 0xe9, 0x3d, 0x7e,
                              0x11, 0x73, 0x93, 0x17, 0x2a, 0xae, 0x2d, 0x8a, 0x57, 0x1e, 0x03,
                              0xac, 0x9c, 0x9e, 0xb7, 0x6f, 0xac, 0x45, 0xaf, 0x8e, 0x51, 0x30,
                              0xc8, 0x1c, 0x46, 0xa3, 0x5c, 0xe4, 0x11, 0xe5, 0xfb, 0xc1, 0x19,
                              0x1a, 0x0a, 0x52, 0xef, 0xf6, 0x9f, 0x24, 0x45, 0xdf, 0x4f, 0x9b,
                              0x17, 0xad, 0x2b, 0x41, 0x7b, 0xe6, 0x6c, 0x37, 0x10};
  const codec::Bytes cipher = {0x76, 0x49, 0xab, 0xac, 0x81, 0x19, 0xb2, 0x46, 0xce, 0xe9, 0x8e,
                               0x9b, 0x12, 0xe9, 0x19, 0x7d, 0x50, 0x86, 0xcb, 0x9b, 0x50, 0x72,
                               0x19, 0xee, 0x95, 0xdb, 0x11, 0x3a, 0x91, 0x76, 0x78, 0xb2, 0x73,
                               0xbe, 0xd6, 0xb8, 0xe3, 0xc1, 0x74, 0x3b, 0x71, 0x16, 0xe6, 0x9e,
                               0x22, 0x22, 0x95, 0x16, 0x3f, 0xf1, 0xca, 0xa1, 0x68, 0x1f, 0xac,
                               0x09, 0x12, 0x0e, 0xca, 0x30, 0x75, 0x86, 0xe1, 0xa7};
  SessionKeys k;
  k.s_enc = k.s_mac1 = k.s_mac2 = key;
  const Block mac = ComputeMac(k, iv, plain);
  EXPECT_EQ(codec::Bytes(mac.begin(), mac.end()), codec::Bytes(cipher.end() - 16, cipher.end()));
  // One block: the first ciphertext block.
  const Block one = ComputeMac(k, iv, std::span<const uint8_t>(plain.data(), 16));
  EXPECT_EQ(codec::Bytes(one.begin(), one.end()),
            codec::Bytes(cipher.begin(), cipher.begin() + 16));

  const codec::Bytes enc = EncryptData(k, Not(iv), plain);
  ASSERT_EQ(enc.size(), 80u);
  EXPECT_EQ(codec::Bytes(enc.begin(), enc.begin() + 64), cipher);
  auto back = DecryptData(k, Not(iv), enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, plain);
}

Block H(const char* hex) {
  Block b{};
  for (size_t i = 0; i < b.size(); ++i)
    b[i] = uint8_t(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  return b;
}

// Known answers of the key derivation, the cryptograms, the initial reply MAC, the MAC chain and
// a data block, from the published default key SCBK-D (0x30 to 0x3F), RND.A = B0..B7 and
// RND.B = A0..A7. No published OSDP example of these values is pinned here: each was computed
// outside this library with the OpenSSL command-line tool (checked first on FIPS 197 C.1 above),
// block by block on the templates
//   S-ENC  = AES(SCBK, 01 82 RND.A[0..5] 00*8)   S-MAC1 = AES(SCBK, 01 01 RND.A[0..5] 00*8)
//   S-MAC2 = AES(SCBK, 01 02 RND.A[0..5] 00*8)   client = AES(S-ENC, RND.A || RND.B)
//   server = AES(S-ENC, RND.B || RND.A)           RMAC_I = AES(S-MAC2, AES(S-MAC1, server))
// e.g. S-ENC: printf 0182b0b1b2b3b4b50000000000000000 | xxd -r -p |
//   openssl enc -aes-128-ecb -K 303132333435363738393a3b3c3d3e3f -nopad | xxd -p
// The MAC is over 37 bytes of 0x5C from the server cryptogram: `openssl enc -aes-128-cbc` under
// S-MAC1 over the two whole blocks, then under S-MAC2 (IV = the second block's output) over
// 5C*5 80 00*10. The data block is 01 02 03 80 00*12 under S-ENC in CBC with the complement of
// RMAC_I as IV.
TEST(SecureChannel, DerivationKnownAnswers) {
  const Rnd a{0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7};
  const Rnd b{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
  const SessionKeys k = DeriveSessionKeys(DefaultKey(), a);
  const Block server = ServerCryptogram(k, a, b);
  const Block rmac_i = InitialRmac(k, server);
  const codec::Bytes data = EncryptData(k, rmac_i, codec::Bytes{0x01, 0x02, 0x03});
  ASSERT_EQ(data.size(), 16u);
  struct Case {
    const char* name;
    Block got;
    const char* want;
  };
  const Case cases[] = {
      {"S-ENC", k.s_enc, "bf8dc2a8329acb8c67c6d0cd9a451682"},
      {"S-MAC1", k.s_mac1, "5e86c676603bdee2d8beafe178637332"},
      {"S-MAC2", k.s_mac2, "6fda86e857777e81132035758239172e"},
      {"client cryptogram", ClientCryptogram(k, a, b), "fde5d2f428ec16312471ea3c02bd7796"},
      {"server cryptogram", server, "26d3356e07762d262801fc8e6665a891"},
      {"initial reply MAC", rmac_i, "b2a30057eb98ba2229ec1f875662b524"},
      {"MAC of 37 bytes", ComputeMac(k, server, codec::Bytes(37, 0x5C)),
       "557cb8d0cc90b621c9bd812ee9340f1a"},
      {"data block",
       [&] {
         Block o;
         std::copy(data.begin(), data.end(), o.begin());
         return o;
       }(),
       "79b27f2dcec1b7f937b9a625d9051064"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, H(c.want)) << c.name;
  auto back = DecryptData(k, rmac_i, data);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (codec::Bytes{0x01, 0x02, 0x03}));
}

// Frames built by hand on known keys and a known chain start, each broken in one way.
struct Forger {
  SessionKeys keys;
  Block iv;
  static std::array<uint8_t, codec::kMacLen> Mac(void* arg, std::span<const uint8_t> covered) {
    auto* f = static_cast<Forger*>(arg);
    Block m = ComputeMac(f->keys, f->iv, covered);
    return {m[0], m[1], m[2], m[3]};
  }
  codec::Bytes Frame(uint8_t scb_type, uint8_t code, codec::Bytes data) {
    codec::FrameSpec s;
    s.addr = (scb_type == codec::kScs16 || scb_type == codec::kScs18) ? 0x81 : 0x01;
    s.sqn = 1;
    s.scb = {2, scb_type};
    s.code = code;
    s.data = std::move(data);
    return codec::EncodeFrame(s, &Forger::Mac, this);
  }
};

TEST(SecureChannel, OpenRefusesBrokenFrames) {
  const SessionKeys keys = DeriveSessionKeys(DefaultKey(), Rnd{1, 2, 3, 4, 5, 6, 7, 8});
  const Block rmac = B({9, 8, 7, 6, 5, 4, 3, 2, 1});
  Forger forge{keys, rmac};
  // A block that decrypts (IV = complement of the chain's MAC) to sixteen zeros: no end marker.
  const Block no_marker = Aes128Encrypt(keys.s_enc, Not(rmac));
  struct Case {
    const char* name;
    codec::Bytes wire;
    bool is_reply, allow_empty, accept_command_type;
    bool ok;
  };
  codec::Bytes bad_mac = forge.Frame(codec::kScs15, codec::kCmdPoll, {});
  bad_mac[bad_mac.size() - 3] ^= 0x01;  // last MAC byte, CRC fixed below
  const uint16_t crc = codec::Crc16(std::span<const uint8_t>(bad_mac.data(), bad_mac.size() - 2));
  bad_mac[bad_mac.size() - 2] = uint8_t(crc);
  bad_mac[bad_mac.size() - 1] = uint8_t(crc >> 8);
  const Case cases[] = {
      {"good command", forge.Frame(codec::kScs15, codec::kCmdPoll, {}), false, false, false, true},
      {"plain frame", codec::BuildPacket(0x01, codec::kCmdPoll, {}), false, false, false, false},
      {"reply block on a command", forge.Frame(codec::kScs16, codec::kReplyAck, {}), false, false,
       false, false},
      {"command block on a reply", forge.Frame(codec::kScs15, codec::kReplyAck, {}), true, false,
       false, false},
      {"command block on a reply, tolerated", forge.Frame(codec::kScs15, codec::kReplyAck, {}),
       true, false, true, true},
      {"wrong MAC", bad_mac, false, false, false, false},
      {"empty encrypted block", forge.Frame(codec::kScs17, codec::kCmdLed, {}), false, false, false,
       false},
      {"empty encrypted block, allowed", forge.Frame(codec::kScs17, codec::kCmdLed, {}), false,
       true, false, true},
      {"no end marker",
       forge.Frame(codec::kScs17, codec::kCmdLed, codec::Bytes(no_marker.begin(), no_marker.end())),
       false, false, false, false},
      {"not whole blocks", forge.Frame(codec::kScs17, codec::kCmdLed, codec::Bytes(15, 0x11)),
       false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = codec::DecodeFrame(c.wire);
    ASSERT_TRUE(f.ok()) << f.status().message();
    Session s;
    s.Start(keys, rmac);
    EXPECT_EQ(s.Open(*f, c.is_reply, c.allow_empty, c.accept_command_type).ok(), c.ok);
  }
}

TEST(SecureChannel, EncryptionPadsAlways) {
  SessionKeys k = DeriveSessionKeys(DefaultKey(), Rnd{1, 2, 3, 4, 5, 6, 7, 8});
  Block mac{};
  for (size_t n : {0u, 1u, 15u, 16u, 17u}) {
    codec::Bytes d(n, 0x5A);
    codec::Bytes enc = EncryptData(k, mac, d);
    EXPECT_EQ(enc.size(), (n / 16 + 1) * 16);
    auto back = DecryptData(k, mac, enc);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);
  }
  EXPECT_FALSE(DecryptData(k, mac, codec::Bytes(15, 0)));
}

struct Pair {
  Session cp, pd;
};

void Handshake(Pair& p, const Block& cp_key, const Block& pd_key, bool* cryptogram_ok) {
  Rnd a{}, b{};
  ASSERT_TRUE(RandomBytes(a).ok());
  ASSERT_TRUE(RandomBytes(b).ok());
  SessionKeys pk = DeriveSessionKeys(pd_key, a);
  Block client = ClientCryptogram(pk, a, b);
  SessionKeys ck = DeriveSessionKeys(cp_key, a);
  *cryptogram_ok = ClientCryptogram(ck, a, b) == client;
  if (!*cryptogram_ok) return;
  Block server = ServerCryptogram(ck, a, b);
  ASSERT_EQ(ServerCryptogram(pk, a, b), server);
  Block rmac = InitialRmac(pk, server);
  p.cp.Start(ck, rmac);
  p.pd.Start(pk, rmac);
}

TEST(SecureChannel, SessionRoundTripAndChain) {
  Pair p;
  bool ok = false;
  Block key{};
  key.fill(0x42);
  Handshake(p, key, key, &ok);
  ASSERT_TRUE(ok);
  for (int i = 0; i < 5; ++i) {
    codec::FrameSpec cmd;
    cmd.addr = 1;
    cmd.sqn = uint8_t(1 + i % 3);
    cmd.code = i % 2 ? codec::kCmdPoll : codec::kCmdLed;
    if (i % 2 == 0) cmd.data = codec::Bytes(14, uint8_t(i));
    codec::Bytes wire = p.cp.Seal(cmd, false);
    auto f = codec::DecodeFrame(wire);
    ASSERT_TRUE(f.ok());
    auto plain = p.pd.Open(*f, false, false);
    ASSERT_TRUE(plain.ok()) << plain.status().message();
    EXPECT_EQ(*plain, cmd.data);
    codec::FrameSpec rep;
    rep.addr = 0x81;
    rep.sqn = cmd.sqn;
    rep.code = codec::kReplyAck;
    codec::Bytes rw = p.pd.Seal(rep, true);
    auto rf = codec::DecodeFrame(rw);
    ASSERT_TRUE(rf.ok());
    EXPECT_TRUE(p.cp.Open(*rf, true, false).ok());
  }
  // A tampered frame (with a fixed-up CRC) fails the MAC check.
  codec::FrameSpec cmd;
  cmd.addr = 1;
  cmd.code = codec::kCmdOut;
  cmd.data = {1, 1, 0, 0};
  codec::Bytes wire = p.cp.Seal(cmd, false);
  wire[8] ^= 0x01;
  uint16_t crc = codec::Crc16(std::span<const uint8_t>(wire.data(), wire.size() - 2));
  wire[wire.size() - 2] = uint8_t(crc);
  wire[wire.size() - 1] = uint8_t(crc >> 8);
  auto f = codec::DecodeFrame(wire);
  ASSERT_TRUE(f.ok());
  EXPECT_FALSE(p.pd.Open(*f, false, false).ok());
}

TEST(SecureChannel, WrongKeyGivesOtherCryptogram) {
  Pair p;
  bool ok = true;
  Block k1{}, k2{};
  k1.fill(1);
  k2.fill(2);
  Handshake(p, k1, k2, &ok);
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace acs::osdp::sc
