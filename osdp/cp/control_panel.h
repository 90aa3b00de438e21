// The control panel's state: one state machine per PD (bring-up, secure channel, polling,
// commands, file transfer), one exchange at a time per channel. Internal to the OSDP library: the
// C entry points in osdp.h are its only users. Its code lives in cp.cpp (set-up, events, channel
// servicing, state changes, building exchanges), cp_file_transfer.cpp, cp_replies.cpp and
// cp_c_api.cpp. Not thread-safe: the caller serialises every entry point on one context.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "osdp/codec/codec.h"
#include "osdp/cp/osdp.h"
#include "osdp/sc/secure_channel.h"

namespace acs::osdp::cp {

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
// The default of osdp_cp_set_offline_after.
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
// A PD that stopped answering on a channel it shares holds the line for at most one part in
// (1 + this) of the time: after its second missed reply in a row, its next try waits this many
// times as long as the missed exchange held the line.
constexpr int64_t kSilentGapFactor = 9;
constexpr int kMaxRetries = 2;
constexpr size_t kMaxQueuedCommands = 32;
// Queued commands go out ahead of the routine polls of the other PDs on their channel (a grant's
// relay, buzzer and LED right after the decision), at most this many in a row before the turn
// goes round again, so that a burst of commands never holds the others' polls back for long.
// Among the PDs with commands waiting, the one that has waited longest for its turn goes first: a
// command queued for an idle PD goes in the order it was queued (the relay the decision asked for
// first goes ahead of the reader's beep and LED queued after it), and a PD that has just sent one
// goes behind the others that wait.
constexpr int kCommandsAhead = 6;
// But a routine poll (the only way a card read reaches the panel) is never held back for longer
// than this many poll cycles of the channel (every PD polled once, POLL and ACK back to back at
// the line's speed): a PD that has waited that long, commands of its own waiting or not, is
// polled before anything else, so that a line busy with commands still reads every card within
// a few cycles. One command of its own may go just before it while no other PD of the channel
// has waited half as long (the relay a decision asked for, on a module whose last turn was a
// command). After each such poll one other exchange goes, so that queued commands keep going
// even when exchanges take longer than the wire time and every PD is overdue (BUSY, retries, a
// silent PD): a whole round of polls between two commands held a relay back for seconds.
constexpr int64_t kPollCyclesAhead = 2;
constexpr int64_t kLinkStatsWindowMs = 10000;  // default of osdp_cp_set_link_stats_window
// Output and LED commands queued one after another for one PD go out together, their records in
// one frame (the commands take several records), at most this many, in a frame no longer than
// the PD's receive buffer or, when it told none, kMergedFrameMax bytes.
constexpr size_t kMaxMergedRecords = 8;
constexpr size_t kMergedFrameMax = 128;
constexpr int kFileFragmentMax = 256;
constexpr int kFileMaxErrors = 10;
constexpr int kFileKeepAliveMax = 100;
constexpr size_t kRecvChunk = 256;
constexpr size_t kRecvBudget = 4096;
constexpr uint32_t kSettableFlags =
    OSDP_FLAG_ENFORCE_SECURE | OSDP_FLAG_INSTALL_MODE | OSDP_FLAG_IGN_UNSOLICITED |
    OSDP_FLAG_ENABLE_NOTIFICATION | OSDP_FLAG_CAPTURE_PACKETS |
    OSDP_FLAG_ALLOW_EMPTY_ENCRYPTED_DATA_BLOCK | OSDP_FLAG_TRY_SCBKD | OSDP_FLAG_START_DISABLED;

// The log sink that osdp_set_log_callback installs (null: no logging).
extern std::atomic<osdp_log_callback_t> g_log_cb;

void Log(int level, const char* mod, unsigned long line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
#define CP_LOG(level, mod, ...) Log(level, mod, __LINE__, __VA_ARGS__)

int64_t SteadyMs();

enum class PdState {
  kDisabled,
  kOffline,
  kIdReq,
  kCapReq,
  kScChlng,
  kScScrypt,
  kKeysetInstall,
  kOnline
};

const char* StateName(PdState s);

// Where a bring-up step leads when its exchange succeeds and when it fails.
struct Transition {
  PdState next_on_ok;
  PdState next_on_error;
};

Transition TransitionOf(PdState s);

// The base keys a handshake may be tried with: the configured key, the standard's default key, and
// the new key of a KEYSET whose answer was lost (the device may already use it).
enum class KeyKind : uint8_t { kScbk, kDefault, kUnconfirmed };

const char* KeyName(KeyKind k);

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
  codec::Bytes plain;  // the command's data before sealing: a secured BUSY needs it sealed again
  codec::Bytes scb;    // security block of a plain handshake frame
  codec::Bytes wire;
  int64_t sent_at = 0;
  int64_t resend_at = 0;  // BUSY: resend after this time
  int retries = 0;
  int max_retries = kMaxRetries;
  osdp_cmd app{};
  std::vector<osdp_cmd> more;  // commands whose records follow app's in the same frame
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
  int outcome = 0;  // how the last transfer ended (osdp_get_file_tx_outcome)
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
  int64_t polled_at = 0;  // the last routine poll went out
  // Its poll was overdue and one of its own commands went ahead of it; cleared by the poll.
  bool command_before_poll = false;
  uint8_t sqn = 0;
  bool online = false;
  std::deque<osdp_cmd> queue;
  uint64_t command_turn = 0;  // when the queue's front began to wait for the line: lower goes first
  std::optional<Exchange> pending;   // a missed exchange, sent again at the PD's next turn
  int64_t retry_at = 0;              // not before this time
  bool resent_after_resync = false;  // a command refused by a link restart went out once more
  size_t send_alone = 0;             // commands at the queue's front that go out one a frame
  uint16_t rx_buffer = 0;            // largest message the PD accepts (capability 10); 0: not told

  // Secure channel.
  sc::Session session;
  bool sc_on_default = false;
  bool sc_fallback = false;        // a key was configured but the PD runs in plain text
  bool told_command_type = false;  // logged once: secured replies labelled as commands
  std::vector<KeyKind> key_attempts;
  size_t attempt = 0;
  sc::Rnd rnd_a{};
  sc::SessionKeys hs_keys;
  sc::Block server_cryptogram{};
  bool keyset_pending = false;  // an app KEYSET is in flight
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
  bool NotificationsEnabled() const { return (flags & OSDP_FLAG_ENABLE_NOTIFICATION) != 0; }
};

// The base keys a handshake tries, in order. With the secure channel enforced, the well-known
// install key is tried only when install mode is set too.
std::vector<KeyKind> KeysToTry(const Pd& p);

struct ChannelState {
  codec::FrameScanner scanner;
  Pd* busy = nullptr;
  Exchange ex;
  size_t rr_next = 0;
  int commands_ahead = 0;     // commands sent in a row ahead of the round's turn
  size_t starved_in_row = 0;  // polls of PDs that waited too long, one after another
  int64_t last_rx_at = 0;
  // The current burst of line noise: bytes thrown away, since when, last seen.
  size_t noise_bytes = 0;
  int64_t noise_since = 0, noise_last = 0;
  int noise_pd = -1;
};

inline uint8_t NextSqn(uint8_t s) { return s >= 3 ? 1 : uint8_t(s + 1); }

// One context of osdp.h (an osdp_t): its PDs, their channels and the caller's callbacks. The
// calls behind the C entry points and the sections up to file transfer are in cp.cpp, except
// the file-transfer calls (cp_file_transfer.cpp).
class ControlPanel {
 public:
  explicit ControlPanel(int n, const osdp_pd_info_t* info);
  int count() const { return int(pds_.size()); }
  Pd* pd(int i) { return (i >= 0 && i < count()) ? pds_[size_t(i)].get() : nullptr; }
  void SetEventCallback(osdp_event_callback_t cb, void* arg);
  int resp_timeout() const { return resp_timeout_ms_; }
  int SetRespTimeout(int ms);
  int SetOfflineAfter(int ms);
  int SetPendingKey(int i, const uint8_t* key);
  int SetLinkStatsWindow(int sec);
  void SetStaleRxTolerance(bool on) { stale_rx_tolerance_ = on; }
  int64_t Now() const { return clock_ != nullptr ? clock_(clock_arg_) : SteadyMs(); }
  int SetClock(osdp_clock_fn_t fn, void* arg);
  void Refresh();
  bool FinishExchanges();
  void StatusMask(uint8_t* mask);
  int Submit(int i, const osdp_cmd* cmd);
  int Flush(int i);
  int Enable(int i);
  int Disable(int i);
  int ScState(int i);
  int ModifyFlag(int i, uint32_t flags, bool set);
  int SetChannel(int i, const osdp_channel* c);
  int LinkRemade(int channel_id);
  int RegisterFileOps(int i, const osdp_file_ops* ops);
  int FileStatus(int i, int* size, int* offset, int* state, int* errors, uint32_t* flags);
  static bool FileTxRunning(const Pd& p);
  // The file data bytes of the PD's next fragment at most.
  static int FragmentRoom(const Pd& p);
  void Teardown();

 private:
  // ---- Events ----
  void Emit(Pd& p, osdp_event& ev);
  void Notify(Pd& p, uint32_t type, int32_t a0, int32_t a1, int32_t a2 = 0);
  void NotifyOutcome(Pd& p, const osdp_cmd& c, int32_t outcome);
  // The outcome of every command the exchange carries.
  void NotifyExchange(Pd& p, const Exchange& ex, int32_t outcome);
  // The commands of a refused frame of several go out again, each alone, for their own answers.
  void RequeueAlone(Pd& p, Exchange& ex);
  void RollLinkStats(Pd& p, int64_t now);

  // ---- Validation ----
  bool ValidCommand(Pd& p, const osdp_cmd& c);

  // ---- Channel servicing ----
  void Transmit(ChannelState& ch, Pd& p, int64_t now);
  void Send(ChannelState& ch, Pd& p, Exchange ex, int64_t now);
  void NoteNoise(ChannelState& ch, Pd& p, size_t bytes, int64_t now);
  void ReportNoise(const ChannelKey& key, ChannelState& ch, int64_t now, bool force);
  bool Scan(ChannelState& ch, int64_t now);
  void Service(ChannelState& ch, int64_t now);
  static uint8_t ExpectedReplyAddr(const Pd& p, const Exchange& ex);
  bool SharesChannel(const Pd& p) const;
  // The online PD of the channel that has waited longest for its routine poll, when it has waited
  // longer than kPollCyclesAhead poll cycles of the channel; else null. `alone` (when given) is
  // set to whether every other PD of the channel has waited no longer than half that.
  Pd* PollStarved(const ChannelKey& key, int64_t now, bool* alone = nullptr);
  void ExchangeMissed(ChannelState& ch, int64_t now, const char* why);

  // ---- State changes ----
  void GoOnline(Pd& p, int64_t now);
  void LoseSecureChannel(Pd& p);
  void EndExchange(Pd& p, Exchange& ex, int outcome);
  int FailQueued(Pd& p, int outcome);
  void GoOffline(Pd& p, int64_t now, const char* why, int outcome = OSDP_CMD_OUTCOME_OFFLINE);
  void AfterCapabilities(Pd& p, int64_t now);
  void NextKeyAttempt(Pd& p, int64_t now, const char* why);

  // ---- Building the next exchange ----
  bool Due(Pd& p, int64_t now);
  void StartNext(const ChannelKey& key, ChannelState& ch, int64_t now);
  void Wire(Pd& p, Exchange& ex);
  Exchange Make(Pd& p, ExKind kind, uint8_t code, codec::Bytes data, codec::Bytes scb = {});
  std::optional<Exchange> Build(Pd& p, int64_t now);
  static uint8_t AttemptKeyType(const Pd& p);
  std::optional<Exchange> BuildOnline(Pd& p, int64_t now);
  static void FixCheck(codec::Bytes& f);
  codec::Bytes EncodeApp(Pd& p, const osdp_cmd& c, uint8_t* code);
  // Adds to `c` (data `data`) the commands of the same kind that follow it in the queue, as far
  // as the frame allows.
  std::vector<osdp_cmd> MergeQueued(Pd& p, const osdp_cmd& c, codec::Bytes& data);

  // ---- File transfer ---- (cp_file_transfer.cpp)
  void StartFileTx(Pd& p, int id, int64_t now);
  void CloseFile(Pd& p);
  void EndFileTx(Pd& p, const char* why, int outcome);
  void FailFileTx(Pd& p, const char* why, int outcome = OSDP_CMD_OUTCOME_FAILED);
  std::optional<Exchange> BuildFileFragment(Pd& p, int64_t now);
  void HandleFtStatus(Pd& p, const Exchange& ex, const codec::Bytes& data, int64_t now);

  // ---- Replies ---- (cp_replies.cpp)
  void HandleReply(ChannelState& ch, codec::Frame& f, int64_t now);
  void HandleResync(ChannelState& ch, codec::Frame& f, int64_t now);
  void RestartSequence(Pd& p, const char* why);
  void RestartSession(Pd& p);
  void RestartOnKey(Pd& p, int64_t now);
  void HandleNak(Pd& p, Exchange& ex, const codec::Bytes& data, int64_t now);
  void HandleBringUp(Pd& p, const Exchange& ex, const codec::Frame& f, const codec::Bytes& data,
                     int64_t now);
  void EmitStatus(Pd& p, uint32_t type, const codec::Bytes& data);
  bool HandleReport(Pd& p, uint8_t code, const codec::Bytes& data);
  void HandlePollReply(Pd& p, uint8_t code, const codec::Bytes& data);
  void HandleAppReply(Pd& p, const Exchange& ex, uint8_t code, const codec::Bytes& data,
                      int64_t now);

  std::vector<std::unique_ptr<Pd>> pds_;
  std::map<ChannelKey, ChannelState> channels_;
  osdp_event_callback_t event_cb_ = nullptr;
  void* event_arg_ = nullptr;
  int resp_timeout_ms_ = kDefaultRespTimeoutMs;
  int64_t offline_after_ms_ = kOfflineAfterMs;
  int64_t link_stats_window_ms_ = kLinkStatsWindowMs;
  bool stale_rx_tolerance_ = true;
  osdp_clock_fn_t clock_ = nullptr;
  void* clock_arg_ = nullptr;
  bool refreshed_ = false;
  // Inside FinishExchanges: nothing new goes on the line, a retry included.
  bool finishing_ = false;
  uint64_t command_turns_ = 0;  // the last turn handed out to a PD's waiting commands
};

}  // namespace acs::osdp::cp
