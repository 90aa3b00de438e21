/*
 * Simulates a reader on an OSDP bus: a decoded command frame goes into HandleFrame and the encoded
 * reply bytes come out, or nothing when the device stays silent. HandleFrame applies size limits,
 * silence, injected faults, sequence numbers and the secure session, then Process runs the command
 * and Seal or Nak builds the answer. Card reads, key presses, and input and tamper changes wait in
 * a queue that polls empty one at a time. A new address, baud rate, key or firmware is only noted
 * while the command runs, so the caller must call AfterReplySent once the reply is out. Entry
 * points take mu_, and the helpers behind them run with it already held.
 */
#include "osdp/sim/pd_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "common/log/log.h"
#include "common/osdpaddr/osdpaddr.h"

namespace acs::osdp::sim {
namespace {

// The steady clock keeps deadlines from shifting when the wall clock is set; only differences
// between its values mean anything.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Names must match exactly, case included. An unknown name gives nullopt, which callers can tell
// apart from "none", a valid request for no fault.
std::optional<Fault> ParseFault(std::string_view n) {
  if (n == "none") return Fault::kNone;
  if (n == "noreply") return Fault::kNoReply;
  if (n == "late") return Fault::kLateReply;
  if (n == "badcrc") return Fault::kBadCheck;
  if (n == "busy") return Fault::kBusy;
  if (n == "busysc") return Fault::kBusySecured;
  if (n == "busy0") return Fault::kBusySqn0;
  if (n == "sqn0") return Fault::kReplySqn0;
  if (n == "nak0") return Fault::kNakSqn0;
  if (n == "lostreply") return Fault::kLostReply;
  if (n == "nak") return Fault::kNak;
  return std::nullopt;
}

// The length is checked first, so the pair indexes below stay within 0 to 31. Each pair gives one
// byte, high digit first: "A5" becomes 10 * 16 + 5 = 165.
Result<sc::Block> ParseKeyHex(std::string_view hex) {
  if (hex.size() != 32) {
    return InvalidArgumentError(
        Sprintf("key must be 32 hex digits (16 bytes), got %zu characters", hex.size()));
  }
  sc::Block k{};
  for (size_t i = 0; i < 16; ++i) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return InvalidArgumentError("key must be 32 hex digits (16 bytes)");
    k[i] = uint8_t(hi * 16 + lo);
  }
  return k;
}

// ---- Device ----

Device::Device(DeviceConfig cfg) : cfg_(std::move(cfg)), clock_(&NowMs) {
  // outputs_ and timed_ must have equal length: the output command checks an index against
  // outputs_ and then uses it in both.
  inputs_.assign(size_t(cfg_.inputs), false);
  outputs_.assign(size_t(cfg_.outputs), false);
  timed_.assign(size_t(cfg_.outputs), TimedOutput{});
  // A receive-buffer entry supplied in the configuration is replaced by one made from rx_buffer,
  // so the advertised size is the one HandleFrame enforces. With rx_buffer at 0 none is advertised
  // and there is no limit.
  std::erase_if(cfg_.caps, [](const codec::Capability& c) {
    return c.function_code == codec::kCapReceiveBuffer;
  });
  if (cfg_.rx_buffer > 0) cfg_.caps.push_back(codec::ReceiveBufferCap(cfg_.rx_buffer));
}

uint8_t Device::address() const {
  MutexLock l(mu_);
  return cfg_.address;
}

int Device::baud() const {
  MutexLock l(mu_);
  return cfg_.baud;
}

void Device::PresentCard(uint8_t reader, uint8_t format, uint16_t bits, codec::Bytes data) {
  MutexLock l(mu_);
  // Makes the byte count agree with the bit count: 26 bits need (26 + 7) / 8 = 4 bytes. Shorter
  // data is padded with zero bytes, longer data is cut.
  data.resize((size_t(bits) + 7) / 8);
  reports_.emplace_back(codec::kReplyRaw,
                        codec::EncodeRaw({reader, format, bits, std::move(data)}));
}

void Device::PressKeys(uint8_t reader, codec::Bytes digits) {
  MutexLock l(mu_);
  reports_.emplace_back(codec::kReplyKeypad, codec::EncodeKeypad({reader, std::move(digits)}));
}

// Only a real change queues a report, and that report carries the state of all inputs, one byte
// each. An unknown input number is ignored.
void Device::SetInput(int n, bool on) {
  MutexLock l(mu_);
  if (n < 0 || size_t(n) >= inputs_.size() || inputs_[size_t(n)] == on) return;
  inputs_[size_t(n)] = on;
  codec::Bytes b;
  for (bool v : inputs_) b.push_back(v ? 1 : 0);
  reports_.emplace_back(codec::kReplyIstatr, std::move(b));
}

void Device::SetTamper(bool on) {
  MutexLock l(mu_);
  if (tamper_ == on) return;
  tamper_ = on;
  reports_.emplace_back(codec::kReplyLstatr, codec::Bytes{uint8_t(on ? 1 : 0), 0});
}

// A positive count is used up by matching frames, a negative one never runs out, and 0 turns the
// fault off. A negative only_code matches every command.
void Device::SetFault(Fault f, int count, int only_code) {
  MutexLock l(mu_);
  fault_ = f;
  fault_count_ = count;
  fault_code_ = only_code;
}

// Deadlines are stored as absolute values of this clock, so changing it while one is running
// compares times from two different bases. It is called with mu_ held.
void Device::SetClock(std::function<int64_t()> clock) {
  MutexLock l(mu_);
  clock_ = std::move(clock);
}

// A later call replaces the earlier deadline, even with a shorter one. Frames arriving in the
// window still count as heard.
void Device::SetSilentFor(int ms) {
  MutexLock l(mu_);
  silent_until_ = clock_() + ms;
}

// Takes effect at once and leaves the session alone, unlike COMSET, whose new address waits until
// the reply has been sent.
void Device::MoveTo(uint8_t address) {
  MutexLock l(mu_);
  cfg_.address = address;
}

void Device::Restart(int ms) {
  MutexLock l(mu_);
  RestartLocked(ms);
}

codec::PdId Device::Identity() const {
  MutexLock l(mu_);
  return cfg_.id;
}

// Address, baud rate and key stay with the device. Dropping the stored file means that an
// activation already scheduled finds nothing to install.
void Device::Replace(const codec::PdId& id, int ms) {
  MutexLock l(mu_);
  RestartLocked(ms);
  cfg_.id = id;
  st_.file.clear();
}

// Forgets what a power cycle would lose, while configuration, outputs and the last complete file
// survive. Setting await_sqn0_ makes the device refuse commands until the panel starts over at
// sequence number 0.
void Device::RestartLocked(int ms) {
  silent_until_ = clock_() + ms;
  reports_.clear();
  session_.Reset();
  hs_ready_ = false;
  last_sqn_ = -1;
  last_reply_.clear();
  await_sqn0_ = true;
  rx_file_.clear();  // a file it was receiving is lost with the power
}

// A negative status makes the command get a plain ACK, 0 lets it run normally, and a positive one
// is returned in the reply without the command being carried out.
void Device::SetVendorAnswer(uint8_t command, int status) {
  MutexLock l(mu_);
  vendor_answer_[command] = status;
}

void Device::SetVendorCard(bool present, uint8_t format, uint8_t bit_length, codec::Bytes data) {
  MutexLock l(mu_);
  card_present_ = present;
  card_format_ = format;
  card_bits_ = bit_length;
  card_data_ = std::move(data);
}

Device::VendorState Device::Vendor() const {
  MutexLock l(mu_);
  return vendor_;
}

// The request is a code, a length and the arguments; the answer is the code, the payload length, a
// status and the payload. A nullopt result makes Process send a bare ACK instead.
std::optional<codec::Mfg> Device::VendorReply(const codec::Mfg& m) {
  if (m.vendor_code != 0xA14C0D || m.data.size() < 2) return std::nullopt;
  const uint8_t code = m.data[0];
  // The length byte is not taken at its word: if it says 5 but only 4 bytes follow, n is 4, and
  // every read of in[] below is guarded by n.
  const size_t n = std::min<size_t>(m.data[1], m.data.size() - 2);
  const uint8_t* in = m.data.data() + 2;
  int status = 0;
  if (auto it = vendor_answer_.find(code); it != vendor_answer_.end()) status = it->second;
  if (status < 0) return std::nullopt;
  codec::Bytes payload;
  if (status == 0) {
    switch (code) {
      case 0x81: payload.assign(vendor_.flags, vendor_.flags + 4); break;
      case 0x84:
        if (n >= 4) std::copy(in, in + 4, vendor_.flags);
        break;
      case 0x92:
        // Masks travel low byte first, so 0x0102 goes out as 02 01; the matching set command below
        // reads them the same way.
        payload = {uint8_t(vendor_.inputs_mask), uint8_t(vendor_.inputs_mask >> 8),
                   uint8_t(vendor_.outputs_mask), uint8_t(vendor_.outputs_mask >> 8)};
        break;
      case 0x91:
        if (n >= 4) {
          vendor_.inputs_mask = uint16_t(in[0] | in[1] << 8);
          vendor_.outputs_mask = uint16_t(in[2] | in[3] << 8);
        }
        break;
      case 0x02:
        // The top bit says whether a card is present and the low seven carry the format: a present
        // card of format 1 gives 0x81.
        payload = {uint8_t((card_present_ ? 0x80 : 0) | (card_format_ & 0x7F)), card_bits_};
        break;
      case 0x03: payload = card_data_; break;
      case 0x00:
        if (n >= 1) vendor_.cells[in[0] >> 5] = codec::Bytes(in, in + n);
        break;
      case 0x01: payload = {uint8_t(n >= 1 && vendor_.cells.count(in[0]) ? 1 : 0)}; break;
      case 0x04:
        // Clearing needs the confirming byte 0xA5; anything else leaves the cells alone and
        // answers status 2.
        if (n >= 1 && in[0] == 0xA5) {
          vendor_.cells.clear();
        } else {
          status = 2;
        }
        break;
      case 0x05: vendor_.lf125_on = n >= 1 && in[0] != 0; break;
      case 0x86:
        // With no key of its own the device refuses a challenge for a non-default key until a
        // KEYSET brings a new one. A session already running is not touched.
        cfg_.scbk.reset();
        ++vendor_.key_clears;
        break;
      case 0xF3:
        std::fill(vendor_.flags, vendor_.flags + 4, 0);
        vendor_.inputs_mask = vendor_.outputs_mask = 0;
        ++vendor_.factory_resets;
        break;
      default: status = 1; break;
    }
  }
  codec::Bytes out{code, uint8_t(payload.size()), uint8_t(status)};
  out.insert(out.end(), payload.begin(), payload.end());
  return codec::Mfg{m.vendor_code, out};
}

// While a handler is set it takes over all manufacturer commands and the built-in answers in
// Process are skipped; an empty function brings them back. It runs with mu_ held.
void Device::SetMfgHandler(std::function<std::optional<codec::Mfg>(const codec::Mfg&)> h) {
  MutexLock l(mu_);
  mfg_handler_ = std::move(h);
}

// Lays running timers over the permanent states. Nothing has to clear an expired timer, since the
// comparison with the clock simply stops matching and the permanent state shows again.
std::vector<bool> Device::OutputsNow() const {
  const int64_t now = clock_();
  std::vector<bool> out = outputs_;
  for (size_t i = 0; i < out.size() && i < timed_.size(); ++i) {
    if (now < timed_[i].until_ms) out[i] = timed_[i].value;
  }
  return out;
}

// Copies the counters and adds the values that live elsewhere, all under one lock, so the snapshot
// is consistent.
DeviceState Device::State() const {
  MutexLock l(mu_);
  DeviceState s = st_;
  s.address = cfg_.address;
  s.baud = cfg_.baud;
  s.outputs = OutputsNow();
  s.secure = session_.active();
  s.secure_on_default = session_.active() && on_default_;
  s.has_key = cfg_.scbk.has_value();
  s.file_bytes = rx_file_.size();
  return s;
}

// The refusal goes out in plain text even while a session is active; HandleFrame then rewinds the
// MAC chain where that is needed.
codec::Bytes Device::Nak(uint8_t reason, uint8_t sqn) {
  codec::FrameSpec s;
  s.addr = uint8_t(cfg_.address | codec::kAddrReplyBit);
  s.sqn = sqn;
  s.code = codec::kReplyNak;
  s.data = {reason};
  return codec::EncodeFrame(s);
}

// Uses the session only if the command came secured and the session still exists; otherwise the
// frame is plain and carries scb, which the handshake replies fill in.
codec::Bytes Device::Seal(uint8_t code, codec::Bytes data, bool secured, uint8_t sqn,
                          const codec::Bytes& scb) {
  codec::FrameSpec s;
  s.addr = uint8_t(cfg_.address | codec::kAddrReplyBit);
  s.sqn = sqn;
  s.code = code;
  s.data = std::move(data);
  if (secured && session_.active()) return session_.Seal(std::move(s), true, cfg_.reply_plain_scb);
  s.scb = scb;
  return codec::EncodeFrame(s);
}

// The order of the checks matters. An oversize frame is dropped before it can trigger an
// activation or use up a fault, and a frame heard during silence uses up no fault either. A
// nullopt result means nothing is sent.
std::optional<Device::Reply> Device::HandleFrame(const codec::Frame& f) {
  MutexLock l(mu_);
  ++st_.heard;
  if (cfg_.rx_buffer > 0 && f.raw.size() > cfg_.rx_buffer) {
    ++st_.oversize_dropped;  // what a small reader does: no answer at all
    return std::nullopt;
  }
  // Identification, capabilities and the two handshake commands have to work before a session
  // exists, so they are left out of this count.
  if (!f.has_mac && f.code != codec::kCmdId && f.code != codec::kCmdCap &&
      f.code != codec::kCmdChlng && f.code != codec::kCmdScrypt) {
    ++st_.plain_commands;
  }
  // A delayed activation has no timer of its own: it happens when the first frame after its
  // deadline arrives. The restart then sets the silent period, which the next check applies to
  // this same frame.
  if (activate_at_ && clock_() >= *activate_at_) {
    activate_at_.reset();
    ActivateLocked();
  }
  if (clock_() < silent_until_) return std::nullopt;
  Fault fault = Fault::kNone;
  // Secured frames are matched by their code too: the code byte is never encrypted.
  if (fault_count_ != 0 && (fault_code_ < 0 || fault_code_ == f.code)) {
    fault = fault_;
    // The local copy keeps the fault for the last counted frame: with a count of 2 the first match
    // leaves 1, the second leaves 0 and clears fault_, yet both frames suffer it.
    if (fault_count_ > 0 && --fault_count_ == 0) fault_ = Fault::kNone;
  }
  if (fault == Fault::kNoReply) return std::nullopt;
  // A command sent to the broadcast address is answered from that address, not from the device's
  // own.
  const uint8_t reply_addr =
      uint8_t(((f.addr & 0x7F) == codec::kAddrBroadcast ? codec::kAddrBroadcast : cfg_.address) |
              codec::kAddrReplyBit);
  if (fault == Fault::kBusySecured && f.has_mac && session_.active()) {
    // Busy inside the secure channel: the command's MAC is checked and the reply MAC'd, which
    // moves the chain on both sides.
    ++st_.busy_replies;
    auto opened = session_.Open(f, false, false);
    if (!opened.ok()) {
      session_.Reset();
      return Reply{Nak(codec::kNakCheck, f.sqn), 0};
    }
    sc::Wipe(*opened);
    codec::FrameSpec s;
    s.addr = reply_addr;
    s.sqn = f.sqn;
    s.code = codec::kReplyBusy;
    return Reply{session_.Seal(std::move(s), true), 0};
  }
  // A secured busy without a usable session falls back to the plain one here. Busy replies return
  // before last_sqn_ is updated, so when the panel sends the command again it is executed and not
  // taken for a repeat.
  if (fault == Fault::kBusy || fault == Fault::kBusySecured || fault == Fault::kBusySqn0) {
    ++st_.busy_replies;
    codec::FrameSpec s;
    s.addr = reply_addr;
    s.sqn = fault == Fault::kBusySqn0 ? 0 : f.sqn;
    s.code = codec::kReplyBusy;
    return Reply{codec::EncodeFrame(s), 0};
  }
  if (fault == Fault::kReplySqn0 || fault == Fault::kNakSqn0) {
    // The link restarts on the device's side: no session, no last sequence number; a secured
    // command can no longer be read, so only its code counts. Until the panel starts again at
    // sequence number 0, every command gets a sequence NAK with sequence number 0.
    session_.Reset();
    hs_ready_ = false;
    last_sqn_ = -1;
    last_reply_.clear();
    await_sqn0_ = true;
    if (fault == Fault::kNakSqn0) return Reply{Nak(codec::kNakSequence, 0), 0};
    codec::Frame g = f;
    g.sqn = 0;
    if (g.has_mac) g.data.clear();
    return Process(g, g.data, false);
  }
  // After a restart only sequence number 0 gets through; any other number is refused without
  // running the command.
  if (await_sqn0_) {
    if (f.sqn != 0) return Reply{Nak(codec::kNakSequence, 0), 0};
    await_sqn0_ = false;
  }
  std::optional<Reply> r;
  // Running a repeat again would repeat its effects. If a poll with number 2 took a card report
  // from the queue and the reply was lost, a second poll with number 2 must return that same
  // report, not the next one.
  if (f.sqn != 0 && int(f.sqn) == last_sqn_ && !last_reply_.empty()) {
    r = Reply{last_reply_, 0};  // a repeated command: the same answer again
  } else {
    // Sequence number 0 means the panel is starting over, so a session or half-done handshake from
    // before cannot continue.
    if (f.sqn == 0) {
      session_.Reset();
      hs_ready_ = false;
    }
    codec::Bytes data = f.data;
    bool secured = false;
    const uint8_t t = f.scb_type();
    if (f.has_mac) {
      if (!session_.active()) {
        r = Reply{Nak(codec::kNakScUnsupported, f.sqn), 0};
      } else {
        auto opened = session_.Open(f, false, false);
        if (!opened.ok()) {
          session_.Reset();
          r = Reply{Nak(codec::kNakCheck, f.sqn), 0};
        } else {
          data = std::move(*opened);
          secured = true;
        }
      }
    } else if (session_.active() && t != codec::kScs11 && t != codec::kScs13) {
      session_.Reset();  // a plain command ends the secure channel
    }
    // The injected refusal comes after the secured command has been opened, so the rewind below
    // treats it just like a genuine one.
    if (!r)
      r = fault == Fault::kNak ? Reply{Nak(codec::kNakUnable, f.sqn), 0}
                               : Process(f, data, secured);
    // The decrypted command may hold a new key, so it does not stay in memory.
    sc::Wipe(data);
    if (!r) return std::nullopt;
    // A command refused in plain text inside the session counts for nothing in the MAC chain.
    if (secured && session_.active()) {
      // Process returns only bytes, so the reply is decoded again to learn whether it was a plain
      // NAK.
      auto out = codec::DecodeFrame(r->bytes);
      if (out.ok() && out->code == codec::kReplyNak && !out->has_mac) session_.Rewind();
    }
    last_sqn_ = f.sqn;
    last_reply_ = r->bytes;
  }
  // Changing the address byte invalidates the checksum, so it is recomputed over everything but
  // the last two bytes and stored low byte first. The stored repeat keeps the unpatched bytes, and
  // a repeated broadcast is patched again here.
  if ((f.addr & 0x7F) == codec::kAddrBroadcast && r->bytes.size() > 1) {
    r->bytes[1] = reply_addr;
    uint16_t crc = codec::Crc16(std::span<const uint8_t>(r->bytes.data(), r->bytes.size() - 2));
    r->bytes[r->bytes.size() - 2] = uint8_t(crc);
    r->bytes[r->bytes.size() - 1] = uint8_t(crc >> 8);
  }
  if (fault == Fault::kLostReply) {
    AfterReplySentLocked();  // done as if answered
    return std::nullopt;
  }
  if (fault == Fault::kLateReply) r->extra_delay_ms = cfg_.late_reply_ms;
  if (fault == Fault::kBadCheck) {
    // Only the outgoing copy is spoiled; last_reply_ holds the intact bytes, so a repeat of the
    // command gets a good answer. XOR with a nonzero value is certain to change the byte.
    Reply bad = *r;
    bad.bytes.back() ^= 0x5A;
    return bad;
  }
  return r;
}

// The received file becomes the firmware, and the device restarts onto it.
void Device::ActivateLocked() {
  if (st_.file.size() < 3) return;  // replaced meanwhile: the file is gone
  // The first three bytes of the file are taken as its version: 02 01 07 makes the device report
  // 2.1.7.
  cfg_.id.fw_major = st_.file[0];
  cfg_.id.fw_minor = st_.file[1];
  cfg_.id.fw_build = st_.file[2];
  ++st_.activations;
  Logf("osdp-sim: device %d: firmware %d.%d.%d activated, restarting", cfg_.address,
       cfg_.id.fw_major, cfg_.id.fw_minor, cfg_.id.fw_build);
  RestartLocked(cfg_.activation_restart_ms);
}

// Must follow the actual sending: the reply to a COMSET still has to leave with the old address
// and baud rate.
void Device::AfterReplySent() {
  MutexLock l(mu_);
  AfterReplySentLocked();
}

void Device::AfterReplySentLocked() {
  if (pending_activation_) {
    pending_activation_ = false;
    // With a delay only the deadline is noted and HandleFrame does the rest; with 0 the device
    // restarts right here.
    if (cfg_.activation_delay_ms > 0) {
      activate_at_ = clock_() + cfg_.activation_delay_ms;
      return;
    }
    ActivateLocked();
    return;
  }
  if (pending_com_) {
    cfg_.address = pending_com_->address;
    cfg_.baud = int(pending_com_->baud);
    pending_com_.reset();
    // The stored reply bears the old address, so it must not answer a repeat at the new one.
    last_sqn_ = -1;
    last_reply_.clear();
  }
  // Once the device has its own key the default key is refused. A running session keeps the keys
  // it was started with; the new key counts from the next challenge.
  if (pending_key_) {
    cfg_.scbk = *pending_key_;
    cfg_.accept_default_key = false;
    sc::Wipe(*pending_key_);
    pending_key_.reset();
  }
}

// Expects data already decrypted, with secured telling whether it came through the session; f
// supplies the code, sequence number and security block. Polls, identification and the handshake
// are handled ahead of the require_secure check, since a panel needs them to get a session at all.
std::optional<Device::Reply> Device::Process(const codec::Frame& f, const codec::Bytes& data,
                                             bool secured) {
  const uint8_t sqn = f.sqn;
  auto ack = [&]() REQUIRES(mu_) { return Reply{Seal(codec::kReplyAck, {}, secured, sqn), 0}; };
  auto reply = [&](uint8_t code, codec::Bytes d) REQUIRES(mu_) {
    return Reply{Seal(code, std::move(d), secured, sqn), 0};
  };

  if (f.code == codec::kCmdPoll) {
    ++st_.polls;
    // One poll carries one report, oldest first. It leaves the queue before delivery is known, and
    // the stored reply in HandleFrame covers a lost one.
    if (!reports_.empty()) {
      auto [code, d] = std::move(reports_.front());
      reports_.pop_front();
      return reply(code, std::move(d));
    }
    return ack();
  }
  ++st_.commands;
  switch (f.code) {
    case codec::kCmdId: return reply(codec::kReplyPdid, codec::EncodePdId(cfg_.id));
    case codec::kCmdCap: return reply(codec::kReplyPdcap, codec::EncodeCaps(cfg_.caps));
    case codec::kCmdChlng: {
      if (f.scb_type() != codec::kScs11 || f.scb.size() < 3 || data.size() < 8)
        return Reply{Nak(codec::kNakScUnsupported, sqn), 0};
      // The third byte of the security block chooses the key, and each kind is refused if the
      // device does not currently hold or accept it.
      const bool def = f.scb[2] == sc::kKeyTypeDefault;
      if ((def && !cfg_.accept_default_key) || (!def && !cfg_.scbk))
        return Reply{Nak(codec::kNakScUnsupported, sqn), 0};
      session_.Reset();
      std::copy(data.begin(), data.begin() + 8, rnd_a_.begin());
      if (!sc::RandomBytes(rnd_b_).ok()) return Reply{Nak(codec::kNakUnable, sqn), 0};
      hs_keys_ = sc::DeriveSessionKeys(def ? sc::DefaultKey() : *cfg_.scbk, rnd_a_);
      hs_default_ = def;
      hs_ready_ = true;
      sc::Block client = sc::ClientCryptogram(hs_keys_, rnd_a_, rnd_b_);
      // Client UID from the identity: vendor code (3 bytes), model, serial number (4 bytes).
      codec::Bytes d(8, 0);
      // Numbers are split low byte first: vendor code 0x123456 gives 56 34 12. The device's random
      // number and its cryptogram follow the eight UID bytes.
      for (int i = 0; i < 3; ++i) d[size_t(i)] = uint8_t(cfg_.id.vendor_code >> (8 * i));
      d[3] = cfg_.id.model;
      for (int i = 0; i < 4; ++i) d[size_t(4 + i)] = uint8_t(cfg_.id.serial >> (8 * i));
      d.insert(d.end(), rnd_b_.begin(), rnd_b_.end());
      d.insert(d.end(), client.begin(), client.end());
      // A negative setting echoes the key type the panel asked for; any other value overrides it
      // in the reply only, not in the key actually used.
      const uint8_t key_type = cfg_.ccrypt_key_type >= 0 ? uint8_t(cfg_.ccrypt_key_type) : f.scb[2];
      return Reply{
          Seal(codec::kReplyCcrypt, std::move(d), false, sqn, {3, codec::kScs12, key_type}), 0};
    }
    case codec::kCmdScrypt: {
      if (!hs_ready_ || f.scb_type() != codec::kScs13 || data.size() < 16)
        return Reply{Nak(codec::kNakScUnsupported, sqn), 0};
      // Cleared before the comparison, so each challenge allows a single attempt and a wrong
      // cryptogram needs a new challenge.
      hs_ready_ = false;
      sc::Block server = sc::ServerCryptogram(hs_keys_, rnd_a_, rnd_b_);
      if (!std::equal(server.begin(), server.end(), data.begin())) {
        hs_keys_.Wipe();
        return Reply{Seal(codec::kReplyRmacI, codec::Bytes(16, 0), false, sqn,
                          {3, codec::kScs14, sc::kRmacRefused}),
                     0};
      }
      // The verified panel cryptogram yields the first reply MAC, the starting value of the chain
      // on both sides. This reply only delivers it and carries no MAC itself.
      sc::Block rmac = sc::InitialRmac(hs_keys_, server);
      codec::Bytes out = Seal(codec::kReplyRmacI, codec::Bytes(rmac.begin(), rmac.end()), false,
                              sqn, {3, codec::kScs14, sc::kRmacAccepted});
      session_.Start(hs_keys_, rmac);
      on_default_ = hs_default_;
      hs_keys_.Wipe();
      return Reply{std::move(out), 0};
    }
    default: break;
  }
  if (cfg_.require_secure && !secured) return Reply{Nak(codec::kNakScRequired, sqn), 0};
  switch (f.code) {
    case codec::kCmdLstat:
      return reply(codec::kReplyLstatr, codec::Bytes{uint8_t(tamper_ ? 1 : 0), 0});
    case codec::kCmdIstat: {
      codec::Bytes b;
      for (bool v : inputs_) b.push_back(v ? 1 : 0);
      return reply(codec::kReplyIstatr, std::move(b));
    }
    case codec::kCmdOstat: {
      codec::Bytes b;
      for (bool v : OutputsNow()) b.push_back(v ? 1 : 0);
      return reply(codec::kReplyOstatr, std::move(b));
    }
    case codec::kCmdRstat: return reply(codec::kReplyRstatr, codec::Bytes{0});
    case codec::kCmdOut: {
      // Control codes: 1 and 2 set the permanent state and cancel a running timer, 3 and 4 set it
      // and let the timer run out, 5 and 6 switch on or off for the timer (100 ms units), then
      // back to the permanent state.
      const int64_t now = clock_();
      for (const auto& o : codec::ParseOutputs(data)) {
        // An unknown output is skipped, the others in the same command still switch, and the whole
        // command is acknowledged.
        if (o.output_no >= outputs_.size()) continue;
        TimedOutput& t = timed_[o.output_no];
        if (o.control_code == 2 || o.control_code == 4 || o.control_code == 5) ++st_.output_ons;
        switch (o.control_code) {
          case 1:
          case 2:
            outputs_[o.output_no] = o.control_code == 2;
            t = TimedOutput{};
            break;
          case 3:
          case 4: outputs_[o.output_no] = o.control_code == 4; break;
          case 5:
          // A timer value of 30 lasts 3000 ms from now. The permanent state in outputs_ is not
          // touched, so OutputsNow falls back to it afterwards.
          case 6: t = TimedOutput{now + int64_t(o.timer) * 100, o.control_code == 5}; break;
          default: break;
        }
      }
      return ack();
    }
    case codec::kCmdLed:
      // Reader and LED number form one key, so reader 1, LED 2 is stored under 258; a later
      // command for the same LED replaces the earlier one.
      for (const auto& led : codec::ParseLeds(data)) st_.leds[led.reader * 256 + led.led_no] = led;
      return ack();
    case codec::kCmdBuz: {
      auto b = codec::ParseBuzzer(data);
      if (cfg_.refuse_zero_on_tone && b && b->tone == 2 && b->on_time == 0)
        return Reply{Nak(codec::kNakUnable, sqn), 0};
      st_.buzzer = b;
      return ack();
    }
    case codec::kCmdText: st_.text = codec::ParseText(data); return ack();
    case codec::kCmdComset: {
      auto c = codec::ParseCom(data);
      // An unreadable payload and an address out of range get the same length NAK, and no change
      // is noted.
      if (!c || !osdpaddr::Valid(c->address)) return Reply{Nak(codec::kNakLength, sqn), 0};
      pending_com_ = *c;
      Logf("osdp-sim: device %d: COMSET to address %d, %u baud", cfg_.address, c->address, c->baud);
      return reply(codec::kReplyCom, codec::EncodeCom(*c));
    }
    case codec::kCmdKeyset: {
      // Demanded even when require_secure is off, because the new key would otherwise cross the
      // bus in plain text.
      if (!secured) return Reply{Nak(codec::kNakScRequired, sqn), 0};
      auto k = codec::ParseKeySet(data);
      if (!k || k->type != 1 || k->key.size() != sc::kKeyLen)
        return Reply{Nak(codec::kNakLength, sqn), 0};
      sc::Block nk;
      std::copy(k->key.begin(), k->key.end(), nk.begin());
      sc::Wipe(k->key);
      // The key waits for AfterReplySent; the acknowledgement belongs to the session on the old
      // key. The temporary copies are wiped as soon as they have been used.
      pending_key_ = nk;
      sc::Wipe(nk);
      ++st_.keysets;
      if (cfg_.keyset_plain_ack) {
        // Some readers answer in plain text and drop the session at once: the next one runs on
        // the new key.
        session_.Reset();
        return Reply{Seal(codec::kReplyAck, {}, false, sqn), 0};
      }
      return ack();
    }
    case codec::kCmdMfg: {
      auto m = codec::ParseMfg(data);
      if (!m) return Reply{Nak(codec::kNakLength, sqn), 0};
      // Recorded before any check on the contents, so commands that are then refused or ignored
      // show up in the state too.
      st_.mfg.push_back(*m);
      // The serial number, low byte first in bytes 2 to 5, must be this device's. The last reply
      // byte is 0 if a complete file is there to activate and 1 if not; the activation itself
      // waits for AfterReplySent.
      if (!mfg_handler_ && m->data.size() >= 6 && m->data[0] == 0x89) {
        const uint32_t serial = uint32_t(m->data[2]) | uint32_t(m->data[3]) << 8 |
                                uint32_t(m->data[4]) << 16 | uint32_t(m->data[5]) << 24;
        if (serial != cfg_.id.serial) return Reply{Nak(codec::kNakUnable, sqn), 0};
        const bool have_image = st_.files_done > 0 && st_.file.size() >= 3;
        if (have_image) pending_activation_ = true;
        return reply(codec::kReplyMfgrep,
                     codec::EncodeMfg(
                         {m->vendor_code, codec::Bytes{0x89, 0x01, uint8_t(have_image ? 0 : 1)}}));
      }
      if (!mfg_handler_ && m->vendor_code == 0xA14C0D && !m->data.empty() &&
          (m->data[0] == 0x87 || m->data[0] == 0x88)) {
        // The family's bus scan (every reader answers with its address and serial number) and
        // its set-address by serial number, answered from the broadcast address.
        const uint32_t sn = cfg_.id.serial;
        const codec::Bytes serial{uint8_t(sn), uint8_t(sn >> 8), uint8_t(sn >> 16),
                                  uint8_t(sn >> 24)};
        if (m->data[0] == 0x87) {
          codec::Bytes out{0x87, 0x05, 0x00, cfg_.address};
          out.insert(out.end(), serial.begin(), serial.end());
          return reply(codec::kReplyMfgrep, codec::EncodeMfg({m->vendor_code, out}));
        }
        // A broadcast reaches every device, so one whose serial number does not match stays silent
        // instead of refusing; an invalid address is met with silence too.
        if (m->data.size() < 7 || !std::equal(serial.begin(), serial.end(), m->data.begin() + 3) ||
            !osdpaddr::Valid(m->data[2])) {
          return std::nullopt;
        }
        pending_com_ = codec::ComSettings{m->data[2], uint32_t(cfg_.baud)};
        codec::Bytes out{0x88, 0x05, m->data[2]};
        out.insert(out.end(), serial.begin(), serial.end());
        // Built by hand because reply() would use the device's own address as the sender.
        codec::FrameSpec fs;
        fs.addr = uint8_t(codec::kAddrBroadcast | codec::kAddrReplyBit);
        fs.sqn = sqn;
        fs.code = codec::kReplyMfgrep;
        fs.data = codec::EncodeMfg({m->vendor_code, out});
        return Reply{codec::EncodeFrame(fs), 0};
      }
      if (!mfg_handler_ && m->vendor_code == 0xA14C0D && !m->data.empty() && m->data[0] != 0x89) {
        std::optional<codec::Mfg> v = VendorReply(*m);
        if (!v) return ack();
        return reply(codec::kReplyMfgrep, codec::EncodeMfg(*v));
      }
      // Without a handler the command is sent back unchanged as its own answer.
      std::optional<codec::Mfg> rep =
          mfg_handler_ ? mfg_handler_(*m) : std::optional<codec::Mfg>(*m);
      if (!rep) return ack();
      return reply(codec::kReplyMfgrep, codec::EncodeMfg(*rep));
    }
    case codec::kCmdFileTransfer: {
      auto fr = codec::ParseFileFragment(data);
      if (!fr) return Reply{Nak(codec::kNakLength, sqn), 0};
      codec::FileTransferStatus s{cfg_.ft_action, cfg_.ft_delay_ms, codec::kFtStatusOk,
                                  cfg_.ft_max_message};
      // A file over the limit, or a fragment reaching past the announced total, aborts the
      // transfer and discards what had arrived.
      if (fr->total_size > cfg_.max_file_size || fr->offset + fr->data.size() > fr->total_size) {
        s.detail = codec::kFtStatusAbort;
        rx_file_.clear();
        return reply(codec::kReplyFtstat, codec::EncodeFtStatus(s));
      }
      // Offset 0 begins a new transfer. After that the buffer only grows, so a fragment sent twice
      // overwrites its own place instead of being appended.
      if (fr->offset == 0) rx_file_.clear();
      if (rx_file_.size() < fr->offset + fr->data.size())
        rx_file_.resize(fr->offset + fr->data.size());
      std::copy(fr->data.begin(), fr->data.end(), rx_file_.begin() + fr->offset);
      // The fragment that ends at the total completes the file: offset 200 with 100 bytes finishes
      // a total of 300. Only then does it replace st_.file, so a broken transfer leaves the
      // previous file in place.
      if (fr->offset + fr->data.size() == fr->total_size) {
        s.detail = codec::kFtStatusProcessed;
        st_.file = rx_file_;
        ++st_.files_done;
        rx_file_.clear();
      }
      return reply(codec::kReplyFtstat, codec::EncodeFtStatus(s));
    }
    // Drops only the transfer in progress; a file already completed stays and can still be
    // activated.
    case codec::kCmdAbort: rx_file_.clear(); return ack();
    default: return Reply{Nak(codec::kNakUnknownCmd, sqn), 0};
  }
}

}  // namespace acs::osdp::sim
