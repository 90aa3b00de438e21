/*
 * Builds outgoing MQTT packets and takes incoming ones apart. Each encoder has Frame put the type,
 * flags and length before its body. Incoming bytes collect in PacketReader, whose Next cuts off
 * one whole Packet at a time; the decoder for that type then checks the body's size before reading
 * its fields. The reader's buffer is the only state kept between calls, and it must be Reset
 * before a new connection's bytes are fed.
 */
#include "common/mqtt/wire.h"

namespace acs::mqtt::wire {
namespace {

void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

void PutString(std::string& out, std::string_view s) {
  PutU16(out, static_cast<uint16_t>(s.size()));
  out.append(s);
}

// The first byte, the remaining length and the body.
std::string Frame(PacketType type, uint8_t flags, std::string_view body) {
  std::string out;
  out.push_back(static_cast<char>((static_cast<uint8_t>(type) << 4) | (flags & 0x0f)));
  size_t n = body.size();
  // The length goes out in groups of seven bits, lowest first, with the top bit set while more
  // follow: 321 bytes give 0xC1 (65 plus 0x80) and then 0x02. The loop runs at least once, so an
  // empty body still gets its length byte 0.
  do {
    uint8_t digit = n % 128;
    n /= 128;
    if (n > 0) digit |= 0x80;
    out.push_back(static_cast<char>(digit));
  } while (n > 0);
  out.append(body);
  return out;
}

// Reads a big-endian number; the caller must have checked that `at` + 1 is inside `s`. The casts
// to uint8_t keep a byte of 0x80 or more from being sign-extended where char is signed.
uint16_t GetU16(std::string_view s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) |
                               static_cast<uint8_t>(s[at + 1]));
}

}  // namespace

std::string EncodeConnect(const ConnectFields& f) {
  std::string body;
  PutString(body, "MQTT");
  body.push_back(4);  // protocol level 3.1.1
  uint8_t flags = f.clean_session ? 0x02 : 0x00;
  // 0x80 announces a user name and 0x40 a password. The two fields must follow the client id in
  // this order, under the same condition as the flags.
  if (!f.username.empty()) flags |= 0x80 | 0x40;
  body.push_back(static_cast<char>(flags));
  PutU16(body, f.keep_alive_seconds);
  PutString(body, f.client_id);
  if (!f.username.empty()) {
    PutString(body, f.username);
    PutString(body, f.password);
  }
  return Frame(PacketType::kConnect, 0, body);
}

std::string EncodeSubscribe(uint16_t packet_id, const std::vector<std::string>& filters,
                            uint8_t qos) {
  std::string body;
  PutU16(body, packet_id);
  for (const std::string& f : filters) {
    PutString(body, f);
    body.push_back(static_cast<char>(qos & 0x03));
  }
  // MQTT requires the flag bits 0x02 on SUBSCRIBE; a broker closes the connection on other values.
  return Frame(PacketType::kSubscribe, 0x02, body);
}

std::string EncodePuback(uint16_t packet_id) {
  std::string body;
  PutU16(body, packet_id);
  return Frame(PacketType::kPuback, 0, body);
}

std::string EncodePingreq() { return Frame(PacketType::kPingreq, 0, ""); }

std::string EncodeDisconnect() { return Frame(PacketType::kDisconnect, 0, ""); }

// Returns nullopt without consuming anything while the packet is incomplete, so the header is
// parsed afresh on each call. An error also leaves the buffer as it is, and later calls repeat it
// until Reset.
Result<std::optional<Packet>> PacketReader::Next() {
  if (buf_.empty()) return std::optional<Packet>();
  size_t length = 0;
  size_t at = 1;
  for (int shift = 0;; shift += 7, ++at) {
    if (at >= buf_.size()) return std::optional<Packet>();
    // Shifts 0, 7, 14 and 21 are the four permitted length bytes; a fifth is refused.
    if (shift > 21) return InvalidArgumentError("mqtt: malformed remaining length");
    const uint8_t digit = static_cast<uint8_t>(buf_[at]);
    length |= static_cast<size_t>(digit & 0x7f) << shift;
    if ((digit & 0x80) == 0) break;
  }
  ++at;
  // Checked before the body has arrived, so an oversized packet is refused from its header alone
  // instead of being buffered.
  if (length > max_body_)
    return InvalidArgumentError("mqtt: packet of " + std::to_string(length) + " bytes, at most " +
                                std::to_string(max_body_));
  if (buf_.size() - at < length) return std::optional<Packet>();
  Packet p;
  const uint8_t first = static_cast<uint8_t>(buf_[0]);
  p.type = static_cast<PacketType>(first >> 4);
  p.flags = first & 0x0f;
  p.body = buf_.substr(at, length);
  buf_.erase(0, at + length);
  return std::optional<Packet>(std::move(p));
}

Result<Connack> DecodeConnack(const Packet& p) {
  if (p.type != PacketType::kConnack || p.body.size() != 2)
    return InvalidArgumentError("mqtt: malformed CONNACK");
  return Connack{(static_cast<uint8_t>(p.body[0]) & 0x01) != 0, static_cast<uint8_t>(p.body[1])};
}

std::string ConnackRefusal(uint8_t return_code) {
  switch (return_code) {
    case 1: return "connection refused: unacceptable protocol version";
    case 2: return "connection refused: identifier rejected";
    case 3: return "connection refused: server unavailable";
    case 4: return "connection refused: bad user name or password";
    case 5: return "connection refused: not authorized";
    default: return "connection refused: code " + std::to_string(return_code);
  }
}

Result<Publish> DecodePublish(const Packet& p) {
  if (p.type != PacketType::kPublish) return InvalidArgumentError("mqtt: not a PUBLISH");
  Publish m;
  // Flags 0x0b, for example, mean QoS 1 with retain and dup set.
  m.qos = (p.flags >> 1) & 0x03;
  m.retain = (p.flags & 0x01) != 0;
  m.dup = (p.flags & 0x08) != 0;
  if (m.qos > 1) return InvalidArgumentError("mqtt: PUBLISH of QoS " + std::to_string(m.qos));
  const std::string_view b = p.body;
  if (b.size() < 2) return InvalidArgumentError("mqtt: malformed PUBLISH");
  const size_t topic_len = GetU16(b, 0);
  // `at` moves past each field: topic "a/b" at QoS 1 puts the packet id at offset 5 and the
  // payload at 7. A payload may be empty.
  size_t at = 2 + topic_len;
  if (topic_len == 0 || b.size() < at) return InvalidArgumentError("mqtt: malformed PUBLISH topic");
  m.topic = std::string(b.substr(2, topic_len));
  if (m.qos > 0) {
    if (b.size() < at + 2) return InvalidArgumentError("mqtt: PUBLISH without packet id");
    m.packet_id = GetU16(b, at);
    if (m.packet_id == 0) return InvalidArgumentError("mqtt: PUBLISH with packet id 0");
    at += 2;
  }
  m.payload = std::string(b.substr(at));
  return m;
}

Result<Suback> DecodeSuback(const Packet& p) {
  // Two bytes of packet id and at least one return code.
  if (p.type != PacketType::kSuback || p.body.size() < 3)
    return InvalidArgumentError("mqtt: malformed SUBACK");
  Suback s;
  s.packet_id = GetU16(p.body, 0);
  for (size_t i = 2; i < p.body.size(); ++i)
    s.return_codes.push_back(static_cast<uint8_t>(p.body[i]));
  return s;
}

}  // namespace acs::mqtt::wire
