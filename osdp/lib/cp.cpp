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
#include <optional>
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
// Probes of an offline PD: 1 s after it was lost, then doubling up to 8 s while it stays silent.
constexpr int64_t kProbeBackoffMinMs = 1000;
constexpr int64_t kProbeBackoffMaxMs = 8000;
// An online PD is declared offline only after this long without a valid reply (the time after
// which a device itself gives the control panel up); until then missed replies are retried.
constexpr int64_t kOfflineAfterMs = 8000;
// A partial frame that gets no new byte for this long (plus two character times) is a false
// start: the scanner looks past it.
constexpr int64_t kInterCharGapMs = 20;
// Line noise is reported once per burst: when the line has been clean this long, or every
// kNoiseReportMaxMs while the noise goes on.
constexpr int64_t kNoiseQuietMs = 1000;
constexpr int64_t kNoiseReportMaxMs = 10000;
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
  Exchange() = default;
  Exchange(Exchange&&) = default;
  Exchange& operator=(Exchange&&) = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() { sc::Wipe(plain); }

  ExKind kind = ExKind::kPoll;
  uint8_t code = 0;
  uint8_t sqn = 0;
  Bytes plain;  // the command's data before sealing: a secured BUSY needs it sealed again
  Bytes scb;    // security block of a plain handshake frame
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
  int64_t probe_backoff_ms = kProbeBackoffMinMs;
  int64_t next_poll_at = 0;
  uint8_t sqn = 0;
  bool online = false;
  std::deque<osdp_cmd> queue;
  std::optional<Exchange> pending;  // a missed exchange, sent again at the PD's next turn
  uint16_t rx_buffer = 0;           // largest message the PD accepts (capability 10); 0: not told

  // Secure channel.
  sc::Session session;
  bool sc_on_default = false;
  bool sc_fallback = false;          // a key was configured but the PD runs in plain text
  bool told_command_type = false;    // logged once: secured replies labelled as commands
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

// The base keys a handshake tries, in order. With the secure channel enforced, the well-known
// install key is tried only when install mode is set too.
std::vector<KeyKind> KeysToTry(const Pd& p) {
  std::vector<KeyKind> k;
  if (p.has_scbk) k.push_back(KeyKind::kScbk);
  if (p.has_unconfirmed) k.push_back(KeyKind::kUnconfirmed);
  const bool enforce = (p.flags & OSDP_FLAG_ENFORCE_SECURE) != 0;
  if ((p.flags & OSDP_FLAG_INSTALL_MODE) || (!enforce && (p.flags & OSDP_FLAG_TRY_SCBKD))) {
    k.push_back(KeyKind::kDefault);
  }
  return k;
}

struct ChannelState {
  FrameScanner scanner;
  Pd* busy = nullptr;
  Exchange ex;
  size_t rr_next = 0;
  int64_t last_rx_at = 0;
  // The current burst of line noise: bytes thrown away, since when, last seen.
  size_t noise_bytes = 0;
  int64_t noise_since = 0, noise_last = 0;
  int noise_pd = -1;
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

  int64_t Now() const { return clock_ != nullptr ? clock_(clock_arg_) : SteadyMs(); }

  // A caller's clock replaces the monotonic one before the first refresh; the times already
  // taken are moved onto it.
  int SetClock(osdp_clock_fn_t fn, void* arg) {
    if (refreshed_) return -1;
    clock_ = fn;
    clock_arg_ = arg;
    const int64_t now = Now();
    for (auto& p : pds_) {
      p->stats_start = now;
      p->wait_until = now;
    }
    return 0;
  }

  void Refresh() {
    const int64_t now = Now();
    refreshed_ = true;
    for (auto& p : pds_) RollLinkStats(*p, now);
    for (auto& [key, ch] : channels_) {
      if (ch.busy != nullptr) Service(ch, now);
      if (ch.busy == nullptr) StartNext(key, ch, now);
      ReportNoise(key, ch, now, false);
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
      // The running transfer ends with its "cancelled" outcome, and so does one still queued.
      for (auto it = p->queue.begin(); it != p->queue.end();) {
        if (it->id == OSDP_CMD_FILE_TX) {
          Notify(*p, OSDP_NOTIFICATION_COMMAND, OSDP_CMD_FILE_TX, OSDP_CMD_OUTCOME_CANCELLED);
          it = p->queue.erase(it);
        } else {
          ++it;
        }
      }
      EndFileTx(*p, "cancelled by request", OSDP_CMD_OUTCOME_CANCELLED);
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
    return FailQueued(*p, OSDP_CMD_OUTCOME_FLUSHED);
  }

  int Enable(int i) {
    Pd* p = pd(i);
    if (p == nullptr || p->state != PdState::kDisabled) return -1;
    p->state = PdState::kOffline;
    p->wait_until = Now();
    p->probe_backoff_ms = kProbeBackoffMinMs;
    CP_LOG(kLogInfo, kModCp, "PD %d enabled", p->index);
    return 0;
  }

  int Disable(int i) {
    Pd* p = pd(i);
    if (p == nullptr || p->state == PdState::kDisabled) return -1;
    GoOffline(*p, Now(), "disabled");
    p->state = PdState::kDisabled;
    return 0;
  }

  int ScState(int i) {
    Pd* p = pd(i);
    if (p == nullptr) return -1;
    if (p->session.active()) return p->sc_on_default ? OSDP_SC_STATE_ACTIVE_SCBKD : OSDP_SC_STATE_ACTIVE;
    if (p->sc_fallback) return OSDP_SC_STATE_FALLBACK;
    if (p->state == PdState::kOnline || KeysToTry(*p).empty()) return OSDP_SC_STATE_OFF;
    return OSDP_SC_STATE_PENDING;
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
      GoOffline(*p, Now(), "secure channel enforced", OSDP_CMD_OUTCOME_SESSION_ENDED);
      p->wait_until = Now();
    }
    return 0;
  }

  int SetChannel(int i, const osdp_channel* c) {
    Pd* p = pd(i);
    if (p == nullptr || c == nullptr || c->send == nullptr || c->recv == nullptr) return -1;
    if (FileTxRunning(*p)) return -1;
    auto it = channels_.find(p->key());
    if (it != channels_.end() && it->second.busy == p) {
      // The exchange in flight goes out again on the new channel, with the same sequence number.
      ChannelState& old = it->second;
      old.busy = nullptr;
      old.scanner.Clear();
      if (p->state == PdState::kOnline) {
        old.ex.resend_at = 0;
        p->pending = std::move(old.ex);
      }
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

  // Throws away whatever waits on the channel (line noise, a late answer to an earlier command)
  // so that it is never read as the start of the next reply, then sends the exchange's frame.
  void Transmit(ChannelState& ch, Pd& p, int64_t now) {
    uint8_t buf[kRecvChunk];
    size_t stale = ch.scanner.buffered() + ch.scanner.TakeDiscarded();
    for (size_t total = 0; total < kRecvBudget;) {
      int n = p.channel.recv(p.channel.data, buf, int(sizeof buf));
      if (n <= 0) break;
      total += size_t(n);
      stale += size_t(n);
    }
    if (p.channel.flush != nullptr) p.channel.flush(p.channel.data);
    ch.scanner.Clear();
    if (stale > 0) NoteNoise(ch, p, stale, now);
    ch.ex.sent_at = now;
    ch.ex.resend_at = 0;
    int n = p.channel.send(p.channel.data, ch.ex.wire.data(), int(ch.ex.wire.size()));
    if (n != int(ch.ex.wire.size())) {
      CP_LOG(kLogWarn, kModPhy, "PD %d: send of %zu bytes failed (%d)", p.index, ch.ex.wire.size(), n);
    }
    // The time of the command, not of its repetitions: a command that rides through missed
    // replies stays as old as its first sending, so that callers can tell how long it has waited.
    if (ch.ex.retries == 0) p.last_cmd_ts = now;
  }

  void Send(ChannelState& ch, Pd& p, Exchange ex, int64_t now) {
    ch.ex = std::move(ex);
    ch.busy = &p;
    Transmit(ch, p, now);
  }

  void NoteNoise(ChannelState& ch, Pd& p, size_t bytes, int64_t now) {
    if (ch.noise_bytes == 0) ch.noise_since = now;
    ch.noise_bytes += bytes;
    ch.noise_last = now;
    ch.noise_pd = p.index;
  }

  // One log line per burst of noise: once the line has been clean for a while, or at intervals
  // while the noise goes on.
  void ReportNoise(const ChannelKey& key, ChannelState& ch, int64_t now, bool force) {
    if (ch.noise_bytes == 0) return;
    if (!force && now - ch.noise_last < kNoiseQuietMs && now - ch.noise_since < kNoiseReportMaxMs) return;
    CP_LOG(kLogWarn, kModPhy, "channel %d: line noise or stale input, %zu bytes discarded over %lld ms (last near PD %d)", key.id,
           ch.noise_bytes, static_cast<long long>(ch.noise_last - ch.noise_since), ch.noise_pd);
    ch.noise_bytes = 0;
  }

  // Decodes the frames the scanner holds. True when the exchange came to an end.
  bool Scan(ChannelState& ch, int64_t now) {
    Pd& p = *ch.busy;
    for (;;) {
      auto out = ch.scanner.Next();
      if (out.step == FrameScanner::Step::kNeedMore) break;
      if (out.step == FrameScanner::Step::kDropped) continue;
      auto f = DecodeFrame(out.frame);
      if (!f.ok()) continue;
      if (!f->is_reply()) continue;  // a command on the bus (our own echo or another panel's)
      // Devices answer BUSY with sequence number 0 whatever the command's was.
      const bool sqn_ok = f->sqn == ch.ex.sqn || (f->code == kReplyBusy && f->sqn == 0);
      const bool for_us = (f->addr & 0x7F) == ExpectedReplyAddr(p, ch.ex) && sqn_ok;
      if (!for_us) {
        if (stale_rx_tolerance_) {
          CP_LOG(kLogDebug, kModPhy, "PD %d: skipped stale reply from 0x%02X sqn %d", p.index, f->addr, f->sqn);
          continue;
        }
        CP_LOG(kLogWarn, kModPhy, "PD %d: unexpected reply from 0x%02X sqn %d", p.index, f->addr, f->sqn);
        ExchangeMissed(ch, now, "unexpected reply");
        return true;
      }
      if (size_t d = ch.scanner.TakeDiscarded(); d > 0) NoteNoise(ch, p, d, now);
      HandleReply(ch, *f, now);
      return true;
    }
    if (size_t d = ch.scanner.TakeDiscarded(); d > 0) NoteNoise(ch, p, d, now);
    return false;
  }

  void Service(ChannelState& ch, int64_t now) {
    Pd& p = *ch.busy;
    if (ch.ex.resend_at != 0) {
      if (now >= ch.ex.resend_at) Transmit(ch, p, now);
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
    if (total > 0) {
      p.bus_ts = now;
      ch.last_rx_at = now;
    }
    if (Scan(ch, now)) return;
    // The reply time-out runs from the moment the frame has left the line at the PD's speed.
    const int64_t wire_ms = p.baud > 0 ? int64_t(ch.ex.wire.size()) * 10000 / p.baud : 0;
    const bool timed_out = now - ch.ex.sent_at >= resp_timeout_ms_ + wire_ms;
    // A partial frame that the line stopped feeding is a false start (noise with a start byte
    // and a large length field): look past it for the real reply behind it.
    const int64_t gap = kInterCharGapMs + (p.baud > 0 ? 20000 / p.baud : 0);
    if (ch.scanner.buffered() > 0 && total == 0 && (timed_out || now - ch.last_rx_at >= gap)) {
      while (ch.scanner.Resync()) {
        if (Scan(ch, now)) return;
      }
    }
    if (timed_out) ExchangeMissed(ch, now, nullptr);
  }

  static uint8_t ExpectedReplyAddr(const Pd& p, const Exchange& ex) {
    if (ex.code == kCmdComset && ex.wire.size() > 1 && ex.wire[1] == kAddrBroadcast) return kAddrBroadcast;
    return p.address;
  }

  // No usable reply to the exchange in flight (`why` null: none at all). An online PD rides
  // through: the same frame goes out again at its next turn until it answers or has been silent
  // for kOfflineAfterMs. During bring-up a step is retried a few times, then the PD is offline.
  void ExchangeMissed(ChannelState& ch, int64_t now, const char* why) {
    Pd& p = *ch.busy;
    ++p.stats_total;
    if (why == nullptr) {
      ++p.timeout_streak;
      ++p.stats_timeouts;
    } else {
      ++p.stats_errors;
    }
    if (ch.ex.kind == ExKind::kFile) ++p.ft.errors;
    const char* what = why != nullptr ? why : "no reply";
    if (p.state == PdState::kOnline) {
      if (now - p.link_ts >= kOfflineAfterMs) {
        CP_LOG(kLogWarn, kModCp, "PD %d: %s to %s, nothing valid heard for %lld ms", p.index, what,
               CommandName(ch.ex.code).c_str(), static_cast<long long>(now - p.link_ts));
        GoOffline(p, now, what);
        return;
      }
      ++ch.ex.retries;
      CP_LOG(kLogDebug, kModPhy, "PD %d: %s to %s, retry %d", p.index, what, CommandName(ch.ex.code).c_str(),
             ch.ex.retries);
      p.pending = std::move(ch.ex);
      ch.busy = nullptr;
      return;
    }
    if (ch.ex.retries < ch.ex.max_retries) {
      ++ch.ex.retries;
      CP_LOG(kLogDebug, kModPhy, "PD %d: %s to %s, retry %d", p.index, what, CommandName(ch.ex.code).c_str(),
             ch.ex.retries);
      Transmit(ch, p, now);
      return;
    }
    CP_LOG(kLogDebug, kModCp, "PD %d: %s to %s in state %s", p.index, what, CommandName(ch.ex.code).c_str(),
           StateName(p.state));
    GoOffline(p, now, what);
  }

  // ---- State changes ----

  void GoOnline(Pd& p, int64_t now) {
    p.state = PdState::kOnline;
    p.next_poll_at = now;
    p.probe_backoff_ms = kProbeBackoffMinMs;
    if (!p.online) {
      p.online = true;
      p.link_ts = now;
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

  // The outcome of an exchange that will not be answered.
  void EndExchange(Pd& p, Exchange& ex, int outcome) {
    if (ex.kind == ExKind::kApp) Notify(p, OSDP_NOTIFICATION_COMMAND, ex.app.id, outcome);
    sc::Wipe(std::span<uint8_t>(ex.app.raw, sizeof ex.app.raw));
  }

  // Every queued command ends with `outcome`; answers how many there were.
  int FailQueued(Pd& p, int outcome) {
    int n = 0;
    while (!p.queue.empty()) {
      osdp_cmd c = p.queue.front();
      p.queue.pop_front();
      Notify(p, OSDP_NOTIFICATION_COMMAND, c.id, outcome);
      sc::Wipe(std::span<uint8_t>(c.raw, sizeof c.raw));
      ++n;
    }
    return n;
  }

  void GoOffline(Pd& p, int64_t now, const char* why, int outcome = OSDP_CMD_OUTCOME_OFFLINE) {
    auto it = channels_.find(p.key());
    if (it != channels_.end() && it->second.busy == &p) {
      it->second.busy = nullptr;
      EndExchange(p, it->second.ex, outcome);
    }
    if (p.pending) {
      EndExchange(p, *p.pending, outcome);
      p.pending.reset();
    }
    LoseSecureChannel(p);
    EndFileTx(p, "PD went offline", outcome);
    FailQueued(p, outcome);
    if (p.online) {
      p.online = false;
      CP_LOG(kLogWarn, kModCp, "PD %d offline: %s", p.index, why);
      Notify(p, OSDP_NOTIFICATION_PD_STATUS, 0, 0);
    }
    if (p.state != PdState::kDisabled) {
      p.state = PdState::kOffline;
      p.wait_until = now + p.probe_backoff_ms;
      p.probe_backoff_ms = std::min(p.probe_backoff_ms * 2, kProbeBackoffMaxMs);
    }
  }

  // Bring-up done up to capabilities: start the secure channel when one is asked for.
  void AfterCapabilities(Pd& p, int64_t now) {
    p.key_attempts = KeysToTry(p);
    p.attempt = 0;
    p.sc_fallback = false;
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
      CP_LOG(kLogErr, kModCp, "PD %d (address %d): secure channel could not be established (%s); enforced, kept offline",
             p.index, p.address, why);
      GoOffline(p, now, "secure channel could not be established");
      return;
    }
    // Allowed by the flags, but never silent: card data now crosses the line in the clear.
    CP_LOG(kLogErr, kModCp, "PD %d (address %d): secure channel could not be established (%s); running in plain text",
           p.index, p.address, why);
    p.sc_fallback = true;
    Notify(p, OSDP_NOTIFICATION_SC_STATUS, 0, 0);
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
        if (p.pending) return true;
        // A new command goes out at the earliest in the millisecond after the last reply, so that
        // "answered" reads as link time >= command time without ties.
        if (p.link_ts == now) return false;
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

  // Builds the exchange's frame from its code, data and sequence number: sealed when the secure
  // channel is active, else plain with the handshake's security block if it has one.
  void Wire(Pd& p, Exchange& ex) {
    FrameSpec s;
    s.addr = p.address;
    s.sqn = ex.sqn;
    s.code = ex.code;
    s.data = ex.plain;
    if (p.session.active()) {
      ex.wire = p.session.Seal(std::move(s), false);
      return;
    }
    s.scb = ex.scb;
    ex.wire = EncodeFrame(s);
  }

  Exchange Make(Pd& p, ExKind kind, uint8_t code, Bytes data, Bytes scb = {}) {
    Exchange ex;
    ex.kind = kind;
    ex.sqn = p.sqn;
    ex.code = code;
    ex.plain = std::move(data);
    ex.scb = std::move(scb);
    Wire(p, ex);
    return ex;
  }

  std::optional<Exchange> Build(Pd& p, int64_t now) {
    switch (p.state) {
      case PdState::kIdReq:
        return Make(p, ExKind::kBringUp, kCmdId, {0x00});
      case PdState::kCapReq:
        return Make(p, ExKind::kBringUp, kCmdCap, {0x00});
      case PdState::kScChlng: {
        if (!sc::RandomBytes(p.rnd_a).ok()) {
          GoOffline(p, now, "random source failed");
          return std::nullopt;
        }
        p.session.Reset();
        return Make(p, ExKind::kBringUp, kCmdChlng, Bytes(p.rnd_a.begin(), p.rnd_a.end()),
                    {3, kScs11, AttemptKeyType(p)});
      }
      case PdState::kScScrypt:
        return Make(p, ExKind::kBringUp, kCmdScrypt, Bytes(p.server_cryptogram.begin(), p.server_cryptogram.end()),
                    {3, kScs13, AttemptKeyType(p)});
      case PdState::kKeysetInstall:
        return Make(p, ExKind::kKeysetInternal, kCmdKeyset, EncodeKeySet({1, Bytes(p.scbk.begin(), p.scbk.end())}));
      case PdState::kOnline:
        return BuildOnline(p, now);
      default:
        return std::nullopt;
    }
  }

  static uint8_t AttemptKeyType(const Pd& p) {
    return p.key_attempts[p.attempt] == KeyKind::kDefault ? sc::kKeyTypeDefault : sc::kKeyTypeScbk;
  }

  std::optional<Exchange> BuildOnline(Pd& p, int64_t now) {
    if (p.pending) {
      // A missed exchange goes out again unchanged: same bytes, same sequence number.
      Exchange ex = std::move(*p.pending);
      p.pending.reset();
      return ex;
    }
    if ((p.flags & OSDP_FLAG_ENFORCE_SECURE) && !p.session.active()) {
      CP_LOG(kLogErr, kModCp, "PD %d: secure channel enforced but not active; restarting", p.index);
      GoOffline(p, now, "secure channel enforced", OSDP_CMD_OUTCOME_SESSION_ENDED);
      p.wait_until = now;
      return std::nullopt;
    }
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
      uint8_t code = 0;
      Bytes data = EncodeApp(p, c, &code);
      Exchange ex = Make(p, ExKind::kApp, code, std::move(data));
      ex.app = c;
      sc::Wipe(std::span<uint8_t>(c.raw, sizeof c.raw));
      if (code == kCmdComset && ex.app.comset.address == kAddrBroadcast && !p.session.active()) {
        ex.wire[1] = kAddrBroadcast;  // the broadcast form; a secured frame stays addressed to the PD
        FixCheck(ex.wire);
      }
      if (p.rx_buffer > 0 && ex.wire.size() > p.rx_buffer) {
        CP_LOG(kLogErr, kModCp, "PD %d: %s of %zu bytes exceeds the device's receive buffer of %u bytes; not sent",
               p.index, CommandName(code).c_str(), ex.wire.size(), unsigned(p.rx_buffer));
        if (code == kCmdKeyset) p.keyset_pending = false;
        EndExchange(p, ex, OSDP_CMD_OUTCOME_TOO_LONG);
        return std::nullopt;
      }
      return ex;
    }
    p.next_poll_at = now + kPollIntervalMs;
    return Make(p, ExKind::kPoll, kCmdPoll, {});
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
      Notify(p, OSDP_NOTIFICATION_COMMAND, OSDP_CMD_FILE_TX, OSDP_CMD_OUTCOME_FAILED);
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

  // Ends a running transfer without success; its command gets `outcome`.
  void EndFileTx(Pd& p, const char* why, int outcome) {
    if (!FileTxRunning(p)) return;
    CloseFile(p);
    p.ft.state = OSDP_FILE_TX_STATE_IDLE;
    CP_LOG(kLogNotice, kModFile, "PD %d: file transfer stopped at %d of %d: %s", p.index, p.ft.offset, p.ft.size,
           why);
    Notify(p, OSDP_NOTIFICATION_COMMAND, OSDP_CMD_FILE_TX, outcome);
  }

  void FailFileTx(Pd& p, const char* why, int outcome = OSDP_CMD_OUTCOME_FAILED) {
    ++p.ft.errors;
    EndFileTx(p, why, outcome);
  }

  // The largest fragment whose whole frame fits the PD's receive buffer: header 5, code 1, the
  // fragment's own header 11, CRC 2; in the secure channel also the security block 2 and the MAC
  // 4, with the data encrypted and padded to whole 16-byte blocks (at least one padding byte).
  static int FragmentRoom(const Pd& p) {
    int room = std::min(p.ft.fragment_max, kFileFragmentMax);
    if (p.rx_buffer == 0) return room;
    const int buf = p.rx_buffer;
    const int fits = p.session.active() ? ((buf - 14) / 16) * 16 - 1 - 11 : buf - 19;
    return std::min(room, fits);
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
    const int room = FragmentRoom(p);
    if (room <= 0 && ft.size > ft.offset) {
      CP_LOG(kLogErr, kModFile, "PD %d: receive buffer of %u bytes leaves no room for file data", p.index,
             unsigned(p.rx_buffer));
      FailFileTx(p, "receive buffer too small");
      return std::nullopt;
    }
    const int want = std::min(room, ft.size - ft.offset);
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
    ex.plain = EncodeFileFragment(frag);
    Wire(p, ex);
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

    // A plain BUSY leaves the MAC chain where it was: the same sealed bytes go out again. A
    // secured one has advanced it on both sides, so the command is sealed anew on the chain,
    // keeping its sequence number.
    const bool busy = f.code == kReplyBusy;
    if (busy && !f.has_mac) {
      ch.busy = &p;
      ch.ex = std::move(ex);
      ch.ex.resend_at = now + kBusyRetryMs;
      return;
    }

    Bytes data;
    if (p.session.active() && (f.code != kReplyNak || f.has_mac)) {
      auto opened = p.session.Open(f, true, busy || (p.flags & OSDP_FLAG_ALLOW_EMPTY_ENCRYPTED_DATA_BLOCK) != 0,
                                   true);
      if (!opened.ok()) {
        ++p.stats_errors;
        CP_LOG(kLogErr, kModCp, "PD %d: secure channel broken (%s), restarting", p.index,
               opened.status().message().c_str());
        EndExchange(p, ex, OSDP_CMD_OUTCOME_SESSION_ENDED);
        GoOffline(p, now, "secure channel error", OSDP_CMD_OUTCOME_SESSION_ENDED);
        p.wait_until = now;
        return;
      }
      if (f.scb_type() == kScs15 && !p.told_command_type) {
        p.told_command_type = true;
        CP_LOG(kLogNotice, kModCp, "PD %d: device labels its secured replies as commands (block type 0x15); accepted",
               p.index);
      }
      data = std::move(*opened);
    } else if (f.has_mac) {
      ++p.stats_errors;
      EndExchange(p, ex, OSDP_CMD_OUTCOME_SESSION_ENDED);
      GoOffline(p, now, "secured reply without a secure channel", OSDP_CMD_OUTCOME_SESSION_ENDED);
      return;
    } else {
      data = std::move(f.data);
    }
    if (busy) {
      Wire(p, ex);
      ch.busy = &p;
      ch.ex = std::move(ex);
      ch.ex.resend_at = now + kBusyRetryMs;
      return;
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
        FailFileTx(p, "refused by device", -code);
        break;
      case ExKind::kPoll:
        break;
    }
    if (code == kNakSequence || code == kNakScUnsupported || code == kNakScRequired) {
      GoOffline(p, now, "session lost", OSDP_CMD_OUTCOME_SESSION_ENDED);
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
        p.rx_buffer = 0;
        for (const auto& c : ParseCaps(data)) {
          if (c.function_code < OSDP_PD_CAP_SENTINEL) ev.pdcap.caps[c.function_code] = {c.function_code, c.compliance, c.num_items};
          if (c.function_code == kCapReceiveBuffer) p.rx_buffer = ReceiveBufferOf(c);
        }
        if (p.rx_buffer > 0) CP_LOG(kLogInfo, kModCp, "PD %d: receive buffer %u bytes", p.index, unsigned(p.rx_buffer));
        Emit(p, ev);
        AfterCapabilities(p, now);
        return;
      }
      case PdState::kScChlng: {
        if (f.code != kReplyCcrypt || f.scb_type() != kScs12 || data.size() < 32) {
          NextKeyAttempt(p, now, "bad CCRYPT reply");
          return;
        }
        if (f.scb.size() < 3 || f.scb[2] != AttemptKeyType(p)) {
          char why[96];
          std::snprintf(why, sizeof why, "key type mismatch: asked for %s, device answered with key type %d",
                        KeyName(p.key_attempts[p.attempt]), f.scb.size() < 3 ? -1 : int(f.scb[2]));
          NextKeyAttempt(p, now, why);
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
  osdp_clock_fn_t clock_ = nullptr;
  void* clock_arg_ = nullptr;
  bool refreshed_ = false;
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
int64_t osdp_cp_now_ms(osdp_t* ctx) { return ctx ? Cp(ctx)->Now() : -1; }
int osdp_cp_set_clock(osdp_t* ctx, osdp_clock_fn_t fn, void* arg) { return ctx ? Cp(ctx)->SetClock(fn, arg) : -1; }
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

int osdp_cp_get_pd_sc_state(osdp_t* ctx, int pd) { return ctx ? Cp(ctx)->ScState(pd) : -1; }

int osdp_file_register_ops(osdp_t* ctx, int pd, const struct osdp_file_ops* ops) {
  return ctx ? Cp(ctx)->RegisterFileOps(pd, ops) : -1;
}

int osdp_get_file_tx_status_ex(osdp_t* ctx, int pd, int* size, int* offset, int* state, int* errors,
                               uint32_t* flags) {
  return ctx ? Cp(ctx)->FileStatus(pd, size, offset, state, errors, flags) : -1;
}

}  // extern "C"
