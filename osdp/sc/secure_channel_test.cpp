#include "osdp/sc/secure_channel.h"

#include <gtest/gtest.h>

namespace acs::osdp::sc {
namespace {

TEST(SecureChannel, AesKnownAnswer) {
  Block key, in;
  for (int i = 0; i < 16; ++i) {
    key[i] = uint8_t(i);
    in[i] = uint8_t(i * 0x11);
  }
  const Block want{0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                   0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
  EXPECT_EQ(Aes128Encrypt(key, in), want);
  EXPECT_EQ(DefaultKey()[0], 0x30);
  EXPECT_EQ(DefaultKey()[15], 0x3F);
}

TEST(SecureChannel, EncryptionPadsAlways) {
  SessionKeys k = DeriveSessionKeys(DefaultKey(), Rnd{1, 2, 3, 4, 5, 6, 7, 8});
  Block mac{};
  for (size_t n : {0u, 1u, 15u, 16u, 17u}) {
    Bytes d(n, 0x5A);
    Bytes enc = EncryptData(k, mac, d);
    EXPECT_EQ(enc.size(), (n / 16 + 1) * 16);
    auto back = DecryptData(k, mac, enc);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);
  }
  EXPECT_FALSE(DecryptData(k, mac, Bytes(15, 0)));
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
    FrameSpec cmd;
    cmd.addr = 1;
    cmd.sqn = uint8_t(1 + i % 3);
    cmd.code = i % 2 ? kCmdPoll : kCmdLed;
    if (i % 2 == 0) cmd.data = Bytes(14, uint8_t(i));
    Bytes wire = p.cp.Seal(cmd, false);
    auto f = DecodeFrame(wire);
    ASSERT_TRUE(f.ok());
    auto plain = p.pd.Open(*f, false, false);
    ASSERT_TRUE(plain.ok()) << plain.status().message();
    EXPECT_EQ(*plain, cmd.data);
    FrameSpec rep;
    rep.addr = 0x81;
    rep.sqn = cmd.sqn;
    rep.code = kReplyAck;
    Bytes rw = p.pd.Seal(rep, true);
    auto rf = DecodeFrame(rw);
    ASSERT_TRUE(rf.ok());
    EXPECT_TRUE(p.cp.Open(*rf, true, false).ok());
  }
  // A tampered frame (with a fixed-up CRC) fails the MAC check.
  FrameSpec cmd;
  cmd.addr = 1;
  cmd.code = kCmdOut;
  cmd.data = {1, 1, 0, 0};
  Bytes wire = p.cp.Seal(cmd, false);
  wire[8] ^= 0x01;
  uint16_t crc = Crc16(std::span<const uint8_t>(wire.data(), wire.size() - 2));
  wire[wire.size() - 2] = uint8_t(crc);
  wire[wire.size() - 1] = uint8_t(crc >> 8);
  auto f = DecodeFrame(wire);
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
