// Command execution and event translation: the program's values to the library's records and back.
#include <algorithm>
#include <cstring>

#include "common/log/log.h"
#include "osdp/codec/codec.h"
#include "osdp/sc/secure_channel.h"
#include "svc_osdp/internal/osdp/controller.h"

namespace acs::osdpsvc::osdp {
namespace {

// Merges a set of lambdas into one callable by inheriting from each and exposing every operator().
// std::visit then picks by overload resolution, where a lambda for the exact payload type beats
// the const auto& fallback.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

void FillLed(osdp_cmd_led_params& p, const LEDColor& c, bool with_timer) {
  p.control_code = uint8_t(c.control);
  p.on_count = uint8_t(c.on_duration);
  p.off_count = uint8_t(c.off_duration);
  p.on_color = uint8_t(c.on_color);
  p.off_color = uint8_t(c.off_color);
  if (with_timer) p.timer_count = uint16_t(c.timer_count);
}

// Fills the record for the OSDP commands; an error for anything that does not fit its member.
Status FillRecord(const CommandPayload& payload, osdp_cmd& c) {
  // Each branch returns a Status because std::visit needs one result type. Size checks come before
  // c.id is set, so a rejected payload leaves the id as it was; ExecuteCommand relies on that to
  // tell a refused payload from a command that failed later. Payload types without a branch of
  // their own end in the last lambda with an error.
  return std::visit(
      Overloaded{
          [&](const OutputCommand& o) {
            c.id = OSDP_CMD_OUTPUT;
            c.output.output_no = uint8_t(o.output_no);
            c.output.control_code = uint8_t(o.control_code);
            c.output.timer_count = uint16_t(o.timer_count);
            return Status();
          },
          [&](const LEDCommand& l) {
            c.id = OSDP_CMD_LED;
            c.led.reader = uint8_t(l.reader_no);
            c.led.led_number = uint8_t(l.led_no);
            if (l.temporary) FillLed(c.led.temporary, *l.temporary, true);
            if (l.permanent) FillLed(c.led.permanent, *l.permanent, false);
            return Status();
          },
          [&](const BuzzerCommand& b) {
            c.id = OSDP_CMD_BUZZER;
            c.buzzer.reader = uint8_t(b.reader_no);
            c.buzzer.control_code = uint8_t(b.control_code);
            c.buzzer.on_count = uint8_t(b.on_duration);
            c.buzzer.off_count = uint8_t(b.off_duration);
            c.buzzer.rep_count = uint8_t(b.rep_count);
            return Status();
          },
          [&](const TextCommand& t) {
            if (t.data.size() > OSDP_CMD_TEXT_MAX_LEN) {
              return InvalidArgumentError(Sprintf("text of %zu bytes exceeds 32", t.data.size()));
            }
            c.id = OSDP_CMD_TEXT;
            c.text.reader = uint8_t(t.reader_no);
            c.text.control_code = uint8_t(t.control);
            c.text.temp_time = uint8_t(t.temp_time);
            c.text.offset_row = uint8_t(t.offset_row);
            c.text.offset_col = uint8_t(t.offset_col);
            c.text.length = uint8_t(t.data.size());
            // memcpy requires valid pointers even for zero bytes, and an empty container may
            // return null from data().
            if (!t.data.empty()) std::memcpy(c.text.data, t.data.data(), t.data.size());
            return Status();
          },
          [&](const KeySetCommand& k) {
            // The length may be smaller than the data but not larger: 16 with 32 bytes present
            // copies the first 16, while 16 with 8 bytes present is refused. The negative test
            // comes first so that the cast to size_t keeps the value.
            if (k.length < 0 || k.length > OSDP_CMD_KEYSET_KEY_MAX_LEN ||
                size_t(k.length) > k.data.size()) {
              return InvalidArgumentError(
                  Sprintf("key set length %d does not fit (at most 32 and the %zu data bytes)",
                          k.length, k.data.size()));
            }
            c.id = OSDP_CMD_KEYSET;
            c.keyset.type = uint8_t(k.type);
            c.keyset.length = uint8_t(k.length);
            if (!k.data.empty()) std::memcpy(c.keyset.data, k.data.data(), size_t(k.length));
            return Status();
          },
          [&](const CommunicationSetCommand& m) {
            c.id = OSDP_CMD_COMSET;
            c.comset.address = uint8_t(m.address);
            c.comset.baud_rate = uint32_t(m.baud_rate);
            return Status();
          },
          [&](const MfgCommand& m) {
            if (m.data.size() > OSDP_CMD_MFG_MAX_DATALEN) {
              return InvalidArgumentError(
                  Sprintf("manufacturer data of %zu bytes exceeds 64", m.data.size()));
            }
            c.id = OSDP_CMD_MFG;
            c.mfg.vendor_code = m.vendor_code;
            if (!m.data.empty()) std::memcpy(c.mfg.data, m.data.data(), m.data.size());
            c.mfg.length = uint8_t(m.data.size());
            return Status();
          },
          [&](const FileTxCommand& f) {
            c.id = OSDP_CMD_FILE_TX;
            c.file_tx.id = f.file_id;
            c.file_tx.flags = f.cancel ? OSDP_CMD_FILE_TX_FLAG_CANCEL : 0;
            return Status();
          },
          [&](const StatusCommand& s) {
            c.id = OSDP_CMD_STATUS;
            c.status.type = s.report_type;
            c.status.nr_entries = 0;
            return Status();
          },
          [&](const AbortCommand&) {
            c.id = OSDP_CMD_ABORT;
            return Status();
          },
          [&](const auto&) { return InvalidArgumentError("unsupported command payload"); },
      },
      payload);
}

std::vector<bool> States(const Bytes& b) {
  std::vector<bool> s;
  s.reserve(b.size());
  // Any non-zero byte counts as active, so a report of 0, 1, 2 gives false, true, true; position i
  // remains entry i.
  for (uint8_t v : b) s.push_back(v != 0);
  return s;
}

}  // namespace

// The caller hands in a zeroed record, since a branch sets only the members of its own command.
Status BuildCommandRecord(const CommandPayload& payload, osdp_cmd* record) {
  return FillRecord(payload, *record);
}

// Parity is taken off only when the bit count is not a whole number of bytes: formats of 32, 40
// or 48 bits keep their parity bits, and raw reads always do. This is the established rule for
// the card codes enrolled on this system; enrolment must match it.
std::pair<Bytes, int> RemoveWiegandParityBits(const Bytes& data, int bit_count) {
  // Whole-byte counts, for instance 32, come back with data and count unchanged, as do empty data
  // and counts under 2, which have no two parity bits to drop.
  if (data.empty() || bit_count < 2 || bit_count % 8 == 0) return {data, bit_count};
  const int out_bits = bit_count - 2;
  // The size is out_bits rounded up to bytes: 26 bits leave 24 and give 31 / 8 = 3, while 37 bits
  // leave 35 and give 42 / 8 = 5.
  Bytes out(size_t((bit_count + 5) / 8), 0);
  for (int i = 0; i < out_bits; ++i) {
    // Shifting by one skips the leading parity bit. Bits are numbered from the top of each byte,
    // so for i = 7 the source is bit 8, the top of data[1], and it lands in the lowest bit of
    // out[0].
    const int src = i + 1;
    // With fewer bytes than bit_count promises, the remaining output bits stay 0 and the returned
    // count is still out_bits.
    if (size_t(src / 8) >= data.size()) break;
    const int bit = (data[size_t(src / 8)] >> (7 - src % 8)) & 1;
    if (bit) out[size_t(i / 8)] |= uint8_t(0x80 >> (i % 8));
  }
  return {std::move(out), out_bits};
}

// Configuration commands act through their own calls and return straight away; the rest are turned
// into a library record and submitted. Only the record path below raises the not-queued
// notification, so a failed enable, disable or flag change is known here from the returned Status
// alone.
Status Controller::ExecuteCommand(int pd, const CommandPayload& payload) {
  if (auto* ch = std::get_if<SetPDChannelCommand>(&payload))
    return ApplySetPDChannel(pd, ch->channel_id);
  if (auto* reg = std::get_if<RegisterFileSourceCommand>(&payload)) {
    if (!reg->source) return InvalidArgumentError("nil file source");
    return ApplyFileSourceRegistration(pd, reg->source);
  }
  if (std::holds_alternative<DisablePDCommand>(payload)) {
    if (osdp_cp_disable_pd(ctx_, pd) < 0) {
      return FailedPreconditionError("disable PD failed: device not found or already disabled");
    }
    return Status();
  }
  if (std::holds_alternative<EnablePDCommand>(payload)) {
    if (osdp_cp_enable_pd(ctx_, pd) < 0)
      return FailedPreconditionError("enable PD failed: device not found or already enabled");
    return Status();
  }
  if (auto* m = std::get_if<ModifyFlagsCommand>(&payload)) {
    if (osdp_cp_modify_flag(ctx_, pd, uint32_t(m->flags), m->do_set ? 1 : 0) < 0) {
      return FailedPreconditionError("modify flags failed: invalid flags or device offline");
    }
    return Status();
  }
  osdp_cmd rec;
  // Clears the whole record, so members that FillRecord leaves alone reach the library as 0, and
  // id stays 0 unless the payload is accepted.
  std::memset(&rec, 0, sizeof rec);
  Status s = BuildCommandRecord(payload, &rec);
  if (s.ok()) {
    auto* com = std::get_if<CommunicationSetCommand>(&payload);
    // The check runs after the record is built, so the id is already set and a refused COMSET also
    // raises the not-queued event below.
    if (com != nullptr && com->address == acs::osdp::codec::kAddrBroadcast && !AllowBroadcast()) {
      if (redundancy_) redundancy_->EmitBroadcastBlocked(DeviceIdOf(pd), "comset_broadcast");
      s = FailedPreconditionError("broadcast COMSET rejected: line in split mode");
    } else {
      const int r = osdp_cp_submit_command(ctx_, pd, &rec);
      if (r < 0) s = UnavailableError(Sprintf("osdp_cp_submit_command failed: %d", r));
    }
  }
  const int cmd_id = int(rec.id);
  // The record may hold a key from KeySetCommand, so this stack copy is cleared whether or not the
  // submit succeeded. The id is read out first because the event below still needs it.
  acs::osdp::sc::Wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&rec), sizeof rec));
  // An id of 0 means the payload was refused while building the record, and no event is sent for
  // it. A failed submit has its id set and is reported.
  if (!s.ok() && cmd_id != 0) {
    // The command never reaches the device: its submitter learns it as the command's outcome.
    OSDPEvent e;
    e.device_id = DeviceIdOf(pd);
    e.type = kEventNotification;
    e.data = NotificationEvent{kNotificationCommandStatus, cmd_id, kCommandOutcomeNotQueued};
    if (!events_.TryPush(std::move(e))) ACS_LOGF("osdp.ctrl: event queue full, dropping event");
  }
  return s;
}

// Copies the library's event into the program's own types. Bytes are taken from the fixed arrays
// up to a bounded count, while the reported length is passed on unchanged for key presses and
// manufacturer replies, so it can differ from the size of the data.
OSDPEvent Controller::ProcessEvent(const osdp_event& ev, int pd) {
  OSDPEvent out;
  out.device_id = DeviceIdOf(pd);
  if (ev.type < 1 || ev.type > 9) {
    out.type = kEventUnknown;
    return out;
  }
  switch (ev.type) {
    case OSDP_EVENT_CARDREAD: {
      out.type = kEventCardRead;
      const auto& c = ev.cardread;
      int bits = c.length;
      // Rounds bits up to bytes: 26 bits need (26 + 7) / 8 = 4. A length of 0 or less reads
      // nothing.
      int need = bits > 0 ? (bits + 7) / 8 : 0;
      if (need > OSDP_EVENT_CARDREAD_MAX_DATALEN) {
        ACS_LOGF("osdp.ctrl: card data incomplete: expected %d bytes for %d bits, got %d bytes",
                 need, bits, OSDP_EVENT_CARDREAD_MAX_DATALEN);
        need = OSDP_EVENT_CARDREAD_MAX_DATALEN;
      }
      CardReadEvent e;
      e.reader_no = c.reader_no;
      e.format = int(c.format);
      e.direction = c.direction;
      Bytes data(c.data, c.data + need);
      if (c.format == uint32_t(kCardFormatWiegand) && bits >= 2) {
        auto [d, b] = RemoveWiegandParityBits(data, bits);
        // RemoveWiegandParityBits returns a separate copy, so the raw card bits left in this local
        // are cleared here.
        acs::osdp::sc::Wipe(data);
        e.data = std::move(d);
        e.bit_count = b;
      } else {
        e.data = std::move(data);
        e.bit_count = bits;
      }
      out.data = std::move(e);
      break;
    }
    case OSDP_EVENT_KEYPRESS: {
      out.type = kEventKeypress;
      KeypressEvent e;
      e.reader_no = ev.keypress.reader_no;
      e.length = ev.keypress.length;
      // The clamp keeps a negative or oversized length from reading outside the array.
      const int n = std::clamp(ev.keypress.length, 0, OSDP_EVENT_KEYPRESS_MAX_DATALEN);
      e.data.assign(ev.keypress.data, ev.keypress.data + n);
      out.data = std::move(e);
      break;
    }
    case OSDP_EVENT_MFGREP: {
      out.type = kEventMfgReply;
      MfgReplyEvent e;
      e.vendor_code = ev.mfgrep.vendor_code;
      e.length = ev.mfgrep.length;
      const int n = std::min<int>(ev.mfgrep.length, OSDP_EVENT_MFGREP_MAX_DATALEN);
      e.data.assign(ev.mfgrep.data, ev.mfgrep.data + n);
      out.data = std::move(e);
      break;
    }
    case OSDP_EVENT_STATUS: {
      out.type = kEventStatus;
      const int n = std::clamp(ev.status.nr_entries, 0, OSDP_EVENT_STATUS_MAX_LEN);
      Bytes report(ev.status.report, ev.status.report + n);
      switch (ev.status.type) {
        case OSDP_STATUS_REPORT_INPUT: out.data = InputStatusReport{States(report)}; break;
        case OSDP_STATUS_REPORT_OUTPUT: out.data = OutputStatusReport{States(report)}; break;
        case OSDP_STATUS_REPORT_LOCAL:
          // The report holds n bytes, so each index is tested against n first; an entry missing
          // from a short report reads as false.
          out.data = LocalStatusReport{n >= 1 && report[0] != 0, n >= 2 && report[1] != 0};
          break;
        default:
          out.data = StatusEvent{int(ev.status.type), ev.status.nr_entries, std::move(report)};
      }
      break;
    }
    case OSDP_EVENT_STATUS_PDID: {
      out.type = kEventPDID;
      const auto& p = ev.pdid;
      out.data = PDIDEvent{p.vendor_code, p.model, p.version, p.serial_number, p.firmware_version};
      break;
    }
    case OSDP_EVENT_STATUS_PDCAP: {
      out.type = kEventPDCapsAll;
      PDCapsAllEvent e;
      for (const auto& c : ev.pdcap.caps) {
        // Slots of the fixed-size table that are entirely zero are skipped; one with any single
        // member set is kept.
        if (c.function_code != 0 || c.compliance_level != 0 || c.num_items != 0) {
          e.caps.push_back({c.function_code, c.compliance_level, c.num_items});
        }
      }
      out.data = std::move(e);
      break;
    }
    case OSDP_EVENT_STATUS_COMSET:
      out.type = kEventCOMSET;
      out.data = COMSETEvent{ev.comset.address, ev.comset.baud_rate};
      break;
    case OSDP_EVENT_STATUS_LINK_STATS: {
      out.type = kEventLinkStats;
      const auto& s = ev.link_stats;
      out.data = LinkStatsEvent{s.window_sec, s.total, s.timeouts, s.errors};
      break;
    }
    case OSDP_EVENT_NOTIFICATION:
      out.type = kEventNotification;
      out.data = NotificationEvent{int(ev.notif.type), ev.notif.arg0, ev.notif.arg1, ev.notif.arg2};
      break;
  }
  return out;
}

}  // namespace acs::osdpsvc::osdp
