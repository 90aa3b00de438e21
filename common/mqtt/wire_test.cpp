// The MQTT packets of the acknowledging subscriber against their bytes as the protocol lays them
// out, and the reader over streams cut at every byte, malformed lengths and oversized packets.
#include "common/mqtt/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace acs::mqtt::wire {
namespace {

// Takes ints so a case can mix character literals with values above 0x7f, which a list of signed
// char would reject as narrowing; the cast keeps the low byte.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(MqttWire, PacketsSentAreLaidOutAsTheProtocolSays) {
  struct Case {
    std::string name, got, want;
  };
  // The second byte counts what follows it. In the first CONNECT, 14 is 10 bytes from protocol
  // name to keep-alive plus 2 + 2 for the client id; in the second, 20 is 10 + 3 + 3 + 4. There
  // the flags 0xc2 are user name (0x80), password (0x40) and clean session (0x02), and the
  // keep-alive of 300 is 1 * 256 + 44.
  const Case cases[] = {
      {"connect, persistent, no sign-in",
       EncodeConnect({.client_id = "ab", .keep_alive_seconds = 30, .clean_session = false}),
       Bytes({0x10, 14, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x00, 0, 30, 0, 2, 'a', 'b'})},
      {"connect with user and password, clean",
       EncodeConnect({.client_id = "c",
                      .username = "u",
                      .password = "pw",
                      .keep_alive_seconds = 300,
                      .clean_session = true}),
       Bytes({0x10, 20, 0, 4,   'M', 'Q', 'T', 'T', 4, 0xc2, 1,
              44,   0,  1, 'c', 0,   1,   'u', 0,   2, 'p',  'w'})},
      {"subscribe two filters at QoS 1", EncodeSubscribe(1, {"a/#", "b"}, 1),
       Bytes({0x82, 12, 0, 1, 0, 3, 'a', '/', '#', 1, 0, 1, 'b', 1})},
      {"puback", EncodePuback(0x1234), Bytes({0x40, 2, 0x12, 0x34})},
      {"pingreq", EncodePingreq(), Bytes({0xc0, 0})},
      {"disconnect", EncodeDisconnect(), Bytes({0xe0, 0})},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // A remaining length past 127 takes a second byte.
  const std::string long_client(200, 'x');
  // The length is 10 + 2 + 200 = 212. Its low seven bits go first, 84 with the continuation bit
  // 0x80, then 1 for the remaining 128.
  const std::string p = EncodeConnect({.client_id = long_client});
  EXPECT_EQ(static_cast<uint8_t>(p[1]), (212 % 128) | 0x80);
  EXPECT_EQ(static_cast<uint8_t>(p[2]), 212 / 128);
}

TEST(MqttWire, ReaderCutsAStreamFedByteByByteIntoItsPackets) {
  // A QoS 1 PUBLISH (topic "t/1", id 7, payload of 300 bytes, DUP and RETAIN set), a CONNACK with a
  // session present and a SUBACK with one refusal.
  std::string payload(300, 'p');
  // The body is 7 + 300 = 307 bytes, so its length is sent as 51 | 0x80, then 2. The first byte
  // 0x3b is type 3 with DUP (8), QoS 1 (2) and RETAIN (1).
  std::string body = Bytes({0, 3, 't', '/', '1', 0, 7}) + payload;
  std::string publish = Bytes({0x3b, static_cast<int>((body.size() % 128) | 0x80),
                               static_cast<int>(body.size() / 128)}) +
                        body;
  std::string stream = publish + Bytes({0x20, 2, 1, 0}) + Bytes({0x90, 4, 0, 1, 1, 0x80});
  PacketReader r(1 << 20);
  std::vector<Packet> got;
  for (char ch : stream) {
    r.Feed(&ch, 1);
    // Drained after each byte: an unfinished packet must come back as OK without a value, which is
    // distinct from an error.
    for (;;) {
      auto next = r.Next();
      ASSERT_TRUE(next.ok()) << next.status().message();
      if (!next->has_value()) break;
      got.push_back(std::move(**next));
    }
  }
  ASSERT_EQ(got.size(), 3u);
  auto m = DecodePublish(got[0]);
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_EQ(m->topic, "t/1");
  EXPECT_EQ(m->packet_id, 7);
  EXPECT_EQ(m->qos, 1);
  EXPECT_TRUE(m->dup);
  EXPECT_TRUE(m->retain);
  EXPECT_EQ(m->payload, payload);
  auto a = DecodeConnack(got[1]);
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->session_present);
  EXPECT_EQ(a->return_code, 0);
  auto s = DecodeSuback(got[2]);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->packet_id, 1);
  // A refused filter (0x80) stays in the list as a return code; it does not make the decoding
  // fail.
  EXPECT_EQ(s->return_codes, (std::vector<uint8_t>{1, 0x80}));
}

TEST(MqttWire, MalformedInputIsAnErrorNeverAPacket) {
  struct Case {
    std::string name, bytes, error;
  };
  // A length may take four bytes at most, so the fifth is an error. In the second case 0x80 0x80
  // 0x01 means 1 * 128 * 128 = 16384, and no body is fed: the bound must be checked from the
  // length alone.
  const Case reads[] = {
      {"five length bytes", Bytes({0x30, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "mqtt: malformed remaining length"},
      {"over the bound", Bytes({0x30, 0x80, 0x80, 0x01}),
       "mqtt: packet of 16384 bytes, at most 1024"},
  };
  for (const Case& c : reads) {
    PacketReader r(1024);
    r.Feed(c.bytes.data(), c.bytes.size());
    auto next = r.Next();
    ASSERT_FALSE(next.ok()) << c.name;
    EXPECT_EQ(next.status().message(), c.error) << c.name;
  }
  const Case publishes[] = {
      {"QoS 2", Bytes({0, 1, 't', 0, 1}), "mqtt: PUBLISH of QoS 2"},
      {"empty topic", Bytes({0, 0, 0, 1}), "mqtt: malformed PUBLISH topic"},
      {"topic past the end", Bytes({0, 9, 't'}), "mqtt: malformed PUBLISH topic"},
      {"no packet id", Bytes({0, 1, 't', 0}), "mqtt: PUBLISH without packet id"},
      {"packet id 0", Bytes({0, 1, 't', 0, 0}), "mqtt: PUBLISH with packet id 0"},
  };
  for (const Case& c : publishes) {
    // The flags hang on the case name: 0x04 is QoS 2, 0x02 is QoS 1, which requires a packet id.
    // Renaming the first case would turn it into a well-formed QoS 1 packet with id 1.
    Packet p{PacketType::kPublish, static_cast<uint8_t>(c.name == "QoS 2" ? 0x04 : 0x02), c.bytes};
    auto m = DecodePublish(p);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.status().message(), c.error) << c.name;
  }
  EXPECT_FALSE(DecodeConnack(Packet{PacketType::kConnack, 0, "x"}).ok());
  // Two bytes hold only the packet id, with no return code after it.
  EXPECT_FALSE(DecodeSuback(Packet{PacketType::kSuback, 0, "xy"}).ok());
  EXPECT_EQ(ConnackRefusal(5), "connection refused: not authorized");
}

}  // namespace
}  // namespace acs::mqtt::wire
