/*
 * Checks the frame codec from both ends: frames are built, compared with fixed byte strings,
 * decoded again and then damaged to see them refused. The fixed strings matter because a round
 * trip alone would also pass if encoder and decoder shared the same mistake. Stream tests append
 * noise, bad frames and a good frame, then call the extractor or scanner repeatedly until it asks
 * for more bytes. Payload tests pair each encoder with its parser and feed the parsers short or
 * inconsistent input. The tests share no state, only the helper that supplies a predictable MAC.
 */
#include "osdp/codec/codec.h"

#include <gtest/gtest.h>

#include <string>

namespace acs::osdp::codec {
namespace {

TEST(Codec, KnownFrames) {
  struct Case {
    uint8_t addr, code;
    Bytes data, want;
  };
  // The length field counts the whole frame, low byte first. A poll has 5 header bytes, 1 code
  // byte and 2 CRC bytes, hence 08 00. The vendor request adds 3 vendor bytes, a command and a
  // zero payload length, which makes 13, hence 0D 00.
  const Case cases[] = {
      {5, kCmdPoll, {}, {0x53, 0x05, 0x08, 0x00, 0x04, 0x60, 0xBC, 0x89}},
      {0, kCmdPoll, {}, {0x53, 0x00, 0x08, 0x00, 0x04, 0x60, 0xEB, 0xAA}},
      {kAddrBroadcast,
       kCmdMfg,
       BuildVendorRequest(0xA14C0D, 0x87, {}),
       {0x53, 0x7F, 0x0D, 0x00, 0x04, 0x80, 0x0D, 0x4C, 0xA1, 0x87, 0x00, 0x8C, 0x8B}},
  };
  for (const auto& c : cases) {
    // The cast makes a failure print the address as a number; a uint8_t would be streamed as a
    // character.
    SCOPED_TRACE(int(c.addr));
    EXPECT_EQ(BuildPacket(c.addr, c.code, c.data), c.want);
    auto f = DecodeFrame(c.want);
    ASSERT_TRUE(f.ok()) << f.status().message();
    EXPECT_EQ(f->addr, c.addr);
    EXPECT_EQ(f->code, c.code);
    EXPECT_EQ(f->data, c.data);
  }
}

TEST(Codec, ChecksumFramesRoundTrip) {
  FrameSpec s;
  s.addr = 0x83;
  s.sqn = 2;
  s.use_crc = false;
  s.code = kReplyAck;
  Bytes f = EncodeFrame(s);
  // 5 header bytes, the code and a single check byte.
  ASSERT_EQ(f.size(), 7u);
  uint8_t sum = 0;
  for (uint8_t b : f) sum = uint8_t(sum + b);
  EXPECT_EQ(sum, 0);
  auto d = DecodeFrame(f);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->sqn, 2);
  EXPECT_FALSE(d->use_crc);
  EXPECT_TRUE(d->is_reply());
  // Without a security block the code sits right after the header, at offset 5. Flipping its
  // lowest bit shifts the byte sum by one, so the sum no longer comes to 0.
  f[5] ^= 1;
  EXPECT_FALSE(DecodeFrame(f).ok());
}

// Puts the number of covered bytes into the first MAC byte, so a test can read back from the frame
// what the encoder handed to the callback. The count fits only while fewer than 256 bytes are
// covered.
std::array<uint8_t, 4> FixedMac(void*, std::span<const uint8_t> covered) {
  return {uint8_t(covered.size()), 0xAA, 0xBB, 0xCC};
}

TEST(Codec, SecurityBlockAndMac) {
  FrameSpec s;
  s.addr = 1;
  s.sqn = 1;
  // The block length counts itself and the type byte, so a block without data has length 2.
  s.scb = {2, kScs17};
  s.code = kCmdLed;
  s.data = {1, 2, 3};
  Bytes f = EncodeFrame(s, &FixedMac, nullptr);
  auto d = DecodeFrame(f);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->scb_type(), kScs17);
  EXPECT_TRUE(d->has_mac);
  EXPECT_EQ(d->data, (Bytes{1, 2, 3}));
  // Header, security block, code and data make 11 bytes. The next check compares this with the
  // count FixedMac saw while encoding, so both sides must agree on where coverage ends.
  EXPECT_EQ(d->mac_covered, 5u + 2 + 1 + 3);
  EXPECT_EQ(d->mac[0], d->mac_covered);
}

TEST(Codec, ExtractPacketResyncs) {
  Bytes poll5 = BuildPacket(5, kCmdPoll, {});
  // Noise, then a frame whose CRC is wrong, then a frame whose length is below 8, then a good one.
  Bytes bad = poll5;
  // Offset 6 is the low CRC byte of the 8-byte poll; the length stays valid, so only the CRC check
  // can reject this frame.
  bad[6] ^= 0xFF;
  Bytes buf{0x00, 0x11};
  buf.insert(buf.end(), bad.begin(), bad.end());
  buf.insert(buf.end(), {0x53, 0x05, 0x02, 0x00, 0x04, 0x60, 0x00, 0x00});
  Bytes reply = BuildPacket(0x85, kReplyNak, Bytes{3});
  buf.insert(buf.end(), reply.begin(), reply.end());
  std::vector<Packet> got;
  // A step may make progress without yielding a packet, so the loop stops on progress and not on a
  // missing packet. The bound keeps the test from hanging if the buffer were never consumed.
  for (int i = 0; i < 100; ++i) {
    auto r = TryExtractPacket(buf);
    if (r.packet) got.push_back(*r.packet);
    if (!r.progress) break;
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].addr & 0x7F, 5);
  EXPECT_EQ(PacketCodeName(&got[0]), "NAK(3)");
  EXPECT_TRUE(buf.empty());
  // With no start byte present, all three bytes are thrown away and the call still reports that it
  // needs more.
  Bytes none{1, 2, 3};
  EXPECT_FALSE(TryExtractPacket(none).progress);
  EXPECT_TRUE(none.empty());
}

// A noise start byte whose length field promises more than any frame may hold is a false start:
// the reply right behind it in the same buffer is cut out at once.
TEST(Codec, ExtractPacketSkipsFalseStartWithLongLength) {
  const Bytes reply = BuildPacket(0x85, kReplyAck, {});
  for (size_t cap : {kDefaultMaxFrameLen, size_t(256)}) {
    // The length bytes FF 7F read as 0x7FFF, 32767, which is above both limits tried here.
    const Bytes noise{0x53, 0x05, 0xFF, 0x7F, 0x04, 0x60, 0x11};
    Bytes buf(noise.size() + reply.size());
    std::copy(noise.begin(), noise.end(), buf.begin());
    std::copy(reply.begin(), reply.end(), buf.begin() + noise.size());
    std::optional<Packet> got;
    for (int i = 0; i < 100 && !got; ++i) {
      auto r = TryExtractPacket(buf, cap);
      if (r.packet) got = r.packet;
      if (!r.progress) break;
    }
    ASSERT_TRUE(got) << "cap " << cap;
    EXPECT_EQ(got->addr, 0x85);
    EXPECT_EQ(got->code, kReplyAck);
  }
}

TEST(Codec, ExtractSecurityBlockFrame) {
  FrameSpec s;
  s.addr = 0x85;
  s.scb = {2, kScs16};
  s.code = kReplyAck;
  Bytes f = EncodeFrame(s, &FixedMac, nullptr);
  auto r = TryExtractPacket(f);
  ASSERT_TRUE(r.packet);
  EXPECT_EQ(r.packet->code, kReplyAck);
  EXPECT_EQ(r.packet->data.size(), 4u);  // the MAC stays in the data
}

TEST(Codec, ScannerDropsOverlongFramesAndBadChecks) {
  FrameScanner sc(64);
  Bytes huge{0x53, 0x01, 0x00, 0x10, 0x04};  // declares 4096 bytes
  sc.Append(huge);
  // Five bytes are enough for the verdict: the declared length is rejected from the header,
  // without waiting for the rest to arrive.
  auto o = sc.Next();
  EXPECT_EQ(o.step, FrameScanner::Step::kDropped);
  EXPECT_STREQ(o.reason, "frame too long");
  Bytes ok = BuildPacket(0x81, kReplyAck, {});
  Bytes bad = ok;
  bad.back() ^= 1;
  sc.Append(bad);
  sc.Append(ok);
  int frames = 0, dropped = 0;
  // Asking for more bytes is the only way out, so each drop or frame has to consume something.
  for (;;) {
    auto n = sc.Next();
    if (n.step == FrameScanner::Step::kNeedMore) break;
    if (n.step == FrameScanner::Step::kFrame) {
      ++frames;
      EXPECT_EQ(n.frame, ok);
    } else {
      ++dropped;
    }
  }
  EXPECT_EQ(frames, 1);
  EXPECT_GE(dropped, 1);
  EXPECT_LE(sc.buffered(), 64u);
}

// A false start (start byte, length field of 600) swallows the real reply behind it until the
// scanner is told to look past it; every byte thrown away is counted.
TEST(Codec, ScannerResyncsPastAFalseStart) {
  FrameScanner sc;
  // The length bytes 58 02 read as 0x0258, 600. That is below the default maximum of 1024, so the
  // scanner cannot reject it and waits for the remainder.
  const Bytes noise{0x11, 0x53, 0x81, 0x58, 0x02, 0x04, 0x99};
  const Bytes reply = BuildPacket(0x81, kReplyAck, {});
  sc.Append(noise);
  sc.Append(reply);
  EXPECT_EQ(sc.Next().step, FrameScanner::Step::kNeedMore);
  EXPECT_EQ(sc.TakeDiscarded(), 1u);  // the byte before the start byte
  std::optional<Bytes> got;
  // Resync gives up one start byte at a time, and Next must then run until it needs more before
  // the following Resync; otherwise a frame already complete in the buffer could be torn apart.
  while (!got && sc.Resync()) {
    for (;;) {
      auto n = sc.Next();
      if (n.step == FrameScanner::Step::kNeedMore) break;
      if (n.step == FrameScanner::Step::kFrame) {
        got = n.frame;
        break;
      }
    }
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, reply);
  // The first noise byte was already taken from the counter above, which leaves 6: the false start
  // byte and the 5 bytes skipped before the real one.
  EXPECT_EQ(sc.TakeDiscarded(), noise.size() - 1);
  EXPECT_EQ(sc.TakeDiscarded(), 0u);
  EXPECT_FALSE(sc.Resync());
}

TEST(Codec, ReceiveBufferCapability) {
  // The sizes cover both bytes of the split: 64 uses only the low one, 256 only the high one, and
  // 1440 (0x05A0) becomes compliance 0xA0 and number 0x05.
  for (uint16_t size : {uint16_t(64), uint16_t(256), uint16_t(1440), uint16_t(65535)}) {
    const Capability c = ReceiveBufferCap(size);
    EXPECT_EQ(c.function_code, 10);
    EXPECT_EQ(ReceiveBufferOf(c), size);
    auto parsed = ParseCaps(EncodeCaps(std::vector<Capability>{c}));
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(ReceiveBufferOf(parsed[0]), size);
  }
  EXPECT_EQ(ReceiveBufferOf({10, 0x00, 0x01}), 256);  // low byte in compliance, high in number
}

// CRC-16/AUG-CCITT check value from the catalogue of parametrised CRC algorithms (RevEng,
// "CRC-16/SPI-FUJITSU", alias AUG-CCITT: polynomial 0x1021, initial 0x1D0F, no reflection, no
// final XOR): the CRC of the nine bytes "123456789" is 0xE5CC.
TEST(Codec, CrcCatalogueCheckValue) {
  const std::string check = "123456789";
  EXPECT_EQ(
      Crc16(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(check.data()), check.size())),
      0xE5CC);
}

// Every decoder refuses truncated input, a length field that promises more than is there, and a
// wrong type, and never reads past its input.
TEST(Codec, DecodersRefuseCorruptInput) {
  const Bytes good = BuildPacket(0x01, kCmdPoll, {});
  // Rewrites the last two bytes with a matching CRC, low byte first, so that a frame damaged
  // beforehand is refused for its damaged field and not for its CRC. It works on its own copy and
  // needs at least two bytes.
  auto with_crc = [](Bytes f) {
    const uint16_t crc = Crc16(std::span<const uint8_t>(f.data(), f.size() - 2));
    f[f.size() - 2] = uint8_t(crc);
    f[f.size() - 1] = uint8_t(crc >> 8);
    return f;
  };
  Bytes long_len = good;
  // Claims 9 bytes where 8 are present.
  long_len[2] = 0x09;
  Bytes bad_crc = good;
  bad_crc.back() ^= 1;
  Bytes no_som = with_crc(good);
  no_som[0] = 0x52;
  FrameSpec sec;
  sec.addr = 1;
  sec.scb = {2, kScs17};
  sec.code = kCmdLed;
  const Bytes secured = EncodeFrame(sec);
  Bytes scb_zero = secured;
  scb_zero[5] = 0;  // block length 0
  Bytes scb_past_end = secured;
  scb_past_end[5] = 0x20;  // block runs past the code byte
  Bytes short_for_mac = BuildPacket(0x01, kCmdPoll, {});
  // Turns a poll into a frame with a security block: the control bit announces it, the block goes
  // in after the header, and the length grows to 10. Its type promises a 4-byte MAC, yet only the
  // 2 CRC bytes follow the code.
  short_for_mac[4] |= kCtrlScb;
  short_for_mac.insert(short_for_mac.begin() + 5, {2, kScs15});
  short_for_mac[2] = uint8_t(short_for_mac.size());
  struct FrameCase {
    const char* name;
    Bytes bytes;
  };
  const FrameCase frames[] = {
      {"empty", {}},
      {"truncated", Bytes(good.begin(), good.end() - 1)},
      {"length field too long", with_crc(long_len)},
      {"bad CRC", bad_crc},
      {"no start byte", no_som},
      {"security block of length 0", with_crc(scb_zero)},
      {"security block past the end", with_crc(scb_past_end)},
      {"MAC block type without room for a MAC", with_crc(short_for_mac)},
  };
  for (const auto& c : frames) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeFrame(c.bytes).ok());
  }
  // The undamaged frame must pass, or the refusals above would prove nothing.
  EXPECT_TRUE(DecodeFrame(good).ok());

  struct PayloadCase {
    const char* name;
    bool parsed;
  };
  // The short inputs stop one or more bytes before the fixed fields end. The others have complete
  // fixed fields but a count that exceeds the data: 26 card bits need 4 bytes where 3 are given,
  // and the file fragment declares 5 bytes where 2 follow its 11-byte header.
  const PayloadCase payloads[] = {
      {"PDID short", ParsePdId(Bytes(11, 0)).has_value()},
      {"COM short", ParseCom(Bytes(4, 0)).has_value()},
      {"KEYSET length past the end", ParseKeySet(Bytes{1, 16, 0, 0}).has_value()},
      {"KEYSET empty", ParseKeySet(Bytes{}).has_value()},
      {"MFG short", ParseMfg(Bytes{0x0D, 0x4C}).has_value()},
      {"file fragment short", ParseFileFragment(Bytes(10, 0)).has_value()},
      {"file fragment length past the end",
       ParseFileFragment(Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 1, 2}).has_value()},
      {"FTSTAT short", ParseFtStatus(Bytes(6, 0)).has_value()},
      {"RAW short", ParseRaw(Bytes{0, 1, 26}).has_value()},
      {"RAW bit count past the end", ParseRaw(Bytes{0, 1, 26, 0, 0x12, 0x34, 0x56}).has_value()},
      {"KEYPAD count past the end", ParseKeypad(Bytes{0, 4, '1', '2'}).has_value()},
      {"TEXT length past the end", ParseText(Bytes{0, 1, 0, 0, 0, 5, 'H', 'I'}).has_value()},
      {"BUZZER short", ParseBuzzer(Bytes{0, 2, 3, 3}).has_value()},
  };
  for (const auto& c : payloads) EXPECT_FALSE(c.parsed) << c.name;
  // Lists keep whole entries only.
  EXPECT_EQ(ParseCaps(Bytes{1, 1, 4, 2, 1}).size(), 1u);
  // An entry takes 4 bytes because its timer has 16 bits, so the trailing 9, 9 is left out.
  EXPECT_EQ(ParseOutputs(Bytes{1, 2, 0, 0, 9, 9}).size(), 1u);
  // One byte less than a single LED entry.
  EXPECT_TRUE(ParseLeds(Bytes(13, 0)).empty());
  // Raw packets of the bus tools: a bad length or CRC costs the start byte, a bad security block
  // yields no packet.
  for (const Bytes& b : {with_crc(long_len), bad_crc, with_crc(scb_past_end)}) {
    // Extraction consumes its buffer, so it gets a copy.
    Bytes buf = b;
    auto r = TryExtractPacket(buf);
    EXPECT_FALSE(r.packet.has_value());
  }
}

TEST(Codec, PayloadsRoundTrip) {
  PdId id{0xA14C0D, 3, 7, 0x12345678, 1, 2, 3};
  auto pid = ParsePdId(EncodePdId(id));
  ASSERT_TRUE(pid);
  EXPECT_EQ(pid->vendor_code, 0xA14C0Du);
  EXPECT_EQ(pid->serial, 0x12345678u);
  EXPECT_EQ(pid->firmware(), 0x010203u);
  EXPECT_FALSE(ParsePdId(Bytes(11, 0)));

  // 115200 is 0x0001C200, sent lowest byte first.
  EXPECT_EQ(EncodeCom({5, 115200}), (Bytes{5, 0x00, 0xC2, 0x01, 0x00}));
  Packet com{0x85, kReplyCom, EncodeCom({5, 115200})};
  EXPECT_TRUE(IsComsetReply(&com, 5, 115200));
  EXPECT_FALSE(IsComsetReply(&com, 5, 9600));

  // The timer of 300 does not fit in one byte, so a parser that dropped the high byte would be
  // caught.
  LedControl led{1, 2, {1, 3, 4, 1, 2, 300}, {1, 0, 0, 2, 0, 0}};
  auto leds = ParseLeds(EncodeLed(led));
  ASSERT_EQ(leds.size(), 1u);
  EXPECT_EQ(leds[0].temporary.timer, 300);
  EXPECT_EQ(leds[0].permanent.on_color, 2);
  // Reader and LED number take 2 bytes, the temporary setting 7 with its timer, and the permanent
  // setting 5, since no timer is sent for it.
  EXPECT_EQ(EncodeLed(led).size(), 14u);

  // 26 bits fill three bytes and the top two bits of a fourth.
  CardRead card{0, 1, 26, {0x12, 0x34, 0x56, 0x40}};
  auto c = ParseRaw(EncodeRaw(card));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->bit_count, 26);
  EXPECT_EQ(c->data, card.data);

  FileFragment ff{1, 1000, 256, Bytes(100, 7)};
  auto f = ParseFileFragment(EncodeFileFragment(ff));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->offset, 256u);
  EXPECT_EQ(f->data.size(), 100u);

  // The detail of -1 shows that the 16-bit field comes back with its sign.
  auto st = ParseFtStatus(EncodeFtStatus({kFtActionInterleave, 10, kFtStatusAbort, 128}));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->detail, -1);
  EXPECT_EQ(st->max_message, 128);

  EXPECT_EQ(ParseMfg(EncodeMfg({0xA14C0D, {0x89, 0x04}}))->vendor_code, 0xA14C0Du);
}

}  // namespace
}  // namespace acs::osdp::codec
