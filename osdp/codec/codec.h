// OSDP frame codec: CRC-16 and checksum, frame building and parsing, a stream scanner that cuts
// frames out of a byte stream, and the encoders and parsers of the command and reply payloads used
// by the control panel, the peripheral-device simulator and the raw bus tools.
//
// Pure functions and plain values: no I/O, no clock, no logging. Everything here is safe to call
// from any thread; a FrameScanner belongs to one caller at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/status/status.h"

namespace acs::osdp::codec {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kSom = 0x53;
inline constexpr uint8_t kAddrBroadcast = 0x7F;
inline constexpr uint8_t kAddrReplyBit = 0x80;
inline constexpr uint8_t kCtrlSqnMask = 0x03;
inline constexpr uint8_t kCtrlCrc = 0x04;
inline constexpr uint8_t kCtrlScb = 0x08;
inline constexpr size_t kHeaderLen = 5;       // SOM, address, length (2), control
inline constexpr size_t kMinFrameLenCrc = 8;  // header, code, CRC
inline constexpr size_t kMinFrameLenChecksum = 7;
inline constexpr size_t kMacLen = 4;
// Longest frame accepted by default: room for a 256-byte file fragment with headers, security
// block, padding and MAC, and for the longest card and manufacturer replies.
inline constexpr size_t kDefaultMaxFrameLen = 1024;

// Command codes (control panel to device).
inline constexpr uint8_t kCmdPoll = 0x60;
inline constexpr uint8_t kCmdId = 0x61;
inline constexpr uint8_t kCmdCap = 0x62;
inline constexpr uint8_t kCmdLstat = 0x64;
inline constexpr uint8_t kCmdIstat = 0x65;
inline constexpr uint8_t kCmdOstat = 0x66;
inline constexpr uint8_t kCmdRstat = 0x67;
inline constexpr uint8_t kCmdOut = 0x68;
inline constexpr uint8_t kCmdLed = 0x69;
inline constexpr uint8_t kCmdBuz = 0x6A;
inline constexpr uint8_t kCmdText = 0x6B;
inline constexpr uint8_t kCmdComset = 0x6E;
inline constexpr uint8_t kCmdKeyset = 0x75;
inline constexpr uint8_t kCmdChlng = 0x76;
inline constexpr uint8_t kCmdScrypt = 0x77;
inline constexpr uint8_t kCmdFileTransfer = 0x7C;
inline constexpr uint8_t kCmdMfg = 0x80;
inline constexpr uint8_t kCmdAbort = 0xA2;

// Reply codes (device to control panel).
inline constexpr uint8_t kReplyAck = 0x40;
inline constexpr uint8_t kReplyNak = 0x41;
inline constexpr uint8_t kReplyPdid = 0x45;
inline constexpr uint8_t kReplyPdcap = 0x46;
inline constexpr uint8_t kReplyLstatr = 0x48;
inline constexpr uint8_t kReplyIstatr = 0x49;
inline constexpr uint8_t kReplyOstatr = 0x4A;
inline constexpr uint8_t kReplyRstatr = 0x4B;
inline constexpr uint8_t kReplyRaw = 0x50;
inline constexpr uint8_t kReplyFmt = 0x51;
inline constexpr uint8_t kReplyKeypad = 0x53;
inline constexpr uint8_t kReplyCom = 0x54;
inline constexpr uint8_t kReplyCcrypt = 0x76;
inline constexpr uint8_t kReplyRmacI = 0x78;
inline constexpr uint8_t kReplyBusy = 0x79;
inline constexpr uint8_t kReplyFtstat = 0x7A;
inline constexpr uint8_t kReplyMfgrep = 0x90;

// NAK reason codes.
inline constexpr uint8_t kNakCheck = 1;
inline constexpr uint8_t kNakLength = 2;
inline constexpr uint8_t kNakUnknownCmd = 3;
inline constexpr uint8_t kNakSequence = 4;
inline constexpr uint8_t kNakScUnsupported = 5;
inline constexpr uint8_t kNakScRequired = 6;
inline constexpr uint8_t kNakUnable = 9;

// Security block types.
inline constexpr uint8_t kScs11 = 0x11;  // CHLNG
inline constexpr uint8_t kScs12 = 0x12;  // CCRYPT
inline constexpr uint8_t kScs13 = 0x13;  // SCRYPT
inline constexpr uint8_t kScs14 = 0x14;  // RMAC_I
inline constexpr uint8_t kScs15 = 0x15;  // command, MAC, plain data
inline constexpr uint8_t kScs16 = 0x16;  // reply, MAC, plain data
inline constexpr uint8_t kScs17 = 0x17;  // command, MAC, encrypted data
inline constexpr uint8_t kScs18 = 0x18;  // reply, MAC, encrypted data

// True for the security block types that put a 4-byte MAC before the check bytes.
bool ScbCarriesMac(uint8_t scb_type);

// CRC-16/AUG-CCITT: polynomial 0x1021, initial 0x1D0F, MSB first, no reflection, no final XOR.
uint16_t Crc16(std::span<const uint8_t> bytes);
// 8-bit checksum: the two's complement of the byte sum, so that the sum with it is 0.
uint8_t Checksum(std::span<const uint8_t> bytes);

// Fields of one frame to build.
struct FrameSpec {
  uint8_t addr = 0;     // bus address, reply bit included for replies
  uint8_t sqn = 0;      // 0..3
  bool use_crc = true;  // CRC-16 (true) or 8-bit checksum
  Bytes scb;            // whole security block (length, type, data); empty: none
  uint8_t code = 0;
  Bytes data;  // as sent (already encrypted when secured)
};

// Computes the 4 MAC bytes over `covered` (SOM through the last data byte).
using MacFn = std::array<uint8_t, kMacLen> (*)(void* arg, std::span<const uint8_t> covered);

// Builds a frame. When the security block type carries a MAC, `mac` must be given; it is called
// with the bytes it covers and its result is placed before the check bytes.
Bytes EncodeFrame(const FrameSpec& fields, MacFn mac = nullptr, void* mac_arg = nullptr);

// One decoded frame.
struct Frame {
  uint8_t addr = 0;  // as received (reply bit included)
  uint8_t sqn = 0;
  bool use_crc = true;
  Bytes scb;  // whole security block, empty when none
  uint8_t code = 0;
  Bytes data;  // without MAC
  bool has_mac = false;
  std::array<uint8_t, kMacLen> mac{};
  size_t mac_covered = 0;  // number of leading raw bytes the MAC covers
  Bytes raw;               // the whole frame

  uint8_t scb_type() const { return scb.size() >= 2 ? scb[1] : 0; }
  bool is_reply() const { return (addr & kAddrReplyBit) != 0; }
};

// Decodes one complete frame (length and check bytes already verified or not: this checks both).
Result<Frame> DecodeFrame(std::span<const uint8_t> frame);

// Cuts frames out of a byte stream. Bytes before a start byte are dropped; a frame whose length
// field is impossible or above the maximum, or whose check bytes are wrong, costs its start byte
// and the search goes on, so no more than one maximum-length frame is ever held.
class FrameScanner {
 public:
  explicit FrameScanner(size_t max_frame_len = kDefaultMaxFrameLen) : max_len_(max_frame_len) {}

  enum class Step { kNeedMore, kFrame, kDropped };
  struct Out {
    Step step = Step::kNeedMore;
    Bytes frame;              // kFrame: the frame's bytes
    const char* reason = "";  // kDropped: why ("bad length", "frame too long", "bad check")
    size_t declared_len = 0;  // kDropped: the length field that was read
  };

  void Append(std::span<const uint8_t> bytes);
  Out Next();
  void Clear() { buf_.clear(); }
  size_t buffered() const { return buf_.size(); }

  // Gives up the partial frame at the head: its start byte is dropped so that the search goes on
  // from the next start byte. For a false start whose length field promises bytes that never
  // come, called once the line has been quiet for a while. Returns false when nothing was held.
  bool Resync();

  // Bytes thrown away (before a start byte, false starts, bad frames) since the last call.
  size_t TakeDiscarded() {
    size_t n = discarded_;
    discarded_ = 0;
    return n;
  }

 private:
  size_t max_len_;
  Bytes buf_;
  size_t discarded_ = 0;
};

// ---- Raw packets of the bus tools: sequence 0, CRC, no security ----

struct Packet {
  uint8_t addr = 0;
  uint8_t code = 0;
  Bytes data;
};

// `buildPacket`: 53, address, length, 04, code, data, CRC (low byte first).
Bytes BuildPacket(uint8_t addr, uint8_t code, std::span<const uint8_t> data);

// One step of `tryExtractPacket` over `buf`, which is consumed in place. `progress` is false when
// more bytes are needed; `packet` is empty when a frame was dropped or a security-block frame was
// malformed. A length field above `max_len` marks a false start: its start byte is dropped, so
// that noise never hides the frame behind it.
struct ExtractResult {
  std::optional<Packet> packet;
  bool progress = false;
};
ExtractResult TryExtractPacket(Bytes& buf, size_t max_len = kDefaultMaxFrameLen);

// Text of a packet's code for log lines: "nil", "ACK", "NAK", "NAK(%d)", "PDID", "PDCAP", "COM",
// "MFGREP", else "0x%02X".
std::string PacketCodeName(const Packet* packet);

// ---- Payloads ----

struct PdId {
  uint32_t vendor_code = 0;  // 24 bits
  uint8_t model = 0;
  uint8_t version = 0;
  uint32_t serial = 0;
  uint8_t fw_major = 0, fw_minor = 0, fw_build = 0;
  uint32_t firmware() const {
    return (uint32_t(fw_major) << 16) | (uint32_t(fw_minor) << 8) | fw_build;
  }
};
Bytes EncodePdId(const PdId& id);
std::optional<PdId> ParsePdId(std::span<const uint8_t> data);  // at least 12 bytes

struct Capability {
  uint8_t function_code = 0;
  uint8_t compliance = 0;
  uint8_t num_items = 0;
};
Bytes EncodeCaps(std::span<const Capability> caps);
std::vector<Capability> ParseCaps(std::span<const uint8_t> data);
// Capability 10: the largest message the device accepts, low byte in the compliance field, high
// byte in the number field.
inline constexpr uint8_t kCapReceiveBuffer = 10;
inline uint16_t ReceiveBufferOf(const Capability& c) {
  return uint16_t(c.compliance | (c.num_items << 8));
}
inline Capability ReceiveBufferCap(uint16_t size) {
  return {kCapReceiveBuffer, uint8_t(size & 0xFF), uint8_t(size >> 8)};
}

struct OutputControl {
  uint8_t output_no = 0;
  uint8_t control_code = 0;
  uint16_t timer = 0;  // 100 ms units
};
Bytes EncodeOutput(const OutputControl& o);
std::vector<OutputControl> ParseOutputs(std::span<const uint8_t> data);

struct LedSetting {
  uint8_t control = 0, on_time = 0, off_time = 0, on_color = 0, off_color = 0;
  uint16_t timer = 0;  // temporary setting only
};
struct LedControl {
  uint8_t reader = 0, led_no = 0;
  LedSetting temporary, permanent;
};
Bytes EncodeLed(const LedControl& l);
std::vector<LedControl> ParseLeds(std::span<const uint8_t> data);

struct BuzzerControl {
  uint8_t reader = 0, tone = 0, on_time = 0, off_time = 0, count = 0;
};
Bytes EncodeBuzzer(const BuzzerControl& b);
std::optional<BuzzerControl> ParseBuzzer(std::span<const uint8_t> data);

struct TextOutput {
  uint8_t reader = 0, command = 0, temp_time = 0, row = 0, col = 0;
  Bytes text;
};
Bytes EncodeText(const TextOutput& t);
std::optional<TextOutput> ParseText(std::span<const uint8_t> data);

struct ComSettings {
  uint8_t address = 0;
  uint32_t baud = 0;
};
// `comsetPayload`: address, then baud rate 32 bits little-endian. Also the COM reply layout.
Bytes EncodeCom(const ComSettings& c);
std::optional<ComSettings> ParseCom(std::span<const uint8_t> data);
// `isCOMSETReply`: code 0x54 with at least 5 bytes naming this address and baud rate.
bool IsComsetReply(const Packet* p, uint8_t address, uint32_t baud);

struct KeySet {
  uint8_t type = 0;
  Bytes key;
};
Bytes EncodeKeySet(const KeySet& k);
std::optional<KeySet> ParseKeySet(std::span<const uint8_t> data);

struct Mfg {
  uint32_t vendor_code = 0;  // 24 bits, sent lowest byte first
  Bytes data;
};
Bytes EncodeMfg(const Mfg& m);
std::optional<Mfg> ParseMfg(std::span<const uint8_t> data);

struct FileFragment {
  uint8_t file_type = 0;
  uint32_t total_size = 0;
  uint32_t offset = 0;
  Bytes data;
};
Bytes EncodeFileFragment(const FileFragment& f);
std::optional<FileFragment> ParseFileFragment(std::span<const uint8_t> data);

// File transfer status reply.
inline constexpr uint8_t kFtActionInterleave = 0x01;
inline constexpr uint8_t kFtActionLeaveSecure = 0x02;
inline constexpr uint8_t kFtActionPollResponse = 0x04;
inline constexpr int16_t kFtStatusOk = 0;
inline constexpr int16_t kFtStatusProcessed = 1;
inline constexpr int16_t kFtStatusRebooting = 2;
inline constexpr int16_t kFtStatusFinishing = 3;
inline constexpr int16_t kFtStatusAbort = -1;
struct FileTransferStatus {
  uint8_t action = 0;
  uint16_t delay_ms = 0;
  int16_t detail = 0;
  uint16_t max_message = 0;  // 0: no change
};
Bytes EncodeFtStatus(const FileTransferStatus& s);
std::optional<FileTransferStatus> ParseFtStatus(std::span<const uint8_t> data);

struct CardRead {
  uint8_t reader = 0;
  uint8_t format = 0;  // 0 raw bits, 1 Wiegand
  uint16_t bit_count = 0;
  Bytes data;  // most significant bit first
};
Bytes EncodeRaw(const CardRead& c);
std::optional<CardRead> ParseRaw(std::span<const uint8_t> data);

struct KeypadData {
  uint8_t reader = 0;
  Bytes digits;
};
Bytes EncodeKeypad(const KeypadData& k);
std::optional<KeypadData> ParseKeypad(std::span<const uint8_t> data);

// Vendor request as carried in MFG data: vendor code (3 bytes, lowest first), command, payload
// length, payload.
Bytes BuildVendorRequest(uint32_t vendor_code, uint8_t command, std::span<const uint8_t> payload);

// Name of a command or reply code for log lines ("POLL", "ACK", ...; "0x%02X" when unknown).
std::string CommandName(uint8_t code);
std::string ReplyName(uint8_t code);

// True for codes whose payload must never reach a log: keys, card data, keypad digits and
// secure-channel handshake material.
bool IsSensitiveCode(uint8_t code, bool is_reply);

}  // namespace acs::osdp::codec
