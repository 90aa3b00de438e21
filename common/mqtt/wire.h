// The MQTT 3.1.1 packets that the acknowledging subscriber (acking_subscriber.h) sends and reads,
// as bytes: CONNECT, SUBSCRIBE, PUBACK, PINGREQ and DISCONNECT out; CONNACK, SUBACK, PUBLISH and
// PINGRESP in. Pure functions and one incremental reader; no I/O, no threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status/status.h"

namespace acs::mqtt::wire {

enum class PacketType : uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPubrec = 5,
  kPubrel = 6,
  kPubcomp = 7,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

struct ConnectFields {
  std::string client_id;
  std::string username;  // empty: no user name and no password
  std::string password;
  uint16_t keep_alive_seconds = 30;
  bool clean_session = false;
};

std::string EncodeConnect(const ConnectFields& f);
// SUBSCRIBE of `filters`, each at `qos`, under `packet_id` (not 0).
std::string EncodeSubscribe(uint16_t packet_id, const std::vector<std::string>& filters,
                            uint8_t qos);
std::string EncodePuback(uint16_t packet_id);
std::string EncodePingreq();
std::string EncodeDisconnect();

// One whole packet as read: the type, the four flag bits of the first byte and the rest of the
// packet after the remaining-length field.
struct Packet {
  PacketType type{};
  uint8_t flags = 0;
  std::string body;
};

// Cuts a byte stream into packets. A remaining length that needs more than four bytes or exceeds
// `max_body` is an error ("mqtt: malformed remaining length", "mqtt: packet of <n> bytes, at most
// <max>"), after which the stream cannot be read on.
class PacketReader {
 public:
  explicit PacketReader(size_t max_body) : max_body_(max_body) {}
  void Feed(const char* data, size_t n) { buf_.append(data, n); }
  // The next whole packet, nullopt when more bytes are needed, or the error.
  Result<std::optional<Packet>> Next();
  // Drops everything fed so far (a new connection).
  void Reset() { buf_.clear(); }

 private:
  size_t max_body_;
  std::string buf_;
};

struct Connack {
  bool session_present = false;
  uint8_t return_code = 0;  // 0: accepted
};
Result<Connack> DecodeConnack(const Packet& p);

// What a refused CONNACK's return code means ("connection refused: not authorized", ...).
std::string ConnackRefusal(uint8_t return_code);

struct Publish {
  std::string topic;
  std::string payload;
  uint8_t qos = 0;
  bool retain = false;
  bool dup = false;
  uint16_t packet_id = 0;  // 0 for QoS 0
};
// A PUBLISH of QoS 0 or 1 (QoS 2 and 3, an empty topic or a missing packet id are errors).
Result<Publish> DecodePublish(const Packet& p);

struct Suback {
  uint16_t packet_id = 0;
  std::vector<uint8_t> return_codes;  // per filter: the QoS granted, or 0x80 for a refusal
};
Result<Suback> DecodeSuback(const Packet& p);

}  // namespace acs::mqtt::wire
