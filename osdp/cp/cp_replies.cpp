// Reply handling of the control panel: the reply to the exchange in flight, NAKs, bring-up and
// secure channel steps, reports that may answer any command, and replies to application
// commands.
#include <algorithm>
#include <cstring>

#include "osdp/cp/control_panel.h"

namespace acs::osdp::cp {

void ControlPanel::HandleReply(ChannelState& ch, codec::Frame& f, int64_t now) {
  Pd& p = *ch.busy;
  Exchange ex = std::move(ch.ex);
  ch.busy = nullptr;
  p.link_ts = now;
  ++p.stats_total;

  // A plain BUSY leaves the MAC chain where it was: the same sealed bytes go out again. A
  // secured one has advanced it on both sides, so the command is sealed anew on the chain,
  // keeping its sequence number.
  const bool busy = f.code == codec::kReplyBusy;
  if (busy && !f.has_mac) {
    ch.busy = &p;
    ch.ex = std::move(ex);
    ch.ex.resend_at = now + kBusyRetryMs;
    return;
  }

  // Some devices answer KEYSET with a plain ACK and drop the session at once: the new key is
  // taken, and the session restarts on it below.
  const bool keyset = ex.kind == ExKind::kKeysetInternal ||
                      (ex.kind == ExKind::kApp && ex.app.id == OSDP_CMD_KEYSET);
  const bool plain_keyset_ack = keyset && f.code == codec::kReplyAck && !f.has_mac;
  codec::Bytes data;
  if (plain_keyset_ack) {
    if (p.session.active()) {
      CP_LOG(kLogInfo, kModCp,
             "PD %d: KEYSET acknowledged in plain text; the session restarts on the new key",
             p.index);
    }
  } else if (p.session.active() && (f.code != codec::kReplyNak || f.has_mac)) {
    auto opened = p.session.Open(
        f, true, busy || (p.flags & OSDP_FLAG_ALLOW_EMPTY_ENCRYPTED_DATA_BLOCK) != 0, true);
    if (!opened.ok()) {
      ++p.stats_errors;
      CP_LOG(kLogErr, kModCp, "PD %d: secure channel broken (%s), restarting", p.index,
             opened.status().message().c_str());
      EndExchange(p, ex, OSDP_CMD_OUTCOME_SESSION_ENDED);
      GoOffline(p, now, "secure channel error", OSDP_CMD_OUTCOME_SESSION_ENDED);
      p.wait_until = now;
      return;
    }
    if (f.scb_type() == codec::kScs15 && !p.told_command_type) {
      p.told_command_type = true;
      CP_LOG(kLogNotice, kModCp,
             "PD %d: device labels its secured replies as commands (block type 0x15); accepted",
             p.index);
    }
    data = std::move(*opened);
  } else if (f.code == codec::kReplyNak && !f.has_mac && p.session.active()) {
    // A plain NAK leaves the MAC chain as it stood before the refused command, as a plain BUSY
    // does: the next command is sealed on that, not on the refused command's MAC.
    p.session.Rewind();
    data = std::move(f.data);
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
  p.resent_after_resync = false;

  if (f.code == codec::kReplyNak) {
    HandleNak(p, ex, data, now);
    return;
  }
  switch (ex.kind) {
    case ExKind::kBringUp: HandleBringUp(p, ex, f, data, now); break;
    case ExKind::kKeysetInternal:
      if (f.code == codec::kReplyAck) {
        CP_LOG(kLogInfo, kModCp, "PD %d: base key installed, restarting secure channel", p.index);
        RestartOnKey(p, now);
      } else {
        GoOnline(p, now);
      }
      break;
    case ExKind::kPoll: HandlePollReply(p, f.code, data); break;
    case ExKind::kApp: HandleAppReply(p, ex, f.code, data, now); break;
    case ExKind::kFile:
      if (f.code == codec::kReplyFtstat) {
        HandleFtStatus(p, ex, data, now);
      } else {
        HandlePollReply(p, f.code, data);
      }
      break;
  }
  sc::Wipe(data);
}

// A reply with sequence number 0 to a command with another: the device restarted its side of
// the link (a reset, or a resynchronisation after a sequence it did not expect). The reply still
// answers the command: a card it carries is delivered, and a command it refused with a NAK goes
// out once more. The sequence starts again at 0 at once, and a secure session with a new
// handshake; the device stays online throughout.
void ControlPanel::HandleResync(ChannelState& ch, codec::Frame& f, int64_t now) {
  Pd& p = *ch.busy;
  Exchange ex = std::move(ch.ex);
  ch.busy = nullptr;
  p.link_ts = now;
  ++p.stats_total;
  p.timeout_streak = 0;
  codec::Bytes data;
  if (!f.has_mac) {
    data = std::move(f.data);
  } else if (p.session.active()) {
    auto opened = p.session.Open(f, true, true, true);
    if (opened.ok()) data = std::move(*opened);
  }
  const bool in_session = p.session.active() || p.state == PdState::kScScrypt;
  CP_LOG(kLogNotice, kModCp,
         "PD %d: %s with sequence 0 to %s: the device restarted its link; sequence%s restarted",
         p.index, codec::ReplyName(f.code).c_str(), codec::CommandName(ex.code).c_str(),
         in_session ? " and secure channel" : "");
  RestartSequence(p, "the device restarted its link");
  const bool nak = f.code == codec::kReplyNak;
  switch (ex.kind) {
    case ExKind::kPoll:
      if (!nak) HandlePollReply(p, f.code, data);
      break;
    case ExKind::kApp:
      if (!nak) {
        HandleAppReply(p, ex, f.code, data, now);
      } else if (!p.resent_after_resync) {
        p.resent_after_resync = true;
        for (auto it = ex.more.rbegin(); it != ex.more.rend(); ++it) p.queue.push_front(*it);
        p.queue.push_front(ex.app);
      } else {
        if (ex.app.id == OSDP_CMD_KEYSET) p.keyset_pending = false;
        NotifyExchange(p, ex, -int(data.empty() ? 0 : data[0]));
      }
      break;
    case ExKind::kFile:
      if (!nak && f.code != codec::kReplyFtstat) HandlePollReply(p, f.code, data);
      break;
    case ExKind::kBringUp:
    case ExKind::kKeysetInternal: break;  // the step is taken again, or the handshake below
  }
  sc::Wipe(data);
  sc::Wipe(std::span<uint8_t>(ex.app.raw, sizeof ex.app.raw));
  if (in_session) RestartSession(p);
}

// The device's side of the link starts again: the sequence starts at 0 at once, and what the
// device had received of a file is gone with its link: the transfer ends here, and a new one
// starts the file from its beginning.
void ControlPanel::RestartSequence(Pd& p, const char* why) {
  p.sqn = 0;
  if (p.online) Notify(p, OSDP_NOTIFICATION_PD_STATUS, 1, 1);  // the device may have restarted
  EndFileTx(p, why, OSDP_CMD_OUTCOME_LINK_RESTARTED);
}

// A secure session the device no longer holds is set up again with a new handshake.
void ControlPanel::RestartSession(Pd& p) {
  if (p.state != PdState::kOnline && p.state != PdState::kScScrypt &&
      p.state != PdState::kKeysetInstall)
    return;
  LoseSecureChannel(p);
  p.key_attempts = KeysToTry(p);
  p.attempt = 0;
  p.state = p.key_attempts.empty() ? PdState::kOnline : PdState::kScChlng;
}

// The channel's connection was lost and made again (a TCP connection to a gateway or a device,
// a serial device opened anew): what is at the other end may have restarted without saying so, as
// a device that starts afresh answers any sequence number. Every PD of the channel starts its
// sequence at 0 again (and its secure session with a new handshake), and a file it was receiving
// is given up, so that a new transfer starts the file from its beginning.
int ControlPanel::LinkRemade(int channel_id) {
  int n = 0;
  for (auto& q : pds_) {
    Pd& p = *q;
    if (p.channel.id != channel_id) continue;
    ++n;
    CP_LOG(kLogNotice, kModCp, "PD %d: the link of channel %d was made again; sequence restarted",
           p.index, channel_id);
    const bool in_session = p.session.active() || p.state == PdState::kScScrypt;
    RestartSequence(p, "the link to the device was lost and made again");
    if (in_session) RestartSession(p);
  }
  return n;
}

// The device accepted a new base key: the secure channel restarts on it.
void ControlPanel::RestartOnKey(Pd& p, int64_t now) {
  LoseSecureChannel(p);
  p.key_attempts = {KeyKind::kScbk};
  p.attempt = 0;
  p.state = PdState::kScChlng;
  (void)now;
}

void ControlPanel::HandleNak(Pd& p, Exchange& ex, const codec::Bytes& data, int64_t now) {
  const int code = data.empty() ? 0 : data[0];
  CP_LOG(kLogNotice, kModCp, "PD %d: NAK %d to %s", p.index, code,
         codec::CommandName(ex.code).c_str());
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
      // A frame of several commands is refused as a whole: each goes again alone, so that only
      // the one the device cannot take is refused.
      if (!ex.more.empty() && code != codec::kNakSequence && code != codec::kNakScUnsupported &&
          code != codec::kNakScRequired) {
        RequeueAlone(p, ex);
        break;
      }
      if (ex.app.id == OSDP_CMD_KEYSET) p.keyset_pending = false;
      NotifyExchange(p, ex, -code);
      break;
    case ExKind::kFile: FailFileTx(p, "refused by device", -code); break;
    case ExKind::kPoll: break;
  }
  if (code == codec::kNakSequence || code == codec::kNakScUnsupported ||
      code == codec::kNakScRequired) {
    GoOffline(p, now, "session lost", OSDP_CMD_OUTCOME_SESSION_ENDED);
    p.wait_until = now;
  }
}

void ControlPanel::HandleBringUp(Pd& p, const Exchange& ex, const codec::Frame& f,
                                 const codec::Bytes& data, int64_t now) {
  const Transition tr = TransitionOf(p.state);
  switch (p.state) {
    case PdState::kIdReq: {
      auto id = codec::ParsePdId(data);
      if (f.code != codec::kReplyPdid || !id) {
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
      if (f.code != codec::kReplyPdcap) {
        GoOffline(p, now, "bad CAP reply");
        return;
      }
      osdp_event ev{};
      ev.type = OSDP_EVENT_STATUS_PDCAP;
      p.rx_buffer = 0;
      for (const auto& c : codec::ParseCaps(data)) {
        if (c.function_code < OSDP_PD_CAP_SENTINEL)
          ev.pdcap.caps[c.function_code] = {c.function_code, c.compliance, c.num_items};
        if (c.function_code == codec::kCapReceiveBuffer) p.rx_buffer = codec::ReceiveBufferOf(c);
      }
      if (p.rx_buffer > 0)
        CP_LOG(kLogInfo, kModCp, "PD %d: receive buffer %u bytes", p.index, unsigned(p.rx_buffer));
      Emit(p, ev);
      AfterCapabilities(p, now);
      return;
    }
    case PdState::kScChlng: {
      if (f.code != codec::kReplyCcrypt || f.scb_type() != codec::kScs12 || data.size() < 32) {
        NextKeyAttempt(p, now, "bad CCRYPT reply");
        return;
      }
      if (f.scb.size() < 3 || f.scb[2] != AttemptKeyType(p)) {
        char why[96];
        std::snprintf(why, sizeof why,
                      "key type mismatch: asked for %s, device answered with key type %d",
                      KeyName(p.key_attempts[p.attempt]), f.scb.size() < 3 ? -1 : int(f.scb[2]));
        NextKeyAttempt(p, now, why);
        return;
      }
      const KeyKind kind = p.key_attempts[p.attempt];
      sc::Rnd rnd_b;
      std::copy(data.begin() + 8, data.begin() + 16, rnd_b.begin());
      const sc::Block& base = kind == KeyKind::kDefault       ? sc::DefaultKey()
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
      if (f.code != codec::kReplyRmacI || f.scb_type() != codec::kScs14 || f.scb.size() < 3 ||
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
      CP_LOG(kLogInfo, kModCp, "PD %d: secure channel active on %s", p.index,
             p.sc_on_default ? "SCBK-D" : "SCBK");
      Notify(p, OSDP_NOTIFICATION_SC_STATUS, 1,
             p.sc_on_default                 ? 1
             : kind == KeyKind::kUnconfirmed ? 2
                                             : 0);
      if (p.sc_on_default && p.has_scbk) {
        p.state = PdState::kKeysetInstall;
        return;
      }
      GoOnline(p, now);
      return;
    }
    default: (void)ex; return;
  }
}

void ControlPanel::EmitStatus(Pd& p, uint32_t type, const codec::Bytes& data) {
  osdp_event ev{};
  ev.type = OSDP_EVENT_STATUS;
  ev.status.type = type;
  const size_t n = std::min<size_t>(data.size(), OSDP_EVENT_STATUS_MAX_LEN);
  ev.status.nr_entries = int32_t(n);
  std::memcpy(ev.status.report, data.data(), n);
  Emit(p, ev);
}

// Replies that may come to any command: card data, keys, status reports.
bool ControlPanel::HandleReport(Pd& p, uint8_t code, const codec::Bytes& data) {
  switch (code) {
    case codec::kReplyRaw: {
      auto c = codec::ParseRaw(data);
      if (!c) return true;
      osdp_event ev{};
      ev.type = OSDP_EVENT_CARDREAD;
      ev.cardread.reader_no = c->reader;
      ev.cardread.format = c->format;
      ev.cardread.direction = 0;
      ev.cardread.length = c->bit_count;
      std::memcpy(ev.cardread.data, c->data.data(),
                  std::min<size_t>(c->data.size(), OSDP_EVENT_CARDREAD_MAX_DATALEN));
      sc::Wipe(c->data);
      Emit(p, ev);
      return true;
    }
    case codec::kReplyKeypad: {
      auto k = codec::ParseKeypad(data);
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
    case codec::kReplyIstatr: EmitStatus(p, OSDP_STATUS_REPORT_INPUT, data); return true;
    case codec::kReplyOstatr: EmitStatus(p, OSDP_STATUS_REPORT_OUTPUT, data); return true;
    case codec::kReplyLstatr: EmitStatus(p, OSDP_STATUS_REPORT_LOCAL, data); return true;
    case codec::kReplyRstatr: EmitStatus(p, OSDP_STATUS_REPORT_REMOTE, data); return true;
    default: return false;
  }
}

void ControlPanel::HandlePollReply(Pd& p, uint8_t code, const codec::Bytes& data) {
  if (code == codec::kReplyAck) return;
  if (p.flags & OSDP_FLAG_IGN_UNSOLICITED) return;
  if (!HandleReport(p, code, data)) {
    CP_LOG(kLogDebug, kModCp, "PD %d: unexpected %s to POLL", p.index,
           codec::ReplyName(code).c_str());
  }
}

void ControlPanel::HandleAppReply(Pd& p, const Exchange& ex, uint8_t code, const codec::Bytes& data,
                                  int64_t now) {
  NotifyExchange(p, ex, 1);
  switch (code) {
    case codec::kReplyAck:
      if (ex.app.id == OSDP_CMD_KEYSET && p.keyset_pending) {
        p.scbk = p.keyset_new;
        p.has_scbk = true;
        sc::Wipe(p.keyset_new);
        CP_LOG(kLogInfo, kModCp, "PD %d: new base key accepted, restarting secure channel",
               p.index);
        RestartOnKey(p, now);
      }
      return;
    case codec::kReplyCom: {
      auto c = codec::ParseCom(data);
      if (!c) return;
      osdp_event ev{};
      ev.type = OSDP_EVENT_STATUS_COMSET;
      ev.comset = {int32_t(c->baud), int32_t(c->address)};
      if (c->address < codec::kAddrBroadcast) p.address = c->address;
      p.baud = int(c->baud);
      CP_LOG(kLogInfo, kModCp, "PD %d: communication set to address %d, %u baud", p.index,
             c->address, c->baud);
      Emit(p, ev);
      return;
    }
    case codec::kReplyMfgrep: {
      auto m = codec::ParseMfg(data);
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
        CP_LOG(kLogDebug, kModCp, "PD %d: %s to %s", p.index, codec::ReplyName(code).c_str(),
               codec::CommandName(ex.code).c_str());
      }
  }
}

}  // namespace acs::osdp::cp
