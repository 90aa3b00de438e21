// The gateway hello of SSB_IP lines and the baud-control packet of USR-DR134 adapters.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_osdp/internal/osdp/tcp_port.h"

namespace acs::osdpsvc::osdp {
namespace {

constexpr std::string_view kHelloMagic = "VLX-GW-HELLO";
constexpr size_t kHelloMax = 4096;
constexpr size_t kHelloTextMax = 64;
constexpr size_t kCapabilitiesMax = 1024;

// The peer is not authenticated: its texts lose their control characters and are cut to a size
// before they reach a log line or a published event.
std::string CleanText(const std::string& s) {
  // Bytes of 0x80 and above pass through, so multi-byte UTF-8 text survives the filter.
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) continue;
    out.push_back(char(c));
  }
  if (out.size() > kHelloTextMax) {
    // The limit counts bytes. If the first byte cut off is a continuation byte, the cut moves back
    // to the start of its character: with 63 ASCII letters followed by a two-byte character,
    // out[64] is a continuation byte, n drops to 63 and the whole character goes.
    size_t n = kHelloTextMax;
    while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80)
      --n;  // keep whole characters
    out.resize(n);
  }
  return out;
}

}  // namespace

// Decodes first, then checks the magic, version, identity and control port in that order; the
// first failure decides the error. The magic is compared as received, before any cleaning.
Result<SSBGatewayHello> ParseSSBGatewayHello(std::string_view line) {
  auto v = json::Parse(line);
  if (!v.ok()) return v.status().WithContext("ssb_ip hello decode failed");
  SSBGatewayHello h;
  json::Json caps;
  bool has_caps = false;
  json::ObjectReader r(*v, json::kLenient);
  r.Str("magic", &h.magic);
  r.Int("protocolVersion", &h.protocol_version);
  r.Str("vendor", &h.vendor);
  r.Str("model", &h.model);
  r.Str("fwVersion", &h.fw_version);
  r.Str("serial", &h.serial);
  r.Int("controlPort", &h.control_port);
  r.Raw("capabilities", &caps, &has_caps);
  Status s = r.Finish();
  if (!s.ok()) return s.WithContext("ssb_ip hello decode failed");
  if (h.magic != kHelloMagic)
    return InvalidArgumentError("ssb_ip hello invalid magic " + text::Quote(h.magic));
  if (h.protocol_version != 1) {
    return InvalidArgumentError(
        Sprintf("ssb_ip hello unsupported protocolVersion %lld", (long long)h.protocol_version));
  }
  if (text::TrimSpace(h.vendor).empty() || text::TrimSpace(h.model).empty()) {
    return InvalidArgumentError("ssb_ip hello missing identity");
  }
  if (h.control_port < 1 || h.control_port > 65535) {
    return InvalidArgumentError(
        Sprintf("ssb_ip hello invalid controlPort %lld", (long long)h.control_port));
  }
  // From here the hello is accepted; these cleaned copies are what TcpClientPort::Dial stores,
  // logs and publishes.
  h.magic = CleanText(h.magic);
  h.vendor = CleanText(h.vendor);
  h.model = CleanText(h.model);
  h.fw_version = CleanText(h.fw_version);
  h.serial = CleanText(h.serial);
  // Capabilities are optional: a value that is not an object, or an empty one, leaves
  // capabilities_json empty and does not reject the hello.
  if (has_caps && caps.is_object() && !caps.empty()) {
    // The limit applies to the object as written back here, not to its length on the wire.
    std::string w = json::Write(caps);
    if (w.size() <= kCapabilitiesMax) {
      h.capabilities_json = std::move(w);
    } else {
      ACS_LOGF("osdp.transport: ssb_ip hello capabilities of %zu bytes dropped (limit %zu)",
               w.size(), kCapabilitiesMax);
    }
  }
  return h;
}

Result<SSBGatewayHello> ReadSSBGatewayHello(TcpConn* conn, std::chrono::nanoseconds timeout) {
  if (conn == nullptr) return InvalidArgumentError("nil tcp connection");
  // A zero or negative time-out selects the default of 750 ms.
  if (timeout < std::chrono::nanoseconds(1)) timeout = std::chrono::milliseconds(750);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  // Stops at the newline or at 4096 bytes, whichever comes first, so a peer that never ends its
  // line cannot grow the buffer further.
  while (line.size() < kHelloMax && (line.empty() || line.back() != '\n')) {
    // Recomputed on each round, so slow single bytes and interrupted polls all draw on the same
    // deadline. The value is cut to whole milliseconds: less than 1 ms left counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p{conn->fd(), POLLIN, 0};
    int r = left > 0 ? ::poll(&p, 1, int(left)) : 0;
    if (r == 0) return UnavailableError("ssb_ip hello read failed: i/o timeout");
    if (r < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("ssb_ip hello read failed", errno);
    }
    char c;
    ssize_t n =
        ::recv(conn->fd(), &c, 1, 0);  // one byte: the OSDP bytes behind stay for the reader
    if (n == 1) {
      line.push_back(c);
    } else if (n == 0) {
      return UnavailableError("ssb_ip hello read failed: EOF");
    } else if (errno != EINTR && errno != EAGAIN) {
      return ErrnoError("ssb_ip hello read failed", errno);
    }
  }
  // Reached without a newline only when the line filled all 4096 bytes.
  if (line.empty() || line.back() != '\n')
    return InvalidArgumentError("ssb_ip hello missing newline");
  return ParseSSBGatewayHello(line);
}

std::string GatewayDetailsJson(const SSBGatewayHello& h) {
  json::Json d = json::Json::object();
  d["magic"] = h.magic;
  d["protocolVersion"] = h.protocol_version;
  d["vendor"] = h.vendor;
  d["model"] = h.model;
  d["fwVersion"] = h.fw_version;
  d["serial"] = h.serial;
  d["controlPort"] = h.control_port;
  // The stored text is parsed again so that it nests as a JSON object instead of appearing as a
  // quoted string.
  if (!h.capabilities_json.empty()) {
    auto c = json::Parse(h.capabilities_json);
    if (c.ok()) d["capabilities"] = *c;
  }
  return json::Write(d);
}

Result<Bytes> UsrSimilarRfc2217Packet(int baud) {
  if (baud < 1) return InvalidArgumentError(Sprintf("invalid baudrate: %d", baud));
  // The packet has three bytes for the rate, so 16777215 is the largest that fits.
  if (baud > 0xFFFFFF)
    return InvalidArgumentError(Sprintf("baudrate out of usr similar rfc2217 range: %d", baud));
  // For 115200 (0x01C200) the rate bytes are 01 C2 00, and the sum 01 + C2 + 00 + 03 gives C6: 55
  // AA 55 01 C2 00 03 C6. The cast keeps the low 8 bits of a larger sum.
  Bytes p = {0x55, 0xAA, 0x55, uint8_t(baud >> 16), uint8_t(baud >> 8), uint8_t(baud), 0x03, 0};
  p[7] = uint8_t(p[3] + p[4] + p[5] + p[6]);
  return p;
}

Status UsrSimilarRfc2217BaudControl::SetBaudrate(TcpConn* conn, const SerialMode* mode,
                                                 std::chrono::steady_clock::time_point deadline) {
  if (conn == nullptr) return InvalidArgumentError("nil tcp control connection");
  if (mode == nullptr) return InvalidArgumentError("nil mode");
  ACS_ASSIGN_OR_RETURN(Bytes packet, UsrSimilarRfc2217Packet(mode->baud_rate));
  // TcpConn::Write looks at the deadline only when the socket cannot take more data, so a deadline
  // already used up by the dial has to be caught here.
  if (std::chrono::steady_clock::now() >= deadline)
    return DeadlineExceededError("context deadline exceeded");
  IoResult r = conn->Write(packet, deadline);
  if (!r.status.ok()) return r.status.WithContext("usr similar rfc2217 set baudrate write");
  if (r.n < int(packet.size()))
    return UnavailableError("usr similar rfc2217 set baudrate write: short write");
  return Status();
}

Result<int> DrainTcpInputBuffer(TcpConn& conn) {
  uint8_t buf[1024];
  int total = 0;
  // The fixed number of rounds, 8192 bytes at most, keeps a peer that sends without pause from
  // holding the caller here.
  for (int i = 0; i < 8; ++i) {
    ssize_t n = ::recv(conn.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return ErrnoError("recv", errno);
    }
    // The peer has ended the stream; what was dropped so far is still reported, and the next
    // reader meets the end of stream itself.
    if (n == 0) break;
    total += int(n);
  }
  return total;
}

}  // namespace acs::osdpsvc::osdp
