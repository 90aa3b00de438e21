// The control panel behind osdp.h: one state machine per PD (bring-up, secure channel, polling,
// commands, file transfer), one exchange at a time per channel, and the C entry points.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <atomic>
#include <vector>

#include "osdp/codec/codec.h"
#include "osdp/lib/osdp.h"
#include "osdp/sc/secure_channel.h"

static_assert(sizeof(osdp_cmd) == 80);
static_assert(offsetof(osdp_cmd, output) == 8);
static_assert(offsetof(osdp_cmd, output.timer_count) == 10);
static_assert(offsetof(osdp_cmd, led.temporary.timer_count) == 16);
static_assert(offsetof(osdp_cmd, led.permanent.control_code) == 18);
static_assert(offsetof(osdp_cmd, text.length) == 13);
static_assert(offsetof(osdp_cmd, text.data) == 14);
static_assert(offsetof(osdp_cmd, keyset.data) == 10);
static_assert(offsetof(osdp_cmd, comset.baud_rate) == 12);
static_assert(offsetof(osdp_cmd, mfg.data) == 12);
static_assert(offsetof(osdp_cmd, mfg.length) == 76);
static_assert(offsetof(osdp_cmd, file_tx.flags) == 12);
static_assert(sizeof(osdp_event) == 144);
static_assert(offsetof(osdp_event, cardread.length) == 20);
static_assert(offsetof(osdp_event, cardread.data) == 24);
static_assert(offsetof(osdp_event, keypress.data) == 16);
static_assert(offsetof(osdp_event, mfgrep.length) == 12);
static_assert(offsetof(osdp_event, mfgrep.data) == 13);
static_assert(offsetof(osdp_event, status.report) == 16);
static_assert(offsetof(osdp_event, pdid.firmware_version) == 24);
static_assert(offsetof(osdp_event, pdcap.caps) == 8);
static_assert(offsetof(osdp_event, comset.address) == 12);
static_assert(offsetof(osdp_event, link_stats.errors) == 20);
static_assert(offsetof(osdp_event, notif.arg1) == 16);

namespace acs::osdp::cp {
namespace {

constexpr int kLogErr = 3, kLogWarn = 4, kLogNotice = 5, kLogInfo = 6, kLogDebug = 7;
constexpr const char* kModCp = "osdp_cp.c";
constexpr const char* kModPhy = "osdp_phy.c";
constexpr const char* kModFile = "osdp_file.c";

constexpr int kDefaultRespTimeoutMs = 200;
constexpr int64_t kOfflineRetryMs = 1000;
constexpr int64_t kPollIntervalMs = 20;
constexpr int64_t kBusyRetryMs = 50;
constexpr int kMaxRetries = 2;
constexpr size_t kMaxQueuedCommands = 32;
constexpr int64_t kLinkStatsWindowMs = 10000;
constexpr int kFileFragmentMax = 256;
constexpr int kFileMaxErrors = 10;
constexpr int kFileKeepAliveMax = 100;
constexpr size_t kRecvChunk = 256;
constexpr size_t kRecvBudget = 4096;
constexpr uint32_t kSettableFlags = OSDP_FLAG_ENFORCE_SECURE | OSDP_FLAG_INSTALL_MODE |
                                    OSDP_FLAG_IGN_UNSOLICITED | OSDP_FLAG_ENABLE_NOTIFICATION |
                                    OSDP_FLAG_CAPTURE_PACKETS | OSDP_FLAG_ALLOW_EMPTY_ENCRYPTED_DATA_BLOCK |
                                    OSDP_FLAG_TRY_SCBKD | OSDP_FLAG_START_DISABLED;

std::atomic<osdp_log_callback_t> g_log_cb{nullptr};

void Log(int level, const char* mod, unsigned long line, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void Log(int level, const char* mod, unsigned long line, const char* fmt, ...) {
  osdp_log_callback_t cb = g_log_cb.load();
  if (cb == nullptr) return;
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  cb(level, mod, line, buf);
}
#define CP_LOG(level, mod, ...) Log(level, mod, __LINE__, __VA_ARGS__)

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

enum class PdState { kDisabled, kOffline, kIdReq, kCapReq, kScChlng, kScScrypt, kKeysetInstall, kOnline };

const char* StateName(PdState s) {
  switch (s) {
    case PdState::kDisabled: return "disabled";
    case PdState::kOffline: return "offline";
    case PdState::kIdReq: return "id";
    case PdState::kCapReq: return "cap";
    case PdState::kScChlng: return "sc-chlng";
    case PdState::kScScrypt: return "sc-scrypt";
    case PdState::kKeysetInstall: return "keyset-install";
    case PdState::kOnline: return "online";
  }
  return "?";
}

// Where a bring-up step leads when its exchange succeeds and when it fails.
struct Transition {
  PdState next_on_ok;
  PdState next_on_error;
};

Transition TransitionOf(PdState s) {
  switch (s) {
    case PdState::kIdReq: return {PdState::kCapReq, PdState::kOffline};
    case PdState::kCapReq: return {PdState::kScChlng, PdState::kOffline};  // or online without SC
    case PdState::kScChlng: return {PdState::kScScrypt, PdState::kScChlng};  // next key, else give up
    case PdState::kScScrypt: return {PdState::kOnline, PdState::kScChlng};
    case PdState::kKeysetInstall: return {PdState::kScChlng, PdState::kOnline};
    default: return {s, PdState::kOffline};
  }
}

// The base keys a handshake may be tried with: the configured key, the standard's default key, and
// the new key of a KEYSET whose answer was lost (the device may already use it).
enum class KeyKind : uint8_t { kScbk, kDefault, kUnconfirmed };

const char* KeyName(KeyKind k) {
  return k == KeyKind::kDefault ? "SCBK-D" : k == KeyKind::kScbk ? "SCBK" : "unconfirmed new SCBK";
}

enum class ExKind { kBringUp, kPoll, kApp, kKeysetInternal, kFile };

struct Exchange {
  ExKind kind = ExKind::kPoll;
  uint8_t code = 0;
  uint8_t sqn = 0;
  Bytes wire;
  int64_t sent_at = 0;
  int64_t resend_at = 0;  // BUSY: resend after this time
  int retries = 0;
  int max_retries = kMaxRetries;
  osdp_cmd app{};
  int file_len = 0;
};

struct FileTx {
  bool has_ops = false;
  osdp_file_ops ops{};
  int state = OSDP_FILE_TX_STATE_IDLE;
  int id = 0;
  int size = 0;
  int offset = 0;
  int errors = 0;
  int consecutive_errors = 0;
  int keepalives = 0;
  uint8_t action = 0;
  bool open = false;
  int fragment_max = kFileFragmentMax;
  int64_t next_at = 0;
  bool interleave_turn = false;
};

struct ChannelKey {
  void* data;
  int id;
  bool operator<(const ChannelKey& o) const { return data != o.data ? data < o.data : id < o.id; }
};

struct Pd {
  int index = 0;
  uint8_t address = 0;
  int baud = 9600;
  uint32_t flags = 0;
  bool has_scbk = false;
  sc::Block scbk{};
  osdp_channel channel{};
  PdState state = PdState::kOffline;
  int64_t wait_until = 0;
  int64_t next_poll_at = 0;
  uint8_t sqn = 0;
  bool online = false;
  std::deque<osdp_cmd> queue;

  // Secure channel.
  sc::Session session;
  bool sc_on_default = false;
  std::vector<KeyKind> key_attempts;
  size_t attempt = 0;
  sc::Rnd rnd_a{};
  sc::SessionKeys hs_keys;
  sc::Block server_cryptogram{};
  bool keyset_pending = false;   // an app KEYSET is in flight
  sc::Block keyset_new{};
  bool has_unconfirmed = false;  // a KEYSET went out but its answer never came
  sc::Block unconfirmed{};

  // Health and statistics.
  int timeout_streak = 0;
  int64_t link_ts = 0, bus_ts = 0, last_cmd_ts = 0;
  int64_t stats_start = 0;
  uint32_t stats_total = 0, stats_timeouts = 0, stats_errors = 0;

  FileTx ft;

  ~Pd() {
    sc::Wipe(scbk);
    sc::Wipe(keyset_new);
    sc::Wipe(unconfirmed);
    hs_keys.Wipe();
  }
  ChannelKey key() const { return {channel.data, channel.id}; }
  bool notify() const { return (flags & OSDP_FLAG_ENABLE_NOTIFICATION) != 0; }
};

struct ChannelState {
  FrameScanner scanner;
  Pd* busy = nullptr;
  Exchange ex;
  size_t rr_next = 0;
};

uint8_t NextSqn(uint8_t s) { return s >= 3 ? 1 : uint8_t(s + 1); }

class ControlPanel {
 public:
  explicit ControlPanel(int n, const osdp_pd_info_t* info) {
    const int64_t now = SteadyMs();
    for (int i = 0; i < n; ++i) {
      auto pd = std::make_unique<Pd>();
      pd->index = i;
      pd->address = uint8_t(info[i].address & 0x7F);
      pd->baud = info[i].baud_rate;
      pd->flags = uint32_t(info[i].flags);
      pd->channel = info[i].channel;
      if (info[i].scbk != nullptr) {
        pd->has_scbk = true;
        std::memcpy(pd->scbk.data(), info[i].scbk, sc::kKeyLen);
      }
      pd->stats_start = now;
      if (pd->flags & OSDP_FLAG_START_DISABLED) {
        pd->state = PdState::kDisabled;
      } else {
        pd->state = PdState::kOffline;
        pd->wait_until = now;
      }
      channels_[pd->key()];
      pds_.push_back(std::move(pd));
    }
  }

  int count() const { return int(pds_.size()); }
  Pd* pd(int i) { return (i >= 0 && i < count()) ? pds_[size_t(i)].get() : nullptr; }

  void SetEventCallback(osdp_event_callback_t cb, void* arg) {
    event_cb_ = cb;
    event_arg_ = arg;
  }
  int resp_timeout() const { return resp_timeout_ms_; }
  int SetRespTimeout(int ms) {
    if (ms < 1 || ms > 60000) return -1;
    resp_timeout_ms_ = ms;
    return 0;
  }
  void SetStaleRxTolerance(bool on) { stale_rx_tolerance_ = on; }

  void Refresh() {
    const int64_t now = SteadyMs();
    for (auto& p : pds_) RollLinkStats(*p, now);
    for (auto& [key, ch] : channels_) {
      if (ch.busy != nullptr) Service(ch, now);
      if (ch.busy == nullptr) StartNext(key, ch, now);
    }
  }

  void StatusMask(uint8_t* mask) {
    std::memset(mask, 0, 16);
    for (auto& p : pds_) {
      if (p->index < 128 && p->online) mask[p->index / 8] |= uint8_t(1u << (p->index % 8));
    }
  }

  int Submit(int i, const osdp_cmd* cmd) {
    Pd* p = pd(i);
    if (p == nullptr || cmd == nullptr) return -1;
    if (!ValidCommand(*p, *cmd)) return -1;
    if (cmd->id == OSDP_CMD_FILE_TX && (cmd->file_tx.flags & OSDP_CMD_FILE_TX_FLAG_CANCEL)) {
      CancelFileTx(*p, "cancelled by request");
      return 0;
    }
    if (p->state != PdState::kOnline) {
      CP_LOG(kLogWarn, kModCp, "PD %d: command %d refused, PD not online", p->index, cmd->id);
      return -1;
    }
    if (p->queue.size() >= kMaxQueuedCommands) {
      CP_LOG(kLogWarn, kModCp, "PD %d: command queue full", p->index);
      return -1;
    }
    p->queue.push_back(*cmd);
    return 0;
  }

  int Flush(int i) {
    Pd* p = pd(i);
    if (p == nullptr) return -1;
    int n = int(p->queue.size());
    for (auto& c : p->queue) sc::Wipe(std::span<uint8_t>(c.raw, sizeof c.raw));
    p->queue.clear();
    return n;
  }

  int Enable(int i) {
    Pd* p = pd(i);
    if (p == nullptr || p->state != PdState::kDisabled) return -1;
    p->state = PdState::kOffline;
    p->wait_until = SteadyMs();
    CP_LOG(kLogInfo, kModCp, "PD %d enabled", p->index);
    return 0;
  }

  int Disable(int i) {
    Pd* p = pd(i);
    if (p == nullptr || p->state == PdState::kDisabled) return -1;
    GoOffline(*p, SteadyMs(), "disabled");
    p->state = PdState::kDisabled;
    Flush(i);
    return 0;
  }

  int ModifyFlag(int i, uint32_t flags, bool set) {
    Pd* p = pd(i);
    if (p == nullptr || flags == 0 || (flags & ~kSettableFlags) != 0) return -1;
    if (set) {
      p->flags |= flags;
    } else {
      p->flags &= ~flags;
    }
    // Enforcing the secure channel on a PD that runs without one restarts its bring-up, so that no
    // further command goes out in plain text.
    if (set && (flags & OSDP_FLAG_ENFORCE_SECURE) && p->state == PdState::kOnline && !p->session.active()) {
      CP_LOG(kLogNotice, kModCp, "PD %d: secure channel now enforced, restarting", p->index);
      GoOffline(*p, SteadyMs(), "secure channel enforced");
      p->wait_until = SteadyMs();
    }
    return 0;
  }

  int SetChannel(int i, const osdp_channel* c) {
    Pd* p = pd(i);
    if (p == nullptr || c == nullptr || c->send == nullptr || c->recv == nullptr) return -1;
    if (FileTxRunning(*p)) return -1;
    auto it = channels_.find(p->key());
    if (it != channels_.end() && it->second.busy == p) {
      it->second.busy = nullptr;
      it->second.scanner.Clear();
    }
    p->channel = *c;
    channels_[p->key()];
    // Drop channel states that no PD uses any more.
    for (auto ci = channels_.begin(); ci != channels_.end();) {
      bool used = false;
      for (auto& q : pds_) used = used || !(q->key() < ci->first || ci->first < q->key());
      if (!used && ci->second.busy == nullptr) {
        ci = channels_.erase(ci);
      } else {
        ++ci;
      }
    }
    CP_LOG(kLogInfo, kModCp, "PD %d moved to channel %d", p->index, c->id);
    return 0;
  }

  int RegisterFileOps(int i, const osdp_file_ops* ops) {
    Pd* p = pd(i);
    if (p == nullptr || ops == nullptr || ops->open == nullptr || ops->read == nullptr ||
        ops->close == nullptr) {
      return -1;
    }
    if (FileTxRunning(*p)) return -1;
    p->ft.ops = *ops;
    p->ft.has_ops = true;
    return 0;
  }

  int FileStatus(int i, int* size, int* offset, int* state, int* errors, uint32_t* flags) {
    Pd* p = pd(i);
    if (p == nullptr || !p->ft.has_ops) return -1;
    if (size) *size = p->ft.size;
    if (offset) *offset = p->ft.offset;
    if (state) *state = p->ft.state;
    if (errors) *errors = p->ft.errors;
    if (flags) {
      uint32_t f = 0;
      if (!(p->ft.action & kFtActionInterleave)) f |= OSDP_FILE_TX_FLAG_EXCLUSIVE;
      if (p->ft.action & kFtActionLeaveSecure) f |= OSDP_FILE_TX_FLAG_PLAIN_TEXT;
      if (p->ft.action & kFtActionPollResponse) f |= OSDP_FILE_TX_FLAG_POLL_RESP;
      *flags = f;
    }
    return 0;
  }

  static bool FileTxRunning(const Pd& p) {
    return p.ft.state == OSDP_FILE_TX_STATE_IN_PROGRESS || p.ft.state == OSDP_FILE_TX_STATE_KEEP_ALIVE;
  }

  void Teardown() {
    for (auto& p : pds_) {
      if (p->ft.open) {
        p->ft.ops.close(p->ft.ops.arg);
        p->ft.open = false;
      }
      p->session.Reset();
    }
  }

 private:
  // ---- Events ----

  void Emit(Pd& p, osdp_event& ev) {
    if (event_cb_ != nullptr) event_cb_(event_arg_, p.index, &ev);
    sc::Wipe(std::span<uint8_t>(ev.raw, sizeof ev.raw));
  }

  void Notify(Pd& p, uint32_t type, int32_t a0, int32_t a1) {
    if (!p.notify()) return;
    osdp_event ev{};
    ev.type = OSDP_EVENT_NOTIFICATION;
    ev.notif = {type, a0, a1};
    Emit(p, ev);
  }

  void RollLinkStats(Pd& p, int64_t now) {
    if (now - p.stats_start < kLinkStatsWindowMs) return;
    if (p.state != PdState::kDisabled) {
      osdp_event ev{};
      ev.type = OSDP_EVENT_STATUS_LINK_STATS;
      ev.link_stats = {uint32_t(kLinkStatsWindowMs / 1000), p.stats_total, p.stats_timeouts, p.stats_errors};
      Emit(p, ev);
    }
    p.stats_start = now;
    p.stats_total = p.stats_timeouts = p.stats_errors = 0;
  }

  // ---- Validation ----

  bool ValidCommand(Pd& p, const osdp_cmd& c) {
    switch (c.id) {
      case OSDP_CMD_OUTPUT:
      case OSDP_CMD_LED:
      case OSDP_CMD_BUZZER:
      case OSDP_CMD_COMSET:
      case OSDP_CMD_ABORT:
        return true;
      case OSDP_CMD_TEXT:
        return c.text.length <= OSDP_CMD_TEXT_MAX_LEN;
      case OSDP_CMD_MFG:
        return c.mfg.length <= OSDP_CMD_MFG_MAX_DATALEN;
      case OSDP_CMD_STATUS:
        return c.status.type >= 0 && c.status.type <= 3;
      case OSDP_CMD_KEYSET:
        if (c.keyset.length > OSDP_CMD_KEYSET_KEY_MAX_LEN) return false;
        if (c.keyset.type == 1 && c.keyset.length != sc::kKeyLen) {
          CP_LOG(kLogErr, kModCp, "PD %d: KEYSET refused: base key must be 16 bytes, got %d", p.index,
                 c.keyset.length);
          return false;
        }
        if (!p.session.active()) {
          CP_LOG(kLogErr, kModCp, "PD %d: KEYSET refused: no secure channel", p.index);
          return false;
        }
        return true;
      case OSDP_CMD_FILE_TX:
        if (!p.ft.has_ops) {
          CP_LOG(kLogErr, kModFile, "PD %d: file transfer refused: no file operations registered", p.index);
          return false;
        }
        if (!(c.file_tx.flags & OSDP_CMD_FILE_TX_FLAG_CANCEL) && FileTxRunning(p)) {
          CP_LOG(kLogErr, kModFile, "PD %d: file transfer refused: one is already running", p.index);
          return false;
        }
        return true;
      default:
        return false;
    }
  }

  // ---- Channel servicing ----

  void Send(ChannelState& ch, Pd& p, Exchange ex, int64_t now) {
    ex.sent_at = now;
    ch.scanner.Clear();
    int n = p.channel.send(p.channel.data, ex.wire.data(), int(ex.wire.size()));
    if (n != int(ex.wire.size())) {
      CP_LOG(kLogWarn, kModPhy, "PD %d: send of %zu bytes failed (%d)", p.index, ex.wire.size(), n);
    }
    p.last_cmd_ts = now;
    ch.ex = std::move(ex);
    ch.busy = &p;
  }

  void Resend(ChannelState& ch, int64_t now) {
    Pd& p = *ch.busy;
    ch.ex.sent_at = now;
    ch.ex.resend_at = 0;
    ch.scanner.Clear();
    p.channel.send(p.channel.data, ch.ex.wire.data(), int(ch.ex.wire.size()));
    p.last_cmd_ts = now;
  }

  void Service(ChannelState& ch, int64_t now) {
    Pd& p = *ch.busy;
    if (ch.ex.resend_at != 0) {
      if (now >= ch.ex.resend_at) Resend(ch, now);
      return;
    }
    uint8_t buf[kRecvChunk];
    size_t total = 0;
    while (total < kRecvBudget) {
      int n = p.channel.recv(p.channel.data, buf, int(sizeof buf));
      if (n <= 0) break;
      total += size_t(n);
      ch.scanner.Append(std::span<const uint8_t>(buf, size_t(n)));
    }
    if (total > 0) p.bus_ts = now;
    for (;;) {
      auto out = ch.scanner.Next();
      if (out.step == FrameScanner::Step::kNeedMore) break;
      if (out.step == FrameScanner::Step::kDropped) {
        CP_LOG(kLogDebug, kModPhy, "PD %d: dropped input (%s, length %zu)", p.index, out.reason, out.declared_len);
        if (std::strcmp(out.reason, "frame too long") == 0) {
          CP_LOG(kLogWarn, kModPhy, "PD %d: frame of %zu bytes exceeds the maximum, dropped", p.index,
                 out.declared_len);
        }
        continue;
      }
      auto f = DecodeFrame(out.frame);
      if (!f.ok()) continue;
      if (!f->is_reply()) continue;  // a command on the bus (our own echo or another panel's)
      const bool for_us = (f->addr & 0x7F) == ExpectedReplyAddr(p, ch.ex) && f->sqn == ch.ex.sqn;
      if (!for_us) {
        if (stale_rx_tolerance_) {
          CP_LOG(kLogDebug, kModPhy, "PD %d: skipped stale reply from 0x%02X sqn %d", p.index, f->addr, f->sqn);
          continue;
        }
        CP_LOG(kLogWarn, kModPhy, "PD %d: unexpected reply from 0x%02X sqn %d", p.index, f->addr, f->sqn);
        ExchangeError(ch, now, "unexpected reply");
        return;
      }
      HandleReply(ch, *f, now);
      return;
    }
    // The reply time-out runs from the moment the frame has left the line at the PD's speed.
    const int64_t wire_ms = p.baud > 0 ? int64_t(ch.ex.wire.size()) * 10000 / p.baud : 0;
    if (now - ch.ex.sent_at >= resp_timeout_ms_ + wire_ms) ExchangeTimeout(ch, now);
  }

  static uint8_t ExpectedReplyAddr(const Pd& p, const Exchange& ex) {
    if (ex.code == kCmdComset && ex.wire.size() > 1 && ex.wire[1] == kAddrBroadcast) return kAddrBroadcast;
    return p.address;
  }

  void ExchangeTimeout(ChannelState& ch, int64_t now) {
    Pd& p = *ch.busy;
    ++p.timeout_streak;
    ++p.stats_timeouts;
    ++p.stats_total;
    if (ch.ex.kind == ExKind::kFile) ++p.ft.errors;
    if (ch.ex.retries < ch.ex.max_retries) {
      ++ch.ex.retries;
      CP_LOG(kLogDebug, kModPhy, "PD %d: %s timed out, retry %d", p.index, CommandName(ch.ex.code).c_str(),
             ch.ex.retries);
      Resend(ch, now);
      return;
    }
    CP_LOG(p.online ? kLogWarn : kLogDebug, kModCp, "PD %d: no reply to %s in state %s", p.index,
           CommandName(ch.ex.code).c_str(), StateName(p.state));
    ch.busy = nullptr;
    GoOffline(p, now, "no reply");
  }

  void ExchangeError(ChannelState& ch, int64_t now, const char* why) {
    Pd& p = *ch.busy;
    ++p.stats_errors;
    ++p.stats_total;
    if (ch.ex.retries < ch.ex.max_retries) {
      ++ch.ex.retries;
      Resend(ch, now);
      return;
    }
    CP_LOG(kLogWarn, kModCp, "PD %d: %s failed: %s", p.index, CommandName(ch.ex.code).c_str(), why);
    ch.busy = nullptr;
    GoOffline(p, now, why);
  }

  // ---- State changes ----

  void GoOnline(Pd& p, int64_t now) {
    p.state = PdState::kOnline;
    p.next_poll_at = now;
    if (!p.online) {
      p.online = true;
      CP_LOG(kLogInfo, kModCp, "PD %d online (address %d, secure %s)", p.index, p.address,
             p.session.active() ? (p.sc_on_default ? "SCBK-D" : "SCBK") : "off");
      Notify(p, OSDP_NOTIFICATION_PD_STATUS, 1, 0);
    }
  }

  void LoseSecureChannel(Pd& p) {
    if (p.session.active()) {
      p.session.Reset();
      Notify(p, OSDP_NOTIFICATION_SC_STATUS, 0, 0);
    }
    p.sc_on_default = false;
    if (p.keyset_pending) {
      p.unconfirmed = p.keyset_new;
      p.has_unconfirmed = true;
      sc::Wipe(p.keyset_new);
    }
    p.keyset_pending = false;
  }

  void GoOffline(Pd& p, int64_t now, const char* why) {
    auto it = channels_.find(p.key());
    if (it != channels_.end() && it->second.busy == &p) it->second.busy = nullptr;
    LoseSecureChannel(p);
    if (FileTxRunning(p)) CancelFileTx(p, "PD went offline");
    Flush(p.index);
    if (p.online) {
      p.online = false;
      CP_LOG(kLogWarn, kModCp, "PD %d offline: %s", p.index, why);
      Notify(p, OSDP_NOTIFICATION_PD_STATUS, 0, 0);
    }
    if (p.state != PdState::kDisabled) {
      p.state = PdState::kOffline;
      p.wait_until = now + kOfflineRetryMs;
    }
  }

  // Bring-up done up to capabilities: start the secure channel when one is asked for.
  void AfterCapabilities(Pd& p, int64_t now) {
    p.key_attempts.clear();
    if (p.has_scbk) p.key_attempts.push_back(KeyKind::kScbk);
    if (p.has_unconfirmed) p.key_attempts.push_back(KeyKind::kUnconfirmed);
    if (p.flags & (OSDP_FLAG_TRY_SCBKD | OSDP_FLAG_INSTALL_MODE)) p.key_attempts.push_back(KeyKind::kDefault);
    p.attempt = 0;
    if (!p.key_attempts.empty()) {
      p.state = PdState::kScChlng;
      return;
    }
    if (p.flags & OSDP_FLAG_ENFORCE_SECURE) {
      CP_LOG(kLogErr, kModCp, "PD %d: secure channel enforced but no key configured; not used in plain text",
             p.index);
      GoOffline(p, now, "no key for enforced secure channel");
      return;
    }
    GoOnline(p, now);
  }

  // A handshake attempt failed: try the next key, else run without (unless enforced).
  void NextKeyAttempt(Pd& p, int64_t now, const char* why) {
    CP_LOG(kLogNotice, kModCp, "PD %d: secure channel attempt with %s failed: %s", p.index,
           KeyName(p.key_attempts[p.attempt]), why);
    p.hs_keys.Wipe();
    ++p.attempt;
    if (p.attempt < p.key_attempts.size()) {
      p.state = PdState::kScChlng;
      return;
    }
    if (p.flags & OSDP_FLAG_ENFORCE_SECURE) {
      GoOffline(p, now, "secure channel could not be established");
      return;
    }
    CP_LOG(kLogWarn, kModCp, "PD %d: continuing without secure channel", p.index);
    GoOnline(p, now);
  }

  // ---- Building the next exchange ----

  bool Due(Pd& p, int64_t now) {
    switch (p.state) {
      case PdState::kDisabled: return false;
      case PdState::kOffline:
        if (now < p.wait_until) return false;
        p.state = PdState::kIdReq;
        p.sqn = 0;
        return true;
      case PdState::kOnline:
        if (!p.queue.empty()) return true;
        if (FileTxRunning(p)) return now >= p.ft.next_at;
        return now >= p.next_poll_at;
      default: return true;
    }
  }

  void StartNext(const ChannelKey& key, ChannelState& ch, int64_t now) {
    const size_t n = pds_.size();
    for (size_t k = 0; k < n; ++k) {
      size_t i = (ch.rr_next + k) % n;
      Pd& p = *pds_[i];
      if (p.key() < key || key < p.key()) continue;
      if (!Due(p, now)) continue;
      ch.rr_next = (i + 1) % n;
      std::optional<Exchange> ex = Build(p, now);
      if (ex) {
        Send(ch, p, std::move(*ex), now);
        return;
      }
    }
  }

  Bytes MakeFrame(Pd& p, uint8_t code, Bytes data, Bytes scb = {}) {
    FrameSpec s;
    s.addr = p.address;
    s.sqn = p.sqn;
    s.code = code;
    s.data = std::move(data);
    if (p.session.active()) return p.session.Seal(std::move(s), false);
    s.scb = std::move(scb);
    return EncodeFrame(s);
  }

  std::optional<Exchange> Build(Pd& p, int64_t now) {
    Exchange ex;
    ex.sqn = p.sqn;
    switch (p.state) {
      case PdState::kIdReq:
        ex.kind = ExKind::kBringUp;
        ex.code = kCmdId;
        ex.max_retries = 0;
        ex.wire = MakeFrame(p, kCmdId, {0x00});
        return ex;
      case PdState::kCapReq:
        ex.kind = ExKind::kBringUp;
        ex.code = kCmdCap;
        ex.wire = MakeFrame(p, kCmdCap, {0x00});
        return ex;
      case PdState::kScChlng: {
        ex.kind = ExKind::kBringUp;
        ex.code = kCmdChlng;
        if (!sc::RandomBytes(p.rnd_a).ok()) {
          GoOffline(p, now, "random source failed");
          return std::nullopt;
        }
        const bool def = p.key_attempts[p.attempt] == KeyKind::kDefault;
        p.session.Reset();
        ex.wire = MakeFrame(p, kCmdChlng, Bytes(p.rnd_a.begin(), p.rnd_a.end()),
                        {3, kScs11, def ? sc::kKeyTypeDefault : sc::kKeyTypeScbk});
        return ex;
      }
      case PdState::kScScrypt: {
        ex.kind = ExKind::kBringUp;
        ex.code = kCmdScrypt;
        const bool def = p.key_attempts[p.attempt] == KeyKind::kDefault;
        ex.wire = MakeFrame(p, kCmdScrypt, Bytes(p.server_cryptogram.begin(), p.server_cryptogram.end()),
                        {3, kScs13, def ? sc::kKeyTypeDefault : sc::kKeyTypeScbk});
        return ex;
      }
      case PdState::kKeysetInstall: {
        ex.kind = ExKind::kKeysetInternal;
        ex.code = kCmdKeyset;
        Bytes d = EncodeKeySet({1, Bytes(p.scbk.begin(), p.scbk.end())});
        ex.wire = MakeFrame(p, kCmdKeyset, std::move(d));
        return ex;
      }
      case PdState::kOnline:
        return BuildOnline(p, now);
      default:
        return std::nullopt;
    }
  }

  std::optional<Exchange> BuildOnline(Pd& p, int64_t now) {
    Exchange ex;
    ex.sqn = p.sqn;
    const bool file_turn = FileTxRunning(p) && now >= p.ft.next_at &&
                           !(p.ft.interleave_turn && !p.queue.empty());
    if (file_turn) {
      p.ft.interleave_turn = (p.ft.action & kFtActionInterleave) != 0;
      return BuildFileFragment(p, now);
    }
    p.ft.interleave_turn = false;
    if (!p.queue.empty()) {
      osdp_cmd c = p.queue.front();
      p.queue.pop_front();
      if (c.id == OSDP_CMD_FILE_TX) {
        StartFileTx(p, c.file_tx.id, now);
        return std::nullopt;
      }
      ex.kind = ExKind::kApp;
      ex.app = c;
      uint8_t code = 0;
      Bytes data = EncodeApp(p, c, &code);
      ex.code = code;
      ex.wire = MakeFrame(p, code, std::move(data));
      if (code == kCmdComset && c.comset.address == kAddrBroadcast && !p.session.active()) {
        ex.wire[1] = kAddrBroadcast;  // the broadcast form; a secured frame stays addressed to the PD
        FixCheck(ex.wire);
      }
      sc::Wipe(std::span<uint8_t>(c.raw, sizeof c.raw));
      return ex;
    }
    ex.kind = ExKind::kPoll;
    ex.code = kCmdPoll;
    ex.wire = MakeFrame(p, kCmdPoll, {});
    p.next_poll_at = now + kPollIntervalMs;
    return ex;
  }

  // Re-computes the check bytes after the address byte was changed (plain frames only).
  static void FixCheck(Bytes& f) {
    if (f[4] & kCtrlCrc) {
      uint16_t crc = Crc16(std::span<const uint8_t>(f.data(), f.size() - 2));
      f[f.size() - 2] = uint8_t(crc);
      f[f.size() - 1] = uint8_t(crc >> 8);
    } else {
      f.back() = Checksum(std::span<const uint8_t>(f.data(), f.size() - 1));
    }
  }

  Bytes EncodeApp(Pd& p, const osdp_cmd& c, uint8_t* code) {
    switch (c.id) {
      case OSDP_CMD_OUTPUT:
        *code = kCmdOut;
        return EncodeOutput({c.output.output_no, c.output.control_code, c.output.timer_count});
      case OSDP_CMD_LED: {
        *code = kCmdLed;
        LedControl l;
        l.reader = c.led.reader;
        l.led_no = c.led.led_number;
        const auto& t = c.led.temporary;
        const auto& m = c.led.permanent;
        l.temporary = {t.control_code, t.on_count, t.off_count, t.on_color, t.off_color, t.timer_count};
        l.permanent = {m.control_code, m.on_count, m.off_count, m.on_color, m.off_color, 0};
        return EncodeLed(l);
      }
      case OSDP_CMD_BUZZER:
        *code = kCmdBuz;
        return EncodeBuzzer({c.buzzer.reader, c.buzzer.control_code, c.buzzer.on_count, c.buzzer.off_count,
                             c.buzzer.rep_count});
      case OSDP_CMD_TEXT:
        *code = kCmdText;
        return EncodeText({c.text.reader, c.text.control_code, c.text.temp_time, c.text.offset_row,
                           c.text.offset_col, Bytes(c.text.data, c.text.data + c.text.length)});
      case OSDP_CMD_KEYSET: {
        *code = kCmdKeyset;
        if (c.keyset.type == 1) {
          std::memcpy(p.keyset_new.data(), c.keyset.data, sc::kKeyLen);
          p.keyset_pending = true;
        }
        return EncodeKeySet({c.keyset.type, Bytes(c.keyset.data, c.keyset.data + c.keyset.length)});
      }
      case OSDP_CMD_COMSET: {
        *code = kCmdComset;
        uint8_t addr = c.comset.address == kAddrBroadcast ? p.address : c.comset.address;
        return EncodeCom({addr, c.comset.baud_rate});
      }
      case OSDP_CMD_MFG:
        *code = kCmdMfg;
        return EncodeMfg({c.mfg.vendor_code, Bytes(c.mfg.data, c.mfg.data + c.mfg.length)});
      case OSDP_CMD_STATUS: {
        static const uint8_t kCodes[] = {kCmdIstat, kCmdOstat, kCmdLstat, kCmdRstat};
        *code = kCodes[c.status.type];
        return {};
      }
      case OSDP_CMD_ABORT:
        *code = kCmdAbort;
        return {};
      default:
        *code = kCmdPoll;
        return {};
    }
  }

  // ---- File transfer ----

  void StartFileTx(Pd& p, int id, int64_t now) {
    FileTx& ft = p.ft;
    int size = 0;
    ft.id = id;
    ft.offset = 0;
    ft.errors = 0;
    ft.consecutive_errors = 0;
    ft.keepalives = 0;
    ft.action = 0;
    ft.fragment_max = kFileFragmentMax;
    if (ft.ops.open(ft.ops.arg, id, &size) < 0 || size < 0) {
      ++ft.errors;
      ft.state = OSDP_FILE_TX_STATE_IDLE;
      CP_LOG(kLogErr, kModFile, "PD %d: file %d could not be opened", p.index, id);
      Notify(p, OSDP_NOTIFICATION_COMMAND, OSDP_CMD_FILE_TX, 0);
      return;
    }
    ft.open = true;
    ft.size = size;
    ft.state = OSDP_FILE_TX_STATE_IN_PROGRESS;
    ft.next_at = now;
    CP_LOG(kLogInfo, kModFile, "PD %d: file %d transfer started, %d bytes", p.index, id, size);
  }

  void CloseFile(Pd& p) {
    if (p.ft.open) {
      p.ft.ops.close(p.ft.ops.arg);
      p.ft.open = false;
    }
  }

  void CancelFileTx(Pd& p, const char* why) {
    if (!FileTxRunning(p)) return;
    CloseFile(p);
    p.ft.state = OSDP_FILE_TX_STATE_IDLE;
    CP_LOG(kLogNotice, kModFile, "PD %d: file transfer stopped at %d of %d: %s", p.index, p.ft.offset, p.ft.size,
           why);
  }

  void FailFileTx(Pd& p, const char* why) {
    ++p.ft.errors;
    CancelFileTx(p, why);
    Notify(p, OSDP_NOTIFICATION_COMMAND, OSDP_CMD_FILE_TX, 0);
  }

  std::optional<Exchange> BuildFileFragment(Pd& p, int64_t now) {
    FileTx& ft = p.ft;
    Exchange ex;
    ex.sqn = p.sqn;
    ex.kind = ExKind::kFile;
    ex.code = kCmdFileTransfer;
    FileFragment frag;
    frag.file_type = uint8_t(ft.id);
    frag.total_size = uint32_t(ft.size);
    frag.offset = uint32_t(ft.offset);
    const int want = std::min(ft.fragment_max, ft.size - ft.offset);
    if (want > 0) {
      uint8_t buf[kFileFragmentMax];
      int n = ft.ops.read(ft.ops.arg, buf, want, ft.offset);
      if (n <= 0 || n > want) {
        FailFileTx(p, "file read failed");
        return std::nullopt;
      }
      frag.data.assign(buf, buf + n);
    }
    ex.file_len = int(frag.data.size());
    ex.wire = MakeFrame(p, kCmdFileTransfer, EncodeFileFragment(frag));
    return ex;
  }

  void HandleFtStatus(Pd& p, const Exchange& ex, const Bytes& data, int64_t now) {
    FileTx& ft = p.ft;
    if (!FileTxRunning(p)) return;
    auto st = ParseFtStatus(data);
    if (!st) {
      ++ft.errors;
      if (++ft.consecutive_errors > kFileMaxErrors) FailFileTx(p, "bad status replies");
      return;
    }
    ft.action = st->action;
    ft.next_at = now + st->delay_ms;
    if (st->max_message > 0) ft.fragment_max = std::clamp<int>(st->max_message, 16, kFileFragmentMax);
    if (st->detail < 0) {
      CP_LOG(kLogErr, kModFile, "PD %d: device refused the file at %d (status %d)", p.index, ft.offset, st->detail);
      FailFileTx(p, "refused by device");
      return;
    }
    ft.consecutive_errors = 0;
    ft.offset += ex.file_len;
    if (ft.offset < ft.size) return;
    if (st->detail == kFtStatusProcessed || st->detail == kFtStatusRebooting) {
      CloseFile(p);
      ft.state = OSDP_FILE_TX_STATE_DONE;
      CP_LOG(kLogInfo, kModFile, "PD %d: file %d transfer done, %d bytes", p.index, ft.id, ft.size);
      Notify(p, OSDP_NOTIFICATION_COMMAND, OSDP_CMD_FILE_TX, 1);
      return;
    }
    ft.state = OSDP_FILE_TX_STATE_KEEP_ALIVE;
    if (++ft.keepalives > kFileKeepAliveMax) FailFileTx(p, "device never finished");
  }

  // ---- Replies ----

  void HandleReply(ChannelState& ch, Frame& f, int64_t now) {
    Pd& p = *ch.busy;
    Exchange ex = std::move(ch.ex);
    ch.busy = nullptr;
    p.link_ts = now;
    ++p.stats_total;

    if (f.code == kReplyBusy) {
      // The device is busy: the same frame goes out again shortly (the busy reply is not secured).
      ch.busy = &p;
      ch.ex = std::move(ex);
      ch.ex.resend_at = now + kBusyRetryMs;
      return;
    }

    Bytes data;
    if (p.session.active() && (f.code != kReplyNak || f.has_mac)) {
      auto opened = p.session.Open(f, true, (p.flags & OSDP_FLAG_ALLOW_EMPTY_ENCRYPTED_DATA_BLOCK) != 0);
      if (!opened.ok()) {
        ++p.stats_errors;
        CP_LOG(kLogErr, kModCp, "PD %d: secure channel broken (%s), restarting", p.index,
               opened.status().message().c_str());
        GoOffline(p, now, "secure channel error");
        p.wait_until = now;
        return;
      }
      data = std::move(*opened);
    } else if (f.has_mac) {
      ++p.stats_errors;
      GoOffline(p, now, "secured reply without a secure channel");
      return;
    } else {
      data = std::move(f.data);
    }
    p.timeout_streak = 0;
    p.sqn = NextSqn(p.sqn);

    if (f.code == kReplyNak) {
      HandleNak(p, ex, data, now);
      return;
    }
    switch (ex.kind) {
      case ExKind::kBringUp: HandleBringUp(p, ex, f, data, now); break;
      case ExKind::kKeysetInternal:
        if (f.code == kReplyAck) {
          CP_LOG(kLogInfo, kModCp, "PD %d: base key installed, restarting secure channel", p.index);
          RestartOnKey(p, now);
        } else {
          GoOnline(p, now);
        }
        break;
      case ExKind::kPoll: HandlePollReply(p, f.code, data); break;
      case ExKind::kApp: HandleAppReply(p, ex, f.code, data, now); break;
      case ExKind::kFile:
        if (f.code == kReplyFtstat) {
          HandleFtStatus(p, ex, data, now);
        } else {
          HandlePollReply(p, f.code, data);
        }
        break;
    }
    sc::Wipe(data);
  }

  // The device accepted a new base key: the secure channel restarts on it.
  void RestartOnKey(Pd& p, int64_t now) {
    LoseSecureChannel(p);
    p.key_attempts = {KeyKind::kScbk};
    p.attempt = 0;
    p.state = PdState::kScChlng;
    (void)now;
  }

  void HandleNak(Pd& p, const Exchange& ex, const Bytes& data, int64_t now) {
    const int code = data.empty() ? 0 : data[0];
    CP_LOG(kLogNotice, kModCp, "PD %d: NAK %d to %s", p.index, code, CommandName(ex.code).c_str());
    switch (ex.kind) {
      case ExKind::kBringUp:
        if (p.state == PdState::kScChlng || p.state == PdState::kScScrypt) {
          NextKeyAttempt(p, now, "refused by device");
          return;
        }
        GoOffline(p, now, "bring-up refused");
        return;
      case ExKind::kKeysetInternal:
        CP_LOG(kLogErr, kModCp, "PD %d: device refused the base key; staying on SCBK-D", p.index);
        GoOnline(p, now);
        return;
      case ExKind::kApp:
        if (ex.app.id == OSDP_CMD_KEYSET) p.keyset_pending = false;
        Notify(p, OSDP_NOTIFICATION_COMMAND, ex.app.id, -code);
        break;
      case ExKind::kFile:
        FailFileTx(p, "refused by device");
        break;
      case ExKind::kPoll:
        break;
    }
    if (code == kNakSequence || code == kNakScUnsupported || code == kNakScRequired) {
      GoOffline(p, now, "session lost");
      p.wait_until = now;
    }
  }

  void HandleBringUp(Pd& p, const Exchange& ex, const Frame& f, const Bytes& data, int64_t now) {
    const Transition tr = TransitionOf(p.state);
    switch (p.state) {
      case PdState::kIdReq: {
        auto id = ParsePdId(data);
        if (f.code != kReplyPdid || !id) {
          GoOffline(p, now, "bad ID reply");
          return;
        }
        osdp_event ev{};
        ev.type = OSDP_EVENT_STATUS_PDID;
        ev.pdid = {id->version, id->model, id->vendor_code, id->serial, id->firmware()};
        Emit(p, ev);
        p.state = tr.next_on_ok;
        return;
      }
      case PdState::kCapReq: {
        if (f.code != kReplyPdcap) {
          GoOffline(p, now, "bad CAP reply");
          return;
        }
        osdp_event ev{};
        ev.type = OSDP_EVENT_STATUS_PDCAP;
        for (const auto& c : ParseCaps(data)) {
          if (c.function_code < OSDP_PD_CAP_SENTINEL) ev.pdcap.caps[c.function_code] = {c.function_code, c.compliance, c.num_items};
        }
        Emit(p, ev);
        AfterCapabilities(p, now);
        return;
      }
      case PdState::kScChlng: {
        if (f.code != kReplyCcrypt || f.scb_type() != kScs12 || data.size() < 32) {
          NextKeyAttempt(p, now, "bad CCRYPT reply");
          return;
        }
        const KeyKind kind = p.key_attempts[p.attempt];
        sc::Rnd rnd_b;
        std::copy(data.begin() + 8, data.begin() + 16, rnd_b.begin());
        const sc::Block& base = kind == KeyKind::kDefault ? sc::DefaultKey()
                                : kind == KeyKind::kUnconfirmed ? p.unconfirmed
                                                                : p.scbk;
        p.hs_keys = sc::DeriveSessionKeys(base, p.rnd_a);
        sc::Block client = sc::ClientCryptogram(p.hs_keys, p.rnd_a, rnd_b);
        if (!std::equal(client.begin(), client.end(), data.begin() + 16)) {
          NextKeyAttempt(p, now, "cryptogram mismatch");
          return;
        }
        p.server_cryptogram = sc::ServerCryptogram(p.hs_keys, p.rnd_a, rnd_b);
        p.state = tr.next_on_ok;
        return;
      }
      case PdState::kScScrypt: {
        if (f.code != kReplyRmacI || f.scb_type() != kScs14 || f.scb.size() < 3 ||
            f.scb[2] != sc::kRmacAccepted || data.size() < 16) {
          NextKeyAttempt(p, now, "server cryptogram refused");
          return;
        }
        sc::Block rmac;
        std::copy(data.begin(), data.begin() + 16, rmac.begin());
        sc::Block want = sc::InitialRmac(p.hs_keys, p.server_cryptogram);
        if (rmac != want) {
          NextKeyAttempt(p, now, "bad initial MAC");
          return;
        }
        p.session.Start(p.hs_keys, rmac);
        p.hs_keys.Wipe();
        const KeyKind kind = p.key_attempts[p.attempt];
        p.sc_on_default = kind == KeyKind::kDefault;
        if (kind == KeyKind::kUnconfirmed) {
          p.scbk = p.unconfirmed;  // the device took the new key after all
          p.has_scbk = true;
        }
        if (kind != KeyKind::kDefault && p.has_unconfirmed) {
          sc::Wipe(p.unconfirmed);
          p.has_unconfirmed = false;
        }
        CP_LOG(kLogInfo, kModCp, "PD %d: secure channel active on %s", p.index, p.sc_on_default ? "SCBK-D" : "SCBK");
        Notify(p, OSDP_NOTIFICATION_SC_STATUS, 1, p.sc_on_default ? 1 : 0);
        if (p.sc_on_default && p.has_scbk) {
          p.state = PdState::kKeysetInstall;
          return;
        }
        GoOnline(p, now);
        return;
      }
      default:
        (void)ex;
        return;
    }
  }

  void EmitStatus(Pd& p, uint32_t type, const Bytes& data) {
    osdp_event ev{};
    ev.type = OSDP_EVENT_STATUS;
    ev.status.type = type;
    const size_t n = std::min<size_t>(data.size(), OSDP_EVENT_STATUS_MAX_LEN);
    ev.status.nr_entries = int32_t(n);
    std::memcpy(ev.status.report, data.data(), n);
    Emit(p, ev);
  }

  // Replies that may come to any command: card data, keys, status reports.
  bool HandleReport(Pd& p, uint8_t code, const Bytes& data) {
    switch (code) {
      case kReplyRaw: {
        auto c = ParseRaw(data);
        if (!c) return true;
        osdp_event ev{};
        ev.type = OSDP_EVENT_CARDREAD;
        ev.cardread.reader_no = c->reader;
        ev.cardread.format = c->format;
        ev.cardread.direction = 0;
        ev.cardread.length = c->bit_count;
        std::memcpy(ev.cardread.data, c->data.data(), std::min<size_t>(c->data.size(), OSDP_EVENT_CARDREAD_MAX_DATALEN));
        sc::Wipe(c->data);
        Emit(p, ev);
        return true;
      }
      case kReplyKeypad: {
        auto k = ParseKeypad(data);
        if (!k) return true;
        osdp_event ev{};
        ev.type = OSDP_EVENT_KEYPRESS;
        ev.keypress.reader_no = k->reader;
        const size_t n = std::min<size_t>(k->digits.size(), OSDP_EVENT_KEYPRESS_MAX_DATALEN);
        ev.keypress.length = int32_t(n);
        std::memcpy(ev.keypress.data, k->digits.data(), n);
        sc::Wipe(k->digits);
        Emit(p, ev);
        return true;
      }
      case kReplyIstatr: EmitStatus(p, OSDP_STATUS_REPORT_INPUT, data); return true;
      case kReplyOstatr: EmitStatus(p, OSDP_STATUS_REPORT_OUTPUT, data); return true;
      case kReplyLstatr: EmitStatus(p, OSDP_STATUS_REPORT_LOCAL, data); return true;
      case kReplyRstatr: EmitStatus(p, OSDP_STATUS_REPORT_REMOTE, data); return true;
      default: return false;
    }
  }

  void HandlePollReply(Pd& p, uint8_t code, const Bytes& data) {
    if (code == kReplyAck) return;
    if (p.flags & OSDP_FLAG_IGN_UNSOLICITED) return;
    if (!HandleReport(p, code, data)) {
      CP_LOG(kLogDebug, kModCp, "PD %d: unexpected %s to POLL", p.index, ReplyName(code).c_str());
    }
  }

  void HandleAppReply(Pd& p, const Exchange& ex, uint8_t code, const Bytes& data, int64_t now) {
    Notify(p, OSDP_NOTIFICATION_COMMAND, ex.app.id, 1);
    switch (code) {
      case kReplyAck:
        if (ex.app.id == OSDP_CMD_KEYSET && p.keyset_pending) {
          p.scbk = p.keyset_new;
          p.has_scbk = true;
          sc::Wipe(p.keyset_new);
          CP_LOG(kLogInfo, kModCp, "PD %d: new base key accepted, restarting secure channel", p.index);
          RestartOnKey(p, now);
        }
        return;
      case kReplyCom: {
        auto c = ParseCom(data);
        if (!c) return;
        osdp_event ev{};
        ev.type = OSDP_EVENT_STATUS_COMSET;
        ev.comset = {int32_t(c->baud), int32_t(c->address)};
        if (c->address < kAddrBroadcast) p.address = c->address;
        p.baud = int(c->baud);
        CP_LOG(kLogInfo, kModCp, "PD %d: communication set to address %d, %u baud", p.index, c->address, c->baud);
        Emit(p, ev);
        return;
      }
      case kReplyMfgrep: {
        auto m = ParseMfg(data);
        if (!m) return;
        osdp_event ev{};
        ev.type = OSDP_EVENT_MFGREP;
        ev.mfgrep.vendor_code = m->vendor_code;
        const size_t n = std::min<size_t>(m->data.size(), OSDP_EVENT_MFGREP_MAX_DATALEN);
        ev.mfgrep.length = uint8_t(n);
        std::memcpy(ev.mfgrep.data, m->data.data(), n);
        Emit(p, ev);
        return;
      }
      default:
        if (!HandleReport(p, code, data)) {
          CP_LOG(kLogDebug, kModCp, "PD %d: %s to %s", p.index, ReplyName(code).c_str(), CommandName(ex.code).c_str());
        }
    }
  }

  std::vector<std::unique_ptr<Pd>> pds_;
  std::map<ChannelKey, ChannelState> channels_;
  osdp_event_callback_t event_cb_ = nullptr;
  void* event_arg_ = nullptr;
  int resp_timeout_ms_ = kDefaultRespTimeoutMs;
  bool stale_rx_tolerance_ = true;
};

ControlPanel* Cp(osdp_t* ctx) { return static_cast<ControlPanel*>(ctx); }

}  // namespace
}  // namespace acs::osdp::cp

using acs::osdp::cp::Cp;
using acs::osdp::cp::ControlPanel;

extern "C" {

osdp_t* osdp_cp_setup(int num_pd, const osdp_pd_info_t* info) {
  if (num_pd <= 0 || num_pd > 126 || info == nullptr) return nullptr;
  for (int i = 0; i < num_pd; ++i) {
    const auto& c = info[i].channel;
    if (c.send == nullptr || c.recv == nullptr || info[i].address < 0 || info[i].address > 127) return nullptr;
  }
  return new ControlPanel(num_pd, info);
}

void osdp_cp_teardown(osdp_t* ctx) {
  if (ctx == nullptr) return;
  Cp(ctx)->Teardown();
  delete Cp(ctx);
}

void osdp_cp_refresh(osdp_t* ctx) {
  if (ctx) Cp(ctx)->Refresh();
}

int osdp_cp_submit_command(osdp_t* ctx, int pd, const struct osdp_cmd* cmd) {
  return ctx ? Cp(ctx)->Submit(pd, cmd) : -1;
}

int osdp_cp_flush_commands(osdp_t* ctx, int pd) { return ctx ? Cp(ctx)->Flush(pd) : -1; }
int osdp_cp_enable_pd(osdp_t* ctx, int pd) { return ctx ? Cp(ctx)->Enable(pd) : -1; }
int osdp_cp_disable_pd(osdp_t* ctx, int pd) { return ctx ? Cp(ctx)->Disable(pd) : -1; }
int osdp_cp_modify_flag(osdp_t* ctx, int pd, uint32_t flags, int do_set) {
  return ctx ? Cp(ctx)->ModifyFlag(pd, flags, do_set != 0) : -1;
}
int osdp_cp_set_resp_timeout(osdp_t* ctx, int ms) { return ctx ? Cp(ctx)->SetRespTimeout(ms) : -1; }
int osdp_cp_get_resp_timeout(osdp_t* ctx) { return ctx ? Cp(ctx)->resp_timeout() : -1; }
int64_t osdp_cp_now_ms(osdp_t* ctx) { return ctx ? acs::osdp::cp::SteadyMs() : -1; }
void osdp_cp_set_stale_rx_tolerance(osdp_t* ctx, int enabled) {
  if (ctx) Cp(ctx)->SetStaleRxTolerance(enabled != 0);
}

void osdp_get_status_mask(osdp_t* ctx, uint8_t* bitmask) {
  if (bitmask == nullptr) return;
  if (ctx == nullptr) {
    std::memset(bitmask, 0, 16);
    return;
  }
  Cp(ctx)->StatusMask(bitmask);
}

void osdp_cp_set_event_callback(osdp_t* ctx, osdp_event_callback_t cb, void* arg) {
  if (ctx) Cp(ctx)->SetEventCallback(cb, arg);
}

void osdp_set_log_callback(osdp_log_callback_t cb) { acs::osdp::cp::g_log_cb.store(cb); }

int osdp_cp_set_pd_channel(osdp_t* ctx, int pd, const struct osdp_channel* channel) {
  return ctx ? Cp(ctx)->SetChannel(pd, channel) : -1;
}

#define ACS_PD_OR_FAIL(ctx, i) \
  acs::osdp::cp::Pd* p = (ctx) ? Cp(ctx)->pd(i) : nullptr; \
  if (p == nullptr) return -1

int osdp_cp_get_pd_channel_id(osdp_t* ctx, int pd) {
  ACS_PD_OR_FAIL(ctx, pd);
  return p->channel.id;
}
int osdp_cp_get_poll_timeout_streak(osdp_t* ctx, int pd) {
  ACS_PD_OR_FAIL(ctx, pd);
  return p->timeout_streak;
}
int osdp_cp_file_tx_in_progress(osdp_t* ctx, int pd) {
  ACS_PD_OR_FAIL(ctx, pd);
  return ControlPanel::FileTxRunning(*p) ? 1 : 0;
}
int64_t osdp_cp_get_pd_phy_link_tstamp(osdp_t* ctx, int pd) {
  ACS_PD_OR_FAIL(ctx, pd);
  return p->link_ts;
}
int64_t osdp_cp_get_pd_phy_bus_tstamp(osdp_t* ctx, int pd) {
  ACS_PD_OR_FAIL(ctx, pd);
  return p->bus_ts;
}
int64_t osdp_cp_get_pd_last_cmd_tstamp(osdp_t* ctx, int pd) {
  ACS_PD_OR_FAIL(ctx, pd);
  return p->last_cmd_ts;
}

int osdp_file_register_ops(osdp_t* ctx, int pd, const struct osdp_file_ops* ops) {
  return ctx ? Cp(ctx)->RegisterFileOps(pd, ops) : -1;
}

int osdp_get_file_tx_status_ex(osdp_t* ctx, int pd, int* size, int* offset, int* state, int* errors,
                               uint32_t* flags) {
  return ctx ? Cp(ctx)->FileStatus(pd, size, offset, state, errors, flags) : -1;
}

}  // extern "C"
