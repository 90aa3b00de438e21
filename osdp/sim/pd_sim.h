// OSDP peripheral-device simulator: devices that answer a control panel the way readers and I/O
// modules do, and a bus that carries several of them over one byte stream (a pseudo-terminal or
// a TCP connection).
//
// A Device holds its identity, capabilities, inputs, outputs, LEDs, buzzer, text, a secure
// channel with its own base key (or SCBK-D only, the install state), received files, and a fault
// plan (no reply, late reply, corrupt check bytes, busy in plain text, secured or with sequence
// number 0, silence for a while). It can also behave like faulty deployed readers: a small
// receive buffer that silently drops longer frames, secured replies labelled as commands.
// Control and observation methods are thread-safe (one mutex per device); HandleFrame runs on the
// bus thread.
//
// A Bus runs one thread that reads frames, hands each to the device at its address, and writes
// the replies after the time the bytes would take on the wire at the device's speed. A device
// whose speed differs from the line's (read from the terminal settings of a pseudo-terminal) does
// not hear the line. Frames above the maximum length are dropped with a log line. The bus can put
// line noise (stray bytes and false start bytes with large length fields) on the way to the
// control panel, in the idle gap after a reply and between a command and its reply.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/status/status.h"
#include "common/sync/mutex.h"
#include "osdp/codec/codec.h"
#include "osdp/cp/osdp.h"
#include "osdp/sc/secure_channel.h"

namespace acs::osdp::sim {

// kReplySqn0 and kNakSqn0: the device restarts its side of the link (forgets its session and
// its last sequence number) and answers with sequence number 0, with the command's reply or with
// a sequence NAK; until the panel starts again at 0 every command gets a sequence NAK with 0.
// kNak: the command is refused with a plain NAK ("unable to process"); inside the secure channel
// its MAC is checked first, and the chain goes back to where it stood before the command.
enum class Fault {
  kNone,
  kNoReply,
  kLateReply,
  kBadCheck,
  kBusy,
  kBusySecured,
  kBusySqn0,
  kReplySqn0,
  kNakSqn0,
  kNak,
  kLostReply  // the command is carried out, its reply is lost on the way
};

// Parses "none", "noreply", "late", "badcrc", "busy", "busysc" (a MAC'd BUSY inside the secure
// channel, plain outside it), "busy0" (BUSY with sequence number 0), "sqn0" (the reply with
// sequence number 0 after a restart of the link), "nak0" (a sequence NAK with sequence number 0),
// "nak" (a plain NAK), "lostreply" (the command is carried out, its reply lost).
std::optional<Fault> ParseFault(std::string_view name);

// Parses 32 hex digits into a key; anything else is refused with a clear error.
Result<sc::Block> ParseKeyHex(std::string_view hex);

struct DeviceConfig {
  uint8_t address = 0;
  int baud = 9600;
  codec::PdId id{0xA14C0D, 1, 1, 0x1000, 1, 0, 0};
  std::vector<codec::Capability> caps{{1, 1, 4}, {2, 1, 4}, {3, 1, 1},
                                      {4, 1, 1}, {5, 1, 1}, {9, 1, 1}};
  int inputs = 4;
  int outputs = 4;
  std::optional<sc::Block> scbk;   // installed base key; none: only SCBK-D is known
  bool accept_default_key = true;  // answers a handshake on SCBK-D
  bool require_secure = false;     // refuses application commands outside the secure channel
  uint8_t ft_action = 0;           // action flags of file-transfer status replies
  uint16_t ft_max_message = 0;
  size_t max_file_size = 1 << 20;
  int late_reply_ms = 400;
  uint16_t rx_buffer = 0;         // reported as capability 10; longer frames are dropped unanswered
  uint8_t reply_plain_scb = 0;    // when set (0x15), the block type of secured replies without data
  int ccrypt_key_type = -1;       // when set, the key type byte of CCRYPT, whatever was asked
  uint16_t ft_delay_ms = 0;       // delay asked for in file-transfer status replies
  bool keyset_plain_ack = false;  // answers KEYSET with a plain ACK, ending its session
  bool refuse_zero_on_tone = false;  // NAKs a buzzer tone (code 2) whose on-time is 0
  // Firmware activation (manufacturer request 0x89 with the device's serial number, when no
  // manufacturer handler is set): the last complete file becomes the firmware, whose version is
  // its first three bytes (major, minor, build); the device then restarts, silent this long.
  // Another serial number is refused with a NAK; without a complete file the reply's status is 1.
  int activation_restart_ms = 3000;
  // The device goes on answering on its old firmware this long after its activation reply
  // before it restarts onto the new one.
  int activation_delay_ms = 0;
};

// What the device was told to do, for tests and the program's "state" line.
struct DeviceState {
  uint8_t address = 0;
  int baud = 0;
  std::vector<bool> outputs;
  std::map<int, codec::LedControl> leds;  // by reader * 256 + LED number
  std::optional<codec::BuzzerControl> buzzer;
  std::optional<codec::TextOutput> text;
  std::vector<codec::Mfg> mfg;
  bool secure = false;
  bool secure_on_default = false;
  bool has_key = false;
  int keysets = 0;
  codec::Bytes file;  // the last file received completely
  int files_done = 0;
  int activations = 0;    // firmware images activated
  int output_ons = 0;     // outputs a command switched on, timed or not
  size_t file_bytes = 0;  // bytes of the transfer in progress
  int heard = 0;          // frames for this device, answered or not
  int polls = 0;
  int commands = 0;
  int plain_commands =
      0;  // commands other than ID, CAP and the handshake heard outside the secure channel
  int oversize_dropped = 0;  // frames longer than the receive buffer
  int busy_replies = 0;
};

class Device {
 public:
  explicit Device(DeviceConfig cfg);

  uint8_t address() const;
  int baud() const;

  // Handles one frame on the bus (addressed to this device or broadcast). Returns the reply and
  // the delay to add before it goes out; no value: no reply.
  struct Reply {
    codec::Bytes bytes;
    int extra_delay_ms = 0;
  };
  std::optional<Reply> HandleFrame(const codec::Frame& f);
  // Called after the reply has been written (applies a COMSET or a new key).
  void AfterReplySent();

  // Inputs from the outside world.
  void PresentCard(uint8_t reader, uint8_t format, uint16_t bits, codec::Bytes data);
  void PressKeys(uint8_t reader, codec::Bytes digits);
  void SetInput(int n, bool on);
  void SetTamper(bool on);
  // Applies `fault` to the next `count` frames for this device (-1: until changed); with
  // `only_code` set, only to frames of that command code.
  void SetFault(Fault fault, int count = -1, int only_code = -1);
  // Answers nothing for `ms` milliseconds from now (a reader unplugged for a while).
  void SetSilentFor(int ms);
  // Answers at `address` from now on, as after a COMSET whose answer was lost.
  void MoveTo(uint8_t address);
  // Powered off for `ms` milliseconds, then up again afresh: the reports it had not sent yet and
  // the file it was receiving are lost, the session and the last sequence number forgotten, and
  // it answers sequence number 0
  // only (with a sequence NAK with 0 to anything else) until the panel starts the link again.
  void Restart(int ms);
  // Another device in its place: a restart (as above) that comes back with another identity.
  void Replace(const codec::PdId& id, int ms);
  // The clock of SetSilentFor (the monotonic clock unless set; a MemoryBus sets its own).
  void SetClock(std::function<int64_t()> clock);
  // Vendor requests of the reader family with vendor code 0xA14C0D (manufacturer data: command,
  // payload length, payload) are answered by the device itself when no manufacturer handler is
  // set: settings 0x81/0x84 (four flag bytes), input/output map 0x92/0x91 (two 16-bit masks),
  // card status 0x02 and card data 0x03 (the card set with SetVendorCard), key clear 0x86 (the
  // installed key is forgotten), factory reset 0xF3, and on the broadcast address the bus scan
  // 0x87 (every reader answers with its address and serial number) and the set-address 0x88 by
  // serial number (answered from the broadcast address). The reply carries the command, the payload
  // length, a status and the payload. SetVendorAnswer sets the status a command's replies carry;
  // a status of -1: the command is only acknowledged (no vendor reply ever comes).
  void SetVendorAnswer(uint8_t command, int status);
  void SetVendorCard(bool present, uint8_t format, uint8_t bit_length, codec::Bytes data);
  // Answers manufacturer commands; without one the request is echoed in an MFGREP.
  void SetMfgHandler(std::function<std::optional<codec::Mfg>(const codec::Mfg&)> h);

  DeviceState State() const;
  codec::PdId Identity() const;

  struct VendorState {
    uint8_t flags[4] = {0, 0, 0, 0};
    uint16_t inputs_mask = 0, outputs_mask = 0;
    int factory_resets = 0, key_clears = 0;
    // The reader profile cells of the Juv model (PROX commands: write-cell 0x00, check-cell 0x01,
    // delete-all 0x04 with the confirmation byte 0xA5, set-125khz 0x05).
    std::map<int, codec::Bytes> cells;
    bool lf125_on = false;
  };
  VendorState Vendor() const;

 private:
  std::optional<Reply> Process(const codec::Frame& f, const codec::Bytes& data, bool secured)
      REQUIRES(mu_);
  codec::Bytes Seal(uint8_t code, codec::Bytes data, bool secured, uint8_t sqn,
                    const codec::Bytes& scb = {}) REQUIRES(mu_);
  codec::Bytes Nak(uint8_t reason, uint8_t sqn) REQUIRES(mu_);

  mutable Mutex mu_;
  DeviceConfig cfg_ GUARDED_BY(mu_);
  // Output states as the device drives them now: a timed state while its timer runs, else the
  // permanent one.
  std::vector<bool> OutputsNow() const REQUIRES(mu_);

  std::vector<bool> inputs_ GUARDED_BY(mu_), outputs_
      GUARDED_BY(mu_);  // outputs_: the permanent states
  struct TimedOutput {
    int64_t until_ms = 0;  // the temporary state holds before this time
    bool value = false;
  };
  std::vector<TimedOutput> timed_;
  bool tamper_ = false;
  std::deque<std::pair<uint8_t, codec::Bytes>> reports_;  // pending POLL replies (code, data)
  Fault fault_ = Fault::kNone;
  int fault_count_ = 0;
  int fault_code_ = -1;
  int64_t silent_until_ = 0;
  std::function<int64_t()> clock_;
  std::function<std::optional<codec::Mfg>(const codec::Mfg&)> mfg_handler_;

  // Link.
  int last_sqn_ = -1;
  bool await_sqn0_ GUARDED_BY(mu_) =
      false;  // the link restarted here: only sequence number 0 is answered
  codec::Bytes last_reply_;
  std::optional<codec::ComSettings> pending_com_;
  std::optional<sc::Block> pending_key_;
  bool pending_activation_ = false;
  std::optional<int64_t> activate_at_;  // a delayed activation falls due
  void ActivateLocked() REQUIRES(mu_);
  void AfterReplySentLocked() REQUIRES(mu_);
  void RestartLocked(int ms) REQUIRES(mu_);
  VendorState vendor_;
  std::map<uint8_t, int> vendor_answer_;
  bool card_present_ = false;
  uint8_t card_format_ = 0, card_bits_ = 0;
  codec::Bytes card_data_;
  std::optional<codec::Mfg> VendorReply(const codec::Mfg& m) REQUIRES(mu_);

  // Secure channel.
  sc::Session session_;
  bool hs_default_ = false;
  sc::Rnd rnd_a_{}, rnd_b_{};
  sc::SessionKeys hs_keys_;
  bool hs_ready_ = false;
  bool on_default_ = false;

  DeviceState st_;
  codec::Bytes rx_file_;
};

// Bytes due on the way to the control panel at a time (microseconds on the serial bus's monotonic
// clock, milliseconds on a memory bus's clock), and the device that sent them (none for line
// noise).
struct TimedBytes {
  int64_t at = 0;
  codec::Bytes bytes;
  std::shared_ptr<Device> dev;
};

class Bus {
 public:
  struct Options {
    int baud = 9600;              // line speed for TCP links (pseudo-terminals read their own)
    bool check_line_baud = true;  // devices at another speed do not hear the line
    size_t max_frame_len = codec::kDefaultMaxFrameLen;
    bool keep_frame_log = false;  // FrameLog: every command frame heard, in order (for tests)
  };
  explicit Bus(Options opt);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  void Add(std::shared_ptr<Device> d);
  std::shared_ptr<Device> Find(uint8_t address) const;

  // Opens a pseudo-terminal, serves it, and returns the path of its slave side.
  Result<std::string> StartPty();
  // Listens on 127.0.0.1:`port` (0: any free port) and serves one connection at a time; returns
  // the bound port.
  Result<int> StartTcp(int port);
  void Stop();

  uint64_t frames_dropped() const { return dropped_.load(); }

  // The command frames the bus has heard, in the order they came (with keep_frame_log).
  struct HeardFrame {
    uint8_t addr = 0;
    uint8_t code = 0;
  };
  std::vector<HeardFrame> FrameLog() const;
  // Waits until more than `count` frames are in the log; false when `limit` passes first.
  bool WaitFrameLog(size_t count, std::chrono::milliseconds limit) const;

  // Line noise towards the control panel.
  struct Noise {
    bool idle = false;          // a burst a few milliseconds after each reply
    bool before_reply = false;  // a burst between each command and its reply
    int idle_delay_ms = 5;
  };
  void SetNoise(Noise n);
  uint64_t noise_bursts() const { return noise_bursts_.load(); }

 private:
  void Loop();
  int LineBaud() const;
  void Dispatch(const codec::Bytes& raw, int64_t now_us);

  Options opt_;
  mutable Mutex mu_;
  std::vector<std::shared_ptr<Device>> devices_ GUARDED_BY(mu_);
  int fd_ = -1;  // pty master or connected socket
  int listen_fd_ = -1;
  bool is_pty_ = false;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  codec::FrameScanner scanner_;
  std::deque<TimedBytes> out_;  // the loop thread's
  std::atomic<uint64_t> dropped_{0};
  Noise noise_ GUARDED_BY(mu_);
  uint32_t noise_seed_ GUARDED_BY(mu_) = 0x2545F491u;
  std::vector<HeardFrame> log_ GUARDED_BY(mu_);
  mutable CondVar log_cv_;
  std::atomic<uint64_t> noise_bursts_{0};
  codec::Bytes NoiseBurst() REQUIRES(mu_);
};

// Microseconds from the moment a command of `command_bytes` is handed to the line until the
// last byte of its reply of `reply_bytes` has arrived: both frames' wire time at `baud` (10 bits a
// byte) plus the device's own delay. No wire time when `baud` is not positive.
int64_t ReplyDelayUs(size_t command_bytes, size_t reply_bytes, int baud, int extra_delay_ms);

// Hands one frame from the panel to the devices that hear it (those at its address, or the first
// that answers a broadcast; with `check_baud`, only devices at the line's speed) and passes each
// reply on with the device's own delay in milliseconds (the wire time is the caller's to add).
void RouteFrame(
    const std::vector<std::shared_ptr<Device>>& devs, const codec::Bytes& raw, int line_baud,
    bool check_baud,
    const std::function<void(const std::shared_ptr<Device>&, codec::Bytes, int)>& reply);

// Simulated devices behind an in-memory channel, on the caller's clock: what the panel sends
// reaches the devices at once, and each reply becomes readable when its wire time (and any
// fault delay) has passed on that clock. With a stepped clock, time-outs, retries and back-offs
// run exactly and without waiting. One thread drives the clock, the panel and this bus.
class MemoryBus {
 public:
  explicit MemoryBus(std::function<int64_t()> clock, int baud = 115200);
  MemoryBus(const MemoryBus&) = delete;
  MemoryBus& operator=(const MemoryBus&) = delete;

  void Add(std::shared_ptr<Device> d);  // the device takes the bus's clock
  osdp_channel Channel(int id = 1);     // for osdp_pd_info_t; valid while the bus lives
  // Bytes that reach the panel now, as line noise would.
  void Inject(codec::Bytes bytes);

  struct Sent {
    int64_t at_ms;
    codec::Bytes bytes;
  };
  const std::vector<Sent>& sent() const { return sent_; }  // every write of the panel

 private:
  static int Send(void* data, uint8_t* buf, int len);
  static int Recv(void* data, uint8_t* buf, int maxlen);
  static void Flush(void* data);
  void Deliver();

  std::function<int64_t()> clock_;
  int baud_;
  std::vector<std::shared_ptr<Device>> devices_;
  codec::FrameScanner scanner_;
  std::deque<TimedBytes> out_;
  codec::Bytes rx_;
  std::vector<Sent> sent_;
};

}  // namespace acs::osdp::sim
