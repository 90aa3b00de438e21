#include "osdp/codec/codec.h"

#include <algorithm>
#include <cstdio>

namespace acs::osdp::codec {
namespace {

void PutU16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v & 0xFF));
  b.push_back(uint8_t(v >> 8));
}
void PutU32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void PutU24(Bytes& b, uint32_t v) {
  for (int i = 0; i < 3; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
uint16_t GetU16(std::span<const uint8_t> d, size_t at) {
  return uint16_t(d[at] | (d[at + 1] << 8));
}
uint32_t GetU32(std::span<const uint8_t> d, size_t at) {
  return uint32_t(d[at]) | (uint32_t(d[at + 1]) << 8) | (uint32_t(d[at + 2]) << 16) |
         (uint32_t(d[at + 3]) << 24);
}
uint32_t GetU24(std::span<const uint8_t> d, size_t at) {
  return uint32_t(d[at]) | (uint32_t(d[at + 1]) << 8) | (uint32_t(d[at + 2]) << 16);
}

std::string Hex2(uint8_t code) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", code);
  return buf;
}

// Checks the length field and check bytes of a complete frame held in `f`.
bool CheckBytesOk(std::span<const uint8_t> f) {
  const bool crc = (f[4] & kCtrlCrc) != 0;
  if (crc) {
    const uint16_t want = GetU16(f, f.size() - 2);
    return Crc16(f.first(f.size() - 2)) == want;
  }
  return Checksum(f.first(f.size() - 1)) == f[f.size() - 1];
}

}  // namespace

bool ScbCarriesMac(uint8_t t) { return t >= kScs15 && t <= kScs18; }

uint16_t Crc16(std::span<const uint8_t> bytes) {
  uint16_t crc = 0x1D0F;
  for (uint8_t b : bytes) {
    crc ^= uint16_t(b) << 8;
    for (int i = 0; i < 8; ++i)
      crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
  }
  return crc;
}

uint8_t Checksum(std::span<const uint8_t> bytes) {
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = uint8_t(sum + b);
  return uint8_t(-sum);
}

Bytes EncodeFrame(const FrameSpec& s, MacFn mac, void* mac_arg) {
  const bool with_mac = s.scb.size() >= 2 && ScbCarriesMac(s.scb[1]);
  const size_t len = kHeaderLen + s.scb.size() + 1 + s.data.size() + (with_mac ? kMacLen : 0) +
                     (s.use_crc ? 2 : 1);
  Bytes f;
  f.reserve(len);
  f.push_back(kSom);
  f.push_back(s.addr);
  PutU16(f, uint16_t(len));
  uint8_t ctrl = uint8_t(s.sqn & kCtrlSqnMask);
  if (s.use_crc) ctrl |= kCtrlCrc;
  if (!s.scb.empty()) ctrl |= kCtrlScb;
  f.push_back(ctrl);
  f.insert(f.end(), s.scb.begin(), s.scb.end());
  f.push_back(s.code);
  f.insert(f.end(), s.data.begin(), s.data.end());
  if (with_mac) {
    std::array<uint8_t, kMacLen> m{};
    if (mac != nullptr) m = mac(mac_arg, f);
    f.insert(f.end(), m.begin(), m.end());
  }
  if (s.use_crc) {
    PutU16(f, Crc16(f));
  } else {
    f.push_back(Checksum(f));
  }
  return f;
}

Result<Frame> DecodeFrame(std::span<const uint8_t> f) {
  if (f.size() < kMinFrameLenChecksum || f[0] != kSom) return InvalidArgumentError("not a frame");
  const size_t len = GetU16(f, 2);
  if (len != f.size()) return InvalidArgumentError("frame length mismatch");
  Frame out;
  out.addr = f[1];
  const uint8_t ctrl = f[4];
  out.sqn = ctrl & kCtrlSqnMask;
  out.use_crc = (ctrl & kCtrlCrc) != 0;
  const size_t check = out.use_crc ? 2 : 1;
  if (len < kHeaderLen + 1 + check) return InvalidArgumentError("frame too short");
  if (!CheckBytesOk(f)) return InvalidArgumentError("bad check bytes");
  size_t pos = kHeaderLen;
  const size_t end = len - check;
  if (ctrl & kCtrlScb) {
    const size_t bl = f[pos];
    if (bl < 2 || pos + bl >= end) return InvalidArgumentError("bad security block");
    out.scb.assign(f.begin() + pos, f.begin() + pos + bl);
    pos += bl;
  }
  out.code = f[pos++];
  size_t data_end = end;
  if (out.scb.size() >= 2 && ScbCarriesMac(out.scb[1])) {
    if (data_end < pos + kMacLen) return InvalidArgumentError("frame too short for MAC");
    data_end -= kMacLen;
    out.has_mac = true;
    std::copy(f.begin() + data_end, f.begin() + data_end + kMacLen, out.mac.begin());
    out.mac_covered = data_end;
  }
  out.data.assign(f.begin() + pos, f.begin() + data_end);
  out.raw.assign(f.begin(), f.end());
  return out;
}

void FrameScanner::Append(std::span<const uint8_t> bytes) {
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

FrameScanner::Out FrameScanner::Next() {
  Out out;
  auto som = std::find(buf_.begin(), buf_.end(), kSom);
  discarded_ += size_t(som - buf_.begin());
  buf_.erase(buf_.begin(), som);
  if (buf_.size() < kHeaderLen) return out;
  const size_t len = GetU16(buf_, 2);
  const bool crc = (buf_[4] & kCtrlCrc) != 0;
  const size_t min_len = crc ? kMinFrameLenCrc : kMinFrameLenChecksum;
  if (len < min_len || len > max_len_) {
    out.step = Step::kDropped;
    out.reason = len < min_len ? "bad length" : "frame too long";
    out.declared_len = len;
    buf_.erase(buf_.begin());
    ++discarded_;
    return out;
  }
  if (buf_.size() < len) return out;
  if (!CheckBytesOk(std::span<const uint8_t>(buf_.data(), len))) {
    out.step = Step::kDropped;
    out.reason = "bad check";
    out.declared_len = len;
    buf_.erase(buf_.begin());
    ++discarded_;
    return out;
  }
  out.step = Step::kFrame;
  out.frame.assign(buf_.begin(), buf_.begin() + len);
  buf_.erase(buf_.begin(), buf_.begin() + len);
  return out;
}

bool FrameScanner::Resync() {
  if (buf_.empty()) return false;
  buf_.erase(buf_.begin());
  ++discarded_;
  return true;
}

Bytes BuildPacket(uint8_t addr, uint8_t code, std::span<const uint8_t> data) {
  FrameSpec s;
  s.addr = addr;
  s.code = code;
  s.data.assign(data.begin(), data.end());
  return EncodeFrame(s);
}

ExtractResult TryExtractPacket(Bytes& buf, size_t max_len) {
  ExtractResult r;
  auto som = std::find(buf.begin(), buf.end(), kSom);
  if (som == buf.end()) {
    buf.clear();
    return r;
  }
  buf.erase(buf.begin(), som);
  if (buf.size() < kMinFrameLenCrc) return r;
  const size_t len = GetU16(buf, 2);
  if (len < kMinFrameLenCrc || len > max_len) {
    buf.erase(buf.begin());
    r.progress = true;
    return r;
  }
  if (buf.size() < len) return r;
  if (Crc16(std::span<const uint8_t>(buf.data(), len - 2)) != GetU16(buf, len - 2)) {
    buf.erase(buf.begin());
    r.progress = true;
    return r;
  }
  r.progress = true;
  Packet p;
  p.addr = buf[1];
  bool ok = true;
  size_t code_at = 5;
  if (buf[4] & kCtrlScb) {
    const size_t bl = buf[5];
    code_at = 5 + bl;
    ok = len >= 10 && bl >= 2 && code_at < len - 2;
  }
  if (ok) {
    p.code = buf[code_at];
    p.data.assign(buf.begin() + code_at + 1, buf.begin() + (len - 2));
    r.packet = std::move(p);
  }
  buf.erase(buf.begin(), buf.begin() + len);
  return r;
}

std::string PacketCodeName(const Packet* p) {
  if (p == nullptr) return "nil";
  switch (p->code) {
    case kReplyAck: return "ACK";
    case kReplyNak:
      if (p->data.empty()) return "NAK";
      return "NAK(" + std::to_string(p->data[0]) + ")";
    case kReplyPdid: return "PDID";
    case kReplyPdcap: return "PDCAP";
    case kReplyCom: return "COM";
    case kReplyMfgrep: return "MFGREP";
    default: return Hex2(p->code);
  }
}

Bytes EncodePdId(const PdId& id) {
  Bytes b;
  PutU24(b, id.vendor_code);
  b.push_back(id.model);
  b.push_back(id.version);
  PutU32(b, id.serial);
  b.push_back(id.fw_major);
  b.push_back(id.fw_minor);
  b.push_back(id.fw_build);
  return b;
}

std::optional<PdId> ParsePdId(std::span<const uint8_t> d) {
  if (d.size() < 12) return std::nullopt;
  PdId id;
  id.vendor_code = GetU24(d, 0);
  id.model = d[3];
  id.version = d[4];
  id.serial = GetU32(d, 5);
  id.fw_major = d[9];
  id.fw_minor = d[10];
  id.fw_build = d[11];
  return id;
}

Bytes EncodeCaps(std::span<const Capability> caps) {
  Bytes b;
  for (const auto& c : caps) {
    b.push_back(c.function_code);
    b.push_back(c.compliance);
    b.push_back(c.num_items);
  }
  return b;
}

std::vector<Capability> ParseCaps(std::span<const uint8_t> d) {
  std::vector<Capability> out;
  for (size_t i = 0; i + 3 <= d.size(); i += 3) out.push_back({d[i], d[i + 1], d[i + 2]});
  return out;
}

Bytes EncodeOutput(const OutputControl& o) {
  Bytes b{o.output_no, o.control_code};
  PutU16(b, o.timer);
  return b;
}

std::vector<OutputControl> ParseOutputs(std::span<const uint8_t> d) {
  std::vector<OutputControl> out;
  for (size_t i = 0; i + 4 <= d.size(); i += 4) out.push_back({d[i], d[i + 1], GetU16(d, i + 2)});
  return out;
}

Bytes EncodeLed(const LedControl& l) {
  Bytes b{l.reader,
          l.led_no,
          l.temporary.control,
          l.temporary.on_time,
          l.temporary.off_time,
          l.temporary.on_color,
          l.temporary.off_color};
  PutU16(b, l.temporary.timer);
  b.insert(b.end(), {l.permanent.control, l.permanent.on_time, l.permanent.off_time,
                     l.permanent.on_color, l.permanent.off_color});
  return b;
}

std::vector<LedControl> ParseLeds(std::span<const uint8_t> d) {
  std::vector<LedControl> out;
  for (size_t i = 0; i + 14 <= d.size(); i += 14) {
    LedControl l;
    l.reader = d[i];
    l.led_no = d[i + 1];
    l.temporary = {d[i + 2], d[i + 3], d[i + 4], d[i + 5], d[i + 6], GetU16(d, i + 7)};
    l.permanent = {d[i + 9], d[i + 10], d[i + 11], d[i + 12], d[i + 13], 0};
    out.push_back(l);
  }
  return out;
}

Bytes EncodeBuzzer(const BuzzerControl& b) {
  return {b.reader, b.tone, b.on_time, b.off_time, b.count};
}

std::optional<BuzzerControl> ParseBuzzer(std::span<const uint8_t> d) {
  if (d.size() < 5) return std::nullopt;
  return BuzzerControl{d[0], d[1], d[2], d[3], d[4]};
}

Bytes EncodeText(const TextOutput& t) {
  Bytes b{t.reader, t.command, t.temp_time, t.row, t.col, uint8_t(t.text.size())};
  b.insert(b.end(), t.text.begin(), t.text.end());
  return b;
}

std::optional<TextOutput> ParseText(std::span<const uint8_t> d) {
  if (d.size() < 6 || d.size() < 6u + d[5]) return std::nullopt;
  TextOutput t{d[0], d[1], d[2], d[3], d[4], Bytes(d.begin() + 6, d.begin() + 6 + d[5])};
  return t;
}

Bytes EncodeCom(const ComSettings& c) {
  Bytes b{c.address};
  PutU32(b, c.baud);
  return b;
}

std::optional<ComSettings> ParseCom(std::span<const uint8_t> d) {
  if (d.size() < 5) return std::nullopt;
  return ComSettings{d[0], GetU32(d, 1)};
}

bool IsComsetReply(const Packet* p, uint8_t address, uint32_t baud) {
  if (p == nullptr || p->code != kReplyCom) return false;
  auto c = ParseCom(p->data);
  return c && c->address == address && c->baud == baud;
}

Bytes EncodeKeySet(const KeySet& k) {
  Bytes b{k.type, uint8_t(k.key.size())};
  b.insert(b.end(), k.key.begin(), k.key.end());
  return b;
}

std::optional<KeySet> ParseKeySet(std::span<const uint8_t> d) {
  if (d.size() < 2 || d.size() < 2u + d[1]) return std::nullopt;
  return KeySet{d[0], Bytes(d.begin() + 2, d.begin() + 2 + d[1])};
}

Bytes EncodeMfg(const Mfg& m) {
  Bytes b;
  PutU24(b, m.vendor_code);
  b.insert(b.end(), m.data.begin(), m.data.end());
  return b;
}

std::optional<Mfg> ParseMfg(std::span<const uint8_t> d) {
  if (d.size() < 3) return std::nullopt;
  return Mfg{GetU24(d, 0), Bytes(d.begin() + 3, d.end())};
}

Bytes EncodeFileFragment(const FileFragment& f) {
  Bytes b{f.file_type};
  PutU32(b, f.total_size);
  PutU32(b, f.offset);
  PutU16(b, uint16_t(f.data.size()));
  b.insert(b.end(), f.data.begin(), f.data.end());
  return b;
}

std::optional<FileFragment> ParseFileFragment(std::span<const uint8_t> d) {
  if (d.size() < 11) return std::nullopt;
  const size_t n = GetU16(d, 9);
  if (d.size() < 11 + n) return std::nullopt;
  return FileFragment{d[0], GetU32(d, 1), GetU32(d, 5), Bytes(d.begin() + 11, d.begin() + 11 + n)};
}

Bytes EncodeFtStatus(const FileTransferStatus& s) {
  Bytes b{s.action};
  PutU16(b, s.delay_ms);
  PutU16(b, uint16_t(s.detail));
  PutU16(b, s.max_message);
  return b;
}

std::optional<FileTransferStatus> ParseFtStatus(std::span<const uint8_t> d) {
  if (d.size() < 7) return std::nullopt;
  return FileTransferStatus{d[0], GetU16(d, 1), int16_t(GetU16(d, 3)), GetU16(d, 5)};
}

Bytes EncodeRaw(const CardRead& c) {
  Bytes b{c.reader, c.format};
  PutU16(b, c.bit_count);
  b.insert(b.end(), c.data.begin(), c.data.end());
  return b;
}

std::optional<CardRead> ParseRaw(std::span<const uint8_t> d) {
  if (d.size() < 4) return std::nullopt;
  CardRead c{d[0], d[1], GetU16(d, 2), {}};
  const size_t n = (size_t(c.bit_count) + 7) / 8;
  if (d.size() < 4 + n) return std::nullopt;
  c.data.assign(d.begin() + 4, d.begin() + 4 + n);
  return c;
}

Bytes EncodeKeypad(const KeypadData& k) {
  Bytes b{k.reader, uint8_t(k.digits.size())};
  b.insert(b.end(), k.digits.begin(), k.digits.end());
  return b;
}

std::optional<KeypadData> ParseKeypad(std::span<const uint8_t> d) {
  if (d.size() < 2 || d.size() < 2u + d[1]) return std::nullopt;
  return KeypadData{d[0], Bytes(d.begin() + 2, d.begin() + 2 + d[1])};
}

Bytes BuildVendorRequest(uint32_t vendor_code, uint8_t command, std::span<const uint8_t> payload) {
  Bytes b;
  PutU24(b, vendor_code);
  b.push_back(command);
  b.push_back(uint8_t(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

std::string CommandName(uint8_t c) {
  switch (c) {
    case kCmdPoll: return "POLL";
    case kCmdId: return "ID";
    case kCmdCap: return "CAP";
    case kCmdLstat: return "LSTAT";
    case kCmdIstat: return "ISTAT";
    case kCmdOstat: return "OSTAT";
    case kCmdRstat: return "RSTAT";
    case kCmdOut: return "OUT";
    case kCmdLed: return "LED";
    case kCmdBuz: return "BUZ";
    case kCmdText: return "TEXT";
    case kCmdComset: return "COMSET";
    case kCmdKeyset: return "KEYSET";
    case kCmdChlng: return "CHLNG";
    case kCmdScrypt: return "SCRYPT";
    case kCmdFileTransfer: return "FILETRANSFER";
    case kCmdMfg: return "MFG";
    case kCmdAbort: return "ABORT";
    default: return Hex2(c);
  }
}

std::string ReplyName(uint8_t c) {
  switch (c) {
    case kReplyAck: return "ACK";
    case kReplyNak: return "NAK";
    case kReplyPdid: return "PDID";
    case kReplyPdcap: return "PDCAP";
    case kReplyLstatr: return "LSTATR";
    case kReplyIstatr: return "ISTATR";
    case kReplyOstatr: return "OSTATR";
    case kReplyRstatr: return "RSTATR";
    case kReplyRaw: return "RAW";
    case kReplyFmt: return "FMT";
    case kReplyKeypad: return "KEYPAD";
    case kReplyCom: return "COM";
    case kReplyCcrypt: return "CCRYPT";
    case kReplyRmacI: return "RMAC_I";
    case kReplyBusy: return "BUSY";
    case kReplyFtstat: return "FTSTAT";
    case kReplyMfgrep: return "MFGREP";
    default: return Hex2(c);
  }
}

bool IsSensitiveCode(uint8_t code, bool is_reply) {
  if (is_reply) {
    return code == kReplyRaw || code == kReplyFmt || code == kReplyKeypad || code == kReplyCcrypt ||
           code == kReplyRmacI;
  }
  return code == kCmdKeyset || code == kCmdChlng || code == kCmdScrypt;
}

}  // namespace acs::osdp::codec
