// The control panel's core: set-up and the calls behind the C entry points, events, command
// checks, channel servicing, state changes and building the next exchange.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "osdp/cp/control_panel.h"

namespace acs::osdp::cp {

std::atomic<osdp_log_callback_t> g_log_cb{nullptr};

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

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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

Transition TransitionOf(PdState s) {
  switch (s) {
    case PdState::kIdReq: return {PdState::kCapReq, PdState::kOffline};
    case PdState::kCapReq: return {PdState::kScChlng, PdState::kOffline};  // or online without SC
    case PdState::kScChlng:
      return {PdState::kScScrypt, PdState::kScChlng};  // next key, else give up
    case PdState::kScScrypt: return {PdState::kOnline, PdState::kScChlng};
    case PdState::kKeysetInstall: return {PdState::kScChlng, PdState::kOnline};
    default: return {s, PdState::kOffline};
  }
}

const char* KeyName(KeyKind k) {
  return k == KeyKind::kDefault ? "SCBK-D" : k == KeyKind::kScbk ? "SCBK" : "unconfirmed new SCBK";
}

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

ControlPanel::ControlPanel(int n, const osdp_pd_info_t* info) {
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

void ControlPanel::SetEventCallback(osdp_event_callback_t cb, void* arg) {
  event_cb_ = cb;
  event_arg_ = arg;
}

int ControlPanel::SetRespTimeout(int ms) {
  if (ms < 1 || ms > 60000) return -1;
  resp_timeout_ms_ = ms;
  return 0;
}

int ControlPanel::SetOfflineAfter(int ms) {
  if (ms < 1 || ms > 600000) return -1;
  offline_after_ms_ = ms;
  return 0;
}

int ControlPanel::SetLinkStatsWindow(int sec) {
  if (sec < 1 || sec > 3600) return -1;
  link_stats_window_ms_ = int64_t(sec) * 1000;
  return 0;
}

// A caller's clock replaces the monotonic one before the first refresh; the times already
// taken are moved onto it.
int ControlPanel::SetClock(osdp_clock_fn_t fn, void* arg) {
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

void ControlPanel::Refresh() {
  const int64_t now = Now();
  refreshed_ = true;
  for (auto& p : pds_) RollLinkStats(*p, now);
  for (auto& [key, ch] : channels_) {
    if (ch.busy != nullptr) Service(ch, now);
    if (ch.busy == nullptr) StartNext(key, ch, now);
    ReportNoise(key, ch, now, false);
  }
}

// Takes the replies to the frames on the line (or runs their time-outs) as Refresh does, but
// starts nothing: a retry that falls due is left for the next Refresh. True once no frame on the
// line awaits its reply, which is when another user may take the line over.
bool ControlPanel::FinishExchanges() {
  const int64_t now = Now();
  bool quiet = true;
  finishing_ = true;
  for (auto& [key, ch] : channels_) {
    if (ch.busy == nullptr || ch.ex.resend_at != 0) continue;
    Service(ch, now);
    if (ch.busy != nullptr && ch.ex.resend_at == 0) quiet = false;
  }
  finishing_ = false;
  return quiet;
}

void ControlPanel::StatusMask(uint8_t* mask) {
  std::memset(mask, 0, 16);
  for (auto& p : pds_) {
    if (p->index < 128 && p->online) mask[p->index / 8] |= uint8_t(1u << (p->index % 8));
  }
}

int ControlPanel::Submit(int i, const osdp_cmd* cmd) {
  Pd* p = pd(i);
  if (p == nullptr || cmd == nullptr) return -1;
  if (!ValidCommand(*p, *cmd)) return -1;
  if (cmd->id == OSDP_CMD_FILE_TX && (cmd->file_tx.flags & OSDP_CMD_FILE_TX_FLAG_CANCEL)) {
    // The running transfer ends with its "cancelled" outcome, and so does one still queued.
    for (auto it = p->queue.begin(); it != p->queue.end();) {
      if (it->id == OSDP_CMD_FILE_TX) {
        p->ft.outcome = OSDP_CMD_OUTCOME_CANCELLED;
        Notify(*p, OSDP_NOTIFICATION_COMMAND, OSDP_CMD_FILE_TX, OSDP_CMD_OUTCOME_CANCELLED);
        it = p->queue.erase(it);
      } else {
        ++it;
      }
    }
    EndFileTx(*p, "cancelled by request", OSDP_CMD_OUTCOME_CANCELLED);
    return 0;
  }
  // An online PD whose secure channel restarts (after a new key or a restart of its link) takes
  // commands: they go out once the handshake is done.
  if (p->state != PdState::kOnline && !p->online) {
    CP_LOG(kLogWarn, kModCp, "PD %d: command %d refused, PD not online", p->index, cmd->id);
    return -1;
  }
  if (p->queue.size() >= kMaxQueuedCommands) {
    CP_LOG(kLogWarn, kModCp, "PD %d: command queue full", p->index);
    return -1;
  }
  if (p->queue.empty()) p->command_turn = ++command_turns_;
  p->queue.push_back(*cmd);
  return 0;
}

int ControlPanel::Flush(int i) {
  Pd* p = pd(i);
  if (p == nullptr) return -1;
  return FailQueued(*p, OSDP_CMD_OUTCOME_FLUSHED);
}

int ControlPanel::Enable(int i) {
  Pd* p = pd(i);
  if (p == nullptr || p->state != PdState::kDisabled) return -1;
  p->state = PdState::kOffline;
  p->wait_until = Now();
  p->probe_backoff_ms = kProbeBackoffMinMs;
  CP_LOG(kLogInfo, kModCp, "PD %d enabled", p->index);
  return 0;
}

int ControlPanel::Disable(int i) {
  Pd* p = pd(i);
  if (p == nullptr || p->state == PdState::kDisabled) return -1;
  GoOffline(*p, Now(), "disabled");
  p->state = PdState::kDisabled;
  return 0;
}

int ControlPanel::ScState(int i) {
  Pd* p = pd(i);
  if (p == nullptr) return -1;
  if (p->session.active())
    return p->sc_on_default ? OSDP_SC_STATE_ACTIVE_SCBKD : OSDP_SC_STATE_ACTIVE;
  if (p->sc_fallback) return OSDP_SC_STATE_FALLBACK;
  if (p->state == PdState::kOnline || KeysToTry(*p).empty()) return OSDP_SC_STATE_OFF;
  return OSDP_SC_STATE_PENDING;
}

int ControlPanel::SetPendingKey(int i, const uint8_t* key) {
  Pd* p = pd(i);
  if (p == nullptr || key == nullptr) return -1;
  std::memcpy(p->unconfirmed.data(), key, sc::kKeyLen);
  p->has_unconfirmed = true;
  return 0;
}

int ControlPanel::ModifyFlag(int i, uint32_t flags, bool set) {
  Pd* p = pd(i);
  if (p == nullptr || flags == 0 || (flags & ~kSettableFlags) != 0) return -1;
  if (set) {
    p->flags |= flags;
  } else {
    p->flags &= ~flags;
  }
  // Enforcing the secure channel on a PD that runs without one restarts its bring-up, so that no
  // further command goes out in plain text.
  if (set && (flags & OSDP_FLAG_ENFORCE_SECURE) && p->state == PdState::kOnline &&
      !p->session.active()) {
    CP_LOG(kLogNotice, kModCp, "PD %d: secure channel now enforced, restarting", p->index);
    GoOffline(*p, Now(), "secure channel enforced", OSDP_CMD_OUTCOME_SESSION_ENDED);
    p->wait_until = Now();
  }
  return 0;
}

int ControlPanel::SetChannel(int i, const osdp_channel* c) {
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

void ControlPanel::Teardown() {
  for (auto& p : pds_) {
    if (p->ft.open) {
      p->ft.ops.close(p->ft.ops.arg);
      p->ft.open = false;
    }
    p->session.Reset();
  }
}

// ---- Events ----

void ControlPanel::Emit(Pd& p, osdp_event& ev) {
  if (event_cb_ != nullptr) event_cb_(event_arg_, p.index, &ev);
  sc::Wipe(std::span<uint8_t>(ev.raw, sizeof ev.raw));
}

void ControlPanel::Notify(Pd& p, uint32_t type, int32_t a0, int32_t a1, int32_t a2) {
  if (!p.NotificationsEnabled()) return;
  osdp_event ev{};
  ev.type = OSDP_EVENT_NOTIFICATION;
  ev.notif = {type, a0, a1, a2};
  Emit(p, ev);
}

// The outcome of an application command; an OUTPUT names its output and control code, so that
// the caller knows which state an ACK settled.
void ControlPanel::NotifyOutcome(Pd& p, const osdp_cmd& c, int32_t outcome) {
  const int32_t detail = c.id == OSDP_CMD_OUTPUT
                             ? int32_t(c.output.output_no) | int32_t(c.output.control_code) << 8
                             : 0;
  Notify(p, OSDP_NOTIFICATION_COMMAND, c.id, outcome, detail);
}

void ControlPanel::NotifyExchange(Pd& p, const Exchange& ex, int32_t outcome) {
  NotifyOutcome(p, ex.app, outcome);
  for (const osdp_cmd& c : ex.more) NotifyOutcome(p, c, outcome);
}

void ControlPanel::RequeueAlone(Pd& p, Exchange& ex) {
  for (auto it = ex.more.rbegin(); it != ex.more.rend(); ++it) p.queue.push_front(*it);
  p.queue.push_front(ex.app);
  p.send_alone += 1 + ex.more.size();
  ex.more.clear();
}

void ControlPanel::RollLinkStats(Pd& p, int64_t now) {
  if (now - p.stats_start < link_stats_window_ms_) return;
  if (p.state != PdState::kDisabled) {
    osdp_event ev{};
    ev.type = OSDP_EVENT_STATUS_LINK_STATS;
    ev.link_stats = {uint32_t(link_stats_window_ms_ / 1000), p.stats_total, p.stats_timeouts,
                     p.stats_errors};
    Emit(p, ev);
  }
  p.stats_start = now;
  p.stats_total = p.stats_timeouts = p.stats_errors = 0;
}

// ---- Validation ----

bool ControlPanel::ValidCommand(Pd& p, const osdp_cmd& c) {
  switch (c.id) {
    case OSDP_CMD_OUTPUT:
    case OSDP_CMD_LED:
    case OSDP_CMD_BUZZER:
    case OSDP_CMD_COMSET:
    case OSDP_CMD_ABORT: return true;
    case OSDP_CMD_TEXT: return c.text.length <= OSDP_CMD_TEXT_MAX_LEN;
    case OSDP_CMD_MFG: return c.mfg.length <= OSDP_CMD_MFG_MAX_DATALEN;
    case OSDP_CMD_STATUS: return c.status.type >= 0 && c.status.type <= 3;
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
        CP_LOG(kLogErr, kModFile, "PD %d: file transfer refused: no file operations registered",
               p.index);
        return false;
      }
      if (!(c.file_tx.flags & OSDP_CMD_FILE_TX_FLAG_CANCEL) && FileTxRunning(p)) {
        CP_LOG(kLogErr, kModFile, "PD %d: file transfer refused: one is already running", p.index);
        return false;
      }
      return true;
    default: return false;
  }
}

// ---- Channel servicing ----

// Throws away whatever waits on the channel (line noise, a late answer to an earlier command)
// so that it is never read as the start of the next reply, then sends the exchange's frame.
void ControlPanel::Transmit(ChannelState& ch, Pd& p, int64_t now) {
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
    CP_LOG(kLogWarn, kModPhy, "PD %d: send of %zu bytes failed (%d)", p.index, ch.ex.wire.size(),
           n);
  }
  // The time of the command, not of its repetitions: a command that rides through missed
  // replies stays as old as its first sending, so that callers can tell how long it has waited.
  if (ch.ex.retries == 0) p.last_cmd_ts = now;
}

void ControlPanel::Send(ChannelState& ch, Pd& p, Exchange ex, int64_t now) {
  // A PD whose command goes out waits behind the others for its next one.
  if (ex.kind == ExKind::kApp && !p.queue.empty()) p.command_turn = ++command_turns_;
  ch.ex = std::move(ex);
  ch.busy = &p;
  Transmit(ch, p, now);
}

void ControlPanel::NoteNoise(ChannelState& ch, Pd& p, size_t bytes, int64_t now) {
  if (ch.noise_bytes == 0) ch.noise_since = now;
  ch.noise_bytes += bytes;
  ch.noise_last = now;
  ch.noise_pd = p.index;
}

// One log line per burst of noise: once the line has been clean for a while, or at intervals
// while the noise goes on.
void ControlPanel::ReportNoise(const ChannelKey& key, ChannelState& ch, int64_t now, bool force) {
  if (ch.noise_bytes == 0) return;
  if (!force && now - ch.noise_last < kNoiseQuietMs && now - ch.noise_since < kNoiseReportMaxMs)
    return;
  CP_LOG(
      kLogWarn, kModPhy,
      "channel %d: line noise or stale input, %zu bytes discarded over %lld ms (last near PD %d)",
      key.id, ch.noise_bytes, static_cast<long long>(ch.noise_last - ch.noise_since), ch.noise_pd);
  ch.noise_bytes = 0;
}

// Decodes the frames the scanner holds. True when the exchange came to an end.
bool ControlPanel::Scan(ChannelState& ch, int64_t now) {
  Pd& p = *ch.busy;
  for (;;) {
    auto out = ch.scanner.Next();
    if (out.step == codec::FrameScanner::Step::kNeedMore) break;
    if (out.step == codec::FrameScanner::Step::kDropped) continue;
    auto f = codec::DecodeFrame(out.frame);
    if (!f.ok()) continue;
    if (!f->is_reply()) continue;  // a command on the bus (our own echo or another panel's)
    // A reply with sequence number 0 to a command with another one: the device restarted its
    // side of the link. It answers the command all the same.
    if (f->sqn == 0 && ch.ex.sqn != 0 && f->code != codec::kReplyBusy &&
        (f->addr & 0x7F) == ExpectedReplyAddr(p, ch.ex)) {
      if (size_t d = ch.scanner.TakeDiscarded(); d > 0) NoteNoise(ch, p, d, now);
      HandleResync(ch, *f, now);
      return true;
    }
    // Devices answer BUSY with sequence number 0 whatever the command's was.
    const bool sqn_ok = f->sqn == ch.ex.sqn || (f->code == codec::kReplyBusy && f->sqn == 0);
    const bool for_us = (f->addr & 0x7F) == ExpectedReplyAddr(p, ch.ex) && sqn_ok;
    if (!for_us) {
      if (stale_rx_tolerance_) {
        CP_LOG(kLogDebug, kModPhy, "PD %d: skipped stale reply from 0x%02X sqn %d", p.index,
               f->addr, f->sqn);
        continue;
      }
      CP_LOG(kLogWarn, kModPhy, "PD %d: unexpected reply from 0x%02X sqn %d", p.index, f->addr,
             f->sqn);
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

void ControlPanel::Service(ChannelState& ch, int64_t now) {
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

uint8_t ControlPanel::ExpectedReplyAddr(const Pd& p, const Exchange& ex) {
  if (ex.code == codec::kCmdComset && ex.wire.size() > 1 && ex.wire[1] == codec::kAddrBroadcast)
    return codec::kAddrBroadcast;
  return p.address;
}

// No usable reply to the exchange in flight (`why` null: none at all). An online PD rides
// through: the same frame goes out again at its next turn until it answers or has been silent
// for the offline time (8 s unless set). During bring-up a step is retried a few times, then the PD
// is offline.
void ControlPanel::ExchangeMissed(ChannelState& ch, int64_t now, const char* why) {
  Pd& p = *ch.busy;
  ++p.stats_total;
  if (why == nullptr) {
    ++p.timeout_streak;
    ++p.stats_timeouts;
  } else {
    ++p.stats_errors;
  }
  // A fragment without a good reply is sent again, not counted as a transfer error: a PD that
  // stays silent goes offline, and that ends the transfer.
  if (ch.ex.kind == ExKind::kFile) ++p.ft.consecutive_errors;
  const char* what = why != nullptr ? why : "no reply";
  if (p.state == PdState::kOnline) {
    if (now - p.link_ts >= offline_after_ms_) {
      CP_LOG(kLogWarn, kModCp, "PD %d: %s to %s, nothing valid heard for %lld ms", p.index, what,
             codec::CommandName(ch.ex.code).c_str(), static_cast<long long>(now - p.link_ts));
      GoOffline(p, now, what);
      return;
    }
    ++ch.ex.retries;
    CP_LOG(kLogDebug, kModPhy, "PD %d: %s to %s, retry %d", p.index, what,
           codec::CommandName(ch.ex.code).c_str(), ch.ex.retries);
    // A PD that keeps silent leaves a shared line to the others: its first retry comes at its
    // next turn, later ones after a gap in proportion to the time each missed reply cost.
    p.retry_at = 0;
    if (why == nullptr && p.timeout_streak >= 2 && SharesChannel(p)) {
      p.retry_at = now + kSilentGapFactor * std::max<int64_t>(now - ch.ex.sent_at, 1);
    }
    p.pending = std::move(ch.ex);
    ch.busy = nullptr;
    return;
  }
  if (ch.ex.retries < ch.ex.max_retries) {
    ++ch.ex.retries;
    CP_LOG(kLogDebug, kModPhy, "PD %d: %s to %s, retry %d", p.index, what,
           codec::CommandName(ch.ex.code).c_str(), ch.ex.retries);
    if (finishing_) {
      ch.ex.resend_at = now;  // goes out at the next Refresh
      return;
    }
    Transmit(ch, p, now);
    return;
  }
  CP_LOG(kLogDebug, kModCp, "PD %d: %s to %s in state %s", p.index, what,
         codec::CommandName(ch.ex.code).c_str(), StateName(p.state));
  GoOffline(p, now, what);
}

Pd* ControlPanel::PollStarved(const ChannelKey& key, int64_t now, bool* alone) {
  int64_t cycle = 0;
  for (const auto& q : pds_) {
    if (q->key() < key || key < q->key() || q->state == PdState::kDisabled) continue;
    // POLL and ACK, 8 bytes each at 10 bits a byte, and a millisecond to turn round.
    cycle += (q->baud > 0 ? 16 * 10000 / q->baud : 0) + 1;
  }
  const int64_t limit = kPollCyclesAhead * std::max<int64_t>(cycle, kPollIntervalMs);
  Pd* oldest = nullptr;
  int waited = 0;  // PDs that have waited more than half the limit
  for (const auto& q : pds_) {
    if (q->key() < key || key < q->key() || q->state == PdState::kDisabled) continue;
    // A PD with commands of its own waiting is polled all the same: a card may wait there too.
    // One whose last exchange went unanswered gets that exchange again once its retry is due.
    if (q->state != PdState::kOnline || FileTxRunning(*q) || q->link_ts == now ||
        (q->pending && now < q->retry_at) ||
        ((q->flags & OSDP_FLAG_ENFORCE_SECURE) && !q->session.active()))
      continue;
    if (now - q->polled_at > limit / 2) ++waited;
    if (now - q->polled_at <= limit) continue;
    if (oldest == nullptr || q->polled_at < oldest->polled_at) oldest = q.get();
  }
  if (alone != nullptr) *alone = oldest != nullptr && waited == 1;
  return oldest;
}

bool ControlPanel::SharesChannel(const Pd& p) const {
  for (const auto& q : pds_) {
    if (q.get() != &p && q->state != PdState::kDisabled &&
        !(q->key() < p.key() || p.key() < q->key()))
      return true;
  }
  return false;
}

// ---- State changes ----

void ControlPanel::GoOnline(Pd& p, int64_t now) {
  p.state = PdState::kOnline;
  p.next_poll_at = now;
  p.polled_at = now;
  p.command_before_poll = false;
  p.probe_backoff_ms = kProbeBackoffMinMs;
  if (!p.online) {
    p.online = true;
    p.link_ts = now;
    CP_LOG(kLogInfo, kModCp, "PD %d online (address %d, secure %s)", p.index, p.address,
           p.session.active() ? (p.sc_on_default ? "SCBK-D" : "SCBK") : "off");
    Notify(p, OSDP_NOTIFICATION_PD_STATUS, 1, 0);
  }
}

void ControlPanel::LoseSecureChannel(Pd& p) {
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
void ControlPanel::EndExchange(Pd& p, Exchange& ex, int outcome) {
  if (ex.kind == ExKind::kApp) NotifyExchange(p, ex, outcome);
  sc::Wipe(std::span<uint8_t>(ex.app.raw, sizeof ex.app.raw));
}

// Every queued command ends with `outcome`; answers how many there were.
int ControlPanel::FailQueued(Pd& p, int outcome) {
  int n = 0;
  p.send_alone = 0;
  while (!p.queue.empty()) {
    osdp_cmd c = p.queue.front();
    p.queue.pop_front();
    if (c.id == OSDP_CMD_FILE_TX) p.ft.outcome = outcome;  // a transfer that never started
    NotifyOutcome(p, c, outcome);
    sc::Wipe(std::span<uint8_t>(c.raw, sizeof c.raw));
    ++n;
  }
  return n;
}

void ControlPanel::GoOffline(Pd& p, int64_t now, const char* why, int outcome) {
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
void ControlPanel::AfterCapabilities(Pd& p, int64_t now) {
  p.key_attempts = KeysToTry(p);
  p.attempt = 0;
  p.sc_fallback = false;
  if (!p.key_attempts.empty()) {
    p.state = PdState::kScChlng;
    return;
  }
  if (p.flags & OSDP_FLAG_ENFORCE_SECURE) {
    CP_LOG(kLogErr, kModCp,
           "PD %d: secure channel enforced but no key configured; not used in plain text", p.index);
    GoOffline(p, now, "no key for enforced secure channel");
    return;
  }
  GoOnline(p, now);
}

// A handshake attempt failed: try the next key, else run without (unless enforced).
void ControlPanel::NextKeyAttempt(Pd& p, int64_t now, const char* why) {
  CP_LOG(kLogNotice, kModCp, "PD %d: secure channel attempt with %s failed: %s", p.index,
         KeyName(p.key_attempts[p.attempt]), why);
  p.hs_keys.Wipe();
  ++p.attempt;
  if (p.attempt < p.key_attempts.size()) {
    p.state = PdState::kScChlng;
    return;
  }
  // Every key was tried: the caller hears it (arg1 -1), whether the PD now stays offline or runs
  // in plain text.
  if (p.flags & OSDP_FLAG_ENFORCE_SECURE) {
    CP_LOG(
        kLogErr, kModCp,
        "PD %d (address %d): secure channel could not be established (%s); enforced, kept offline",
        p.index, p.address, why);
    Notify(p, OSDP_NOTIFICATION_SC_STATUS, 0, -1);
    GoOffline(p, now, "secure channel could not be established");
    return;
  }
  // Allowed by the flags, but never silent: card data now crosses the line in the clear.
  CP_LOG(kLogErr, kModCp,
         "PD %d (address %d): secure channel could not be established (%s); running in plain text",
         p.index, p.address, why);
  p.sc_fallback = true;
  Notify(p, OSDP_NOTIFICATION_SC_STATUS, 0, -1);
  GoOnline(p, now);
}

// ---- Building the next exchange ----

bool ControlPanel::Due(Pd& p, int64_t now) {
  switch (p.state) {
    case PdState::kDisabled: return false;
    case PdState::kOffline:
      if (now < p.wait_until) return false;
      p.state = PdState::kIdReq;
      p.sqn = 0;
      return true;
    case PdState::kOnline:
      if (p.pending) {
        // Silent through the offline time while waiting for its next try: offline now.
        if (now - p.link_ts >= offline_after_ms_) {
          CP_LOG(kLogWarn, kModCp, "PD %d: no reply to %s, nothing valid heard for %lld ms",
                 p.index, codec::CommandName(p.pending->code).c_str(),
                 static_cast<long long>(now - p.link_ts));
          GoOffline(p, now, "no reply");
          return false;
        }
        return now >= p.retry_at;
      }
      // A new command goes out at the earliest in the millisecond after the last reply, so that
      // "answered" reads as link time >= command time without ties.
      if (p.link_ts == now) return false;
      if (!p.queue.empty()) return true;
      // The delay a device asks for between file fragments holds back only the next fragment:
      // polls go on meanwhile, so card reads flow and a secure session stays alive.
      if (FileTxRunning(p) && now >= p.ft.next_at) return true;
      return now >= p.next_poll_at;
    default: return true;
  }
}

// A PD that has waited longer than kPollCyclesAhead poll cycles for its routine poll is polled
// first (after one command of its own, when the other PDs have not waited half as long). Then the
// PD whose queued commands have waited longest goes, then the round goes on where it stood: routine
// polls wait for commands, up to kCommandsAhead of them in a row. A PD that answered in this
// millisecond sends its next command in the next one, and when its commands are the ones that have
// waited longest the line waits for it rather than carry another exchange first. A command to send
// again after a missed reply keeps the PD's turn in the round (and its silent-PD gap).
void ControlPanel::StartNext(const ChannelKey& key, ChannelState& ch, int64_t now) {
  const size_t n = pds_.size();
  // A PD that has waited too long for its poll is polled before anything else.
  // (Due takes a PD silent through the offline time offline.)
  const bool turn = ch.starved_in_row < 1;
  bool alone = false;
  if (Pd* starved = turn ? PollStarved(key, now, &alone) : nullptr;
      starved && (!starved->pending || Due(*starved, now))) {
    // While no other PD has waited half as long, its own command waiting goes first, once, and
    // its poll at its next turn: the relay that a decision asked for does not wait for the poll
    // that its device is owed (its last turn may have been a command).
    if (alone && !starved->pending && !starved->command_before_poll && !starved->queue.empty() &&
        !FileTxRunning(*starved) && Due(*starved, now)) {
      starved->command_before_poll = true;
      std::optional<Exchange> ex = Build(*starved, now);
      if (ex) {
        ++ch.commands_ahead;
        Send(ch, *starved, std::move(*ex), now);
      }
      return;
    }
    ++ch.starved_in_row;
    starved->polled_at = now;
    starved->command_before_poll = false;
    if (starved->pending) {
      Exchange ex = std::move(*starved->pending);
      starved->pending.reset();
      Send(ch, *starved, std::move(ex), now);
      return;
    }
    starved->next_poll_at = now + kPollIntervalMs;
    Send(ch, *starved, Make(*starved, ExKind::kPoll, codec::kCmdPoll, {}), now);
    return;
  }
  if (ch.commands_ahead < kCommandsAhead) {
    std::vector<Pd*> waiting;
    for (const auto& q : pds_) {
      if (q->key() < key || key < q->key()) continue;
      if (q->state != PdState::kOnline || q->pending || q->queue.empty() || FileTxRunning(*q))
        continue;
      waiting.push_back(q.get());
    }
    std::sort(waiting.begin(), waiting.end(),
              [](const Pd* a, const Pd* b) { return a->command_turn < b->command_turn; });
    for (Pd* p : waiting) {
      // The line waits the millisecond, and an overdue poll just sent still counts as the one
      // before this command.
      if (p->link_ts == now) return;
      if (!Due(*p, now)) continue;
      std::optional<Exchange> ex = Build(*p, now);
      if (ex) {
        ch.starved_in_row = 0;
        ++ch.commands_ahead;
        Send(ch, *p, std::move(*ex), now);
        return;
      }
    }
  }
  ch.starved_in_row = 0;
  ch.commands_ahead = 0;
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
void ControlPanel::Wire(Pd& p, Exchange& ex) {
  codec::FrameSpec s;
  s.addr = p.address;
  s.sqn = ex.sqn;
  s.code = ex.code;
  s.data = ex.plain;
  if (p.session.active()) {
    ex.wire = p.session.Seal(std::move(s), false);
    return;
  }
  s.scb = ex.scb;
  ex.wire = codec::EncodeFrame(s);
}

Exchange ControlPanel::Make(Pd& p, ExKind kind, uint8_t code, codec::Bytes data, codec::Bytes scb) {
  Exchange ex;
  ex.kind = kind;
  ex.sqn = p.sqn;
  ex.code = code;
  ex.plain = std::move(data);
  ex.scb = std::move(scb);
  Wire(p, ex);
  return ex;
}

std::optional<Exchange> ControlPanel::Build(Pd& p, int64_t now) {
  switch (p.state) {
    case PdState::kIdReq: {
      Exchange ex = Make(p, ExKind::kBringUp, codec::kCmdId, {0x00});
      // A probe of a PD that was lost is one ID on a shared line: the probe back-off is its retry.
      if (p.probe_backoff_ms > kProbeBackoffMinMs && SharesChannel(p)) ex.max_retries = 0;
      return ex;
    }
    case PdState::kCapReq: return Make(p, ExKind::kBringUp, codec::kCmdCap, {0x00});
    case PdState::kScChlng: {
      if (!sc::RandomBytes(p.rnd_a).ok()) {
        GoOffline(p, now, "random source failed");
        return std::nullopt;
      }
      p.session.Reset();
      return Make(p, ExKind::kBringUp, codec::kCmdChlng,
                  codec::Bytes(p.rnd_a.begin(), p.rnd_a.end()),
                  {3, codec::kScs11, AttemptKeyType(p)});
    }
    case PdState::kScScrypt:
      return Make(p, ExKind::kBringUp, codec::kCmdScrypt,
                  codec::Bytes(p.server_cryptogram.begin(), p.server_cryptogram.end()),
                  {3, codec::kScs13, AttemptKeyType(p)});
    case PdState::kKeysetInstall:
      return Make(p, ExKind::kKeysetInternal, codec::kCmdKeyset,
                  codec::EncodeKeySet({1, codec::Bytes(p.scbk.begin(), p.scbk.end())}));
    case PdState::kOnline: return BuildOnline(p, now);
    default: return std::nullopt;
  }
}

uint8_t ControlPanel::AttemptKeyType(const Pd& p) {
  return p.key_attempts[p.attempt] == KeyKind::kDefault ? sc::kKeyTypeDefault : sc::kKeyTypeScbk;
}

std::optional<Exchange> ControlPanel::BuildOnline(Pd& p, int64_t now) {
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
  const bool file_turn =
      FileTxRunning(p) && now >= p.ft.next_at && !(p.ft.interleave_turn && !p.queue.empty());
  if (file_turn) {
    p.ft.interleave_turn = (p.ft.action & codec::kFtActionInterleave) != 0;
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
    // A KEYSET queued before its session restarted never goes out in plain text.
    if (c.id == OSDP_CMD_KEYSET && !p.session.active()) {
      CP_LOG(kLogErr, kModCp, "PD %d: KEYSET not sent: the secure channel did not come back",
             p.index);
      Notify(p, OSDP_NOTIFICATION_COMMAND, c.id, OSDP_CMD_OUTCOME_SESSION_ENDED);
      sc::Wipe(std::span<uint8_t>(c.raw, sizeof c.raw));
      return std::nullopt;
    }
    uint8_t code = 0;
    codec::Bytes data = EncodeApp(p, c, &code);
    std::vector<osdp_cmd> more = MergeQueued(p, c, data);
    Exchange ex = Make(p, ExKind::kApp, code, std::move(data));
    ex.app = c;
    ex.more = std::move(more);
    sc::Wipe(std::span<uint8_t>(c.raw, sizeof c.raw));
    if (code == codec::kCmdComset && ex.app.comset.address == codec::kAddrBroadcast &&
        !p.session.active()) {
      ex.wire[1] =
          codec::kAddrBroadcast;  // the broadcast form; a secured frame stays addressed to the PD
      FixCheck(ex.wire);
    }
    if (p.rx_buffer > 0 && ex.wire.size() > p.rx_buffer && !ex.more.empty()) {
      RequeueAlone(p, ex);  // the commands fit one a frame
      return std::nullopt;
    }
    if (p.rx_buffer > 0 && ex.wire.size() > p.rx_buffer) {
      CP_LOG(kLogErr, kModCp,
             "PD %d: %s of %zu bytes exceeds the device's receive buffer of %u bytes; not sent",
             p.index, codec::CommandName(code).c_str(), ex.wire.size(), unsigned(p.rx_buffer));
      if (code == codec::kCmdKeyset) p.keyset_pending = false;
      EndExchange(p, ex, OSDP_CMD_OUTCOME_TOO_LONG);
      return std::nullopt;
    }
    return ex;
  }
  p.next_poll_at = now + kPollIntervalMs;
  p.polled_at = now;
  p.command_before_poll = false;
  return Make(p, ExKind::kPoll, codec::kCmdPoll, {});
}

std::vector<osdp_cmd> ControlPanel::MergeQueued(Pd& p, const osdp_cmd& c, codec::Bytes& data) {
  std::vector<osdp_cmd> more;
  if (p.send_alone > 0) {
    --p.send_alone;
    return more;
  }
  if (c.id != OSDP_CMD_OUTPUT && c.id != OSDP_CMD_LED) return more;
  const size_t record = data.size();
  const size_t limit = p.rx_buffer > 0 ? size_t(p.rx_buffer) : kMergedFrameMax;
  // Header 5, code 1, CRC 2; in the secure channel also the security block 2 and the MAC 4, the
  // data padded to whole 16-byte blocks (at least one padding byte).
  auto frame = [&](size_t bytes) {
    return p.session.active() ? 5 + 2 + 1 + (bytes / 16 + 1) * 16 + 4 + 2 : 5 + 1 + bytes + 2;
  };
  while (!p.queue.empty() && p.queue.front().id == c.id && more.size() + 1 < kMaxMergedRecords &&
         frame(record * (more.size() + 2)) <= limit) {
    osdp_cmd n = p.queue.front();
    p.queue.pop_front();
    uint8_t code = 0;
    codec::Bytes d = EncodeApp(p, n, &code);
    data.insert(data.end(), d.begin(), d.end());
    more.push_back(n);
  }
  return more;
}

// Re-computes the check bytes after the address byte was changed (plain frames only).
void ControlPanel::FixCheck(codec::Bytes& f) {
  if (f[4] & codec::kCtrlCrc) {
    uint16_t crc = codec::Crc16(std::span<const uint8_t>(f.data(), f.size() - 2));
    f[f.size() - 2] = uint8_t(crc);
    f[f.size() - 1] = uint8_t(crc >> 8);
  } else {
    f.back() = codec::Checksum(std::span<const uint8_t>(f.data(), f.size() - 1));
  }
}

codec::Bytes ControlPanel::EncodeApp(Pd& p, const osdp_cmd& c, uint8_t* code) {
  switch (c.id) {
    case OSDP_CMD_OUTPUT:
      *code = codec::kCmdOut;
      return codec::EncodeOutput({c.output.output_no, c.output.control_code, c.output.timer_count});
    case OSDP_CMD_LED: {
      *code = codec::kCmdLed;
      codec::LedControl l;
      l.reader = c.led.reader;
      l.led_no = c.led.led_number;
      const auto& t = c.led.temporary;
      const auto& m = c.led.permanent;
      l.temporary = {t.control_code, t.on_count,  t.off_count,
                     t.on_color,     t.off_color, t.timer_count};
      l.permanent = {m.control_code, m.on_count, m.off_count, m.on_color, m.off_color, 0};
      return codec::EncodeLed(l);
    }
    case OSDP_CMD_BUZZER:
      *code = codec::kCmdBuz;
      return codec::EncodeBuzzer({c.buzzer.reader, c.buzzer.control_code, c.buzzer.on_count,
                                  c.buzzer.off_count, c.buzzer.rep_count});
    case OSDP_CMD_TEXT:
      *code = codec::kCmdText;
      return codec::EncodeText({c.text.reader, c.text.control_code, c.text.temp_time,
                                c.text.offset_row, c.text.offset_col,
                                codec::Bytes(c.text.data, c.text.data + c.text.length)});
    case OSDP_CMD_KEYSET: {
      *code = codec::kCmdKeyset;
      if (c.keyset.type == 1) {
        std::memcpy(p.keyset_new.data(), c.keyset.data, sc::kKeyLen);
        p.keyset_pending = true;
      }
      return codec::EncodeKeySet(
          {c.keyset.type, codec::Bytes(c.keyset.data, c.keyset.data + c.keyset.length)});
    }
    case OSDP_CMD_COMSET: {
      *code = codec::kCmdComset;
      uint8_t addr = c.comset.address == codec::kAddrBroadcast ? p.address : c.comset.address;
      return codec::EncodeCom({addr, c.comset.baud_rate});
    }
    case OSDP_CMD_MFG:
      *code = codec::kCmdMfg;
      return codec::EncodeMfg(
          {c.mfg.vendor_code, codec::Bytes(c.mfg.data, c.mfg.data + c.mfg.length)});
    case OSDP_CMD_STATUS: {
      static const uint8_t kCodes[] = {codec::kCmdIstat, codec::kCmdOstat, codec::kCmdLstat,
                                       codec::kCmdRstat};
      *code = kCodes[c.status.type];
      return {};
    }
    case OSDP_CMD_ABORT: *code = codec::kCmdAbort; return {};
    default: *code = codec::kCmdPoll; return {};
  }
}

}  // namespace acs::osdp::cp
