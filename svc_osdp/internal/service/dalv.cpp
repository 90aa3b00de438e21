// The vendor commands of the reader family with vendor code 0xA14C0D: key clear, factory reset,
// the input/output map and the reader settings with the card information of the Juv model.
#include <algorithm>

#include "common/json/json.h"
#include "common/log/log.h"
#include "svc_osdp/internal/service/maintenance.h"

namespace acs::osdpsvc::service {

namespace {

using json::Json;
using std::chrono::milliseconds;

// The vendor code exactly as it travels in each vendor command. The waits below also compare it
// with the code in a reply, so replies carrying another vendor's code are ignored.
constexpr uint32_t kDalvVendor = 0xA14C0D;
constexpr int64_t kJuvModel = 7;

// Two upper-case digits for each byte. With spaced set a blank goes before every byte but the
// first, so {0x86, 0x00} gives "86 00", otherwise "8600". Empty input gives an empty string.
std::string Hex(const acs::osdp::codec::Bytes& b, bool spaced) {
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) s += Sprintf(spaced && i ? " %02X" : "%02X", b[i]);
  return s;
}

// A device whose passport or vendor code has not been reported yet does not count as one of this
// family, so its vendor commands are refused.
bool IsDalv(const DeviceDTO& d) {
  return d.passport && d.passport->vendor_code &&
         static_cast<uint32_t>(*d.passport->vendor_code) == kDalvVendor;
}
bool IsJuv(const DeviceDTO& d) {
  return IsDalv(d) && d.passport->model && *d.passport->model == kJuvModel;
}

// The version packs major, minor and patch into the low three bytes: 0x010203 gives major 1.
// Nothing is returned while the version is unknown, and callers must keep that apart from major
// version 0.
std::optional<int64_t> FwMajor(const DeviceDTO& d) {
  if (!d.passport || !d.passport->fw_version) return std::nullopt;
  return (*d.passport->fw_version >> 16) & 0xFF;
}
// Dereferences passport and fw_version unchecked, so call it only once FwMajor has returned a
// value. 0x010203 becomes "1.2.3".
std::string FwText(const DeviceDTO& d) {
  const int64_t v = *d.passport->fw_version;
  return Sprintf("%d.%d.%d", static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF),
                 static_cast<int>(v & 0xFF));
}
// Empty when the firmware takes per-point commands (major version 1 or later).
std::string NeedsFirmware1(const DeviceDTO& d, const std::string& what) {
  auto major = FwMajor(d);
  // An unknown version is refused just like 0.x, but with its own text, so the operator can tell a
  // device that has not reported yet from one with old firmware.
  if (!major) return what + " требует прошивку 1.x (версия прошивки устройства пока неизвестна)";
  if (*major == 0) return what + " требует прошивку 1.x (текущая " + FwText(d) + ")";
  return "";
}

// Waits for the vendor reply to `code` on the device's reply waiter: its payload, or "DALV reply
// 0x%02X status=0x%02X", or "timeout waiting for DALV reply 0x%02X". Other replies are dropped;
// the time limit covers the whole wait.
Result<acs::osdp::codec::Bytes> DalvWaitReply(const CancelToken& cancel,
                                              BoundedQueue<osdpsvc::osdp::MfgReplyEvent>& q,
                                              uint8_t code,
                                              milliseconds timeout = std::chrono::seconds(5)) {
  // The limit is fixed once as a point in time, and each pass waits only for what is left of it. A
  // stream of unrelated replies therefore cannot stretch the wait.
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto r = q.PopFor(left, cancel);
    // Checked before the popped reply is looked at, so cancellation wins even when a matching
    // reply came in at the same moment.
    if (cancel.cancelled()) return CancelledError("context canceled");
    // A reply is laid out as code, data length, status, then data. Fewer than three bytes have no
    // status to read, so such a reply is dropped before its bytes are indexed.
    if (!r || r->vendor_code != kDalvVendor || r->data.size() < 3 || r->data[0] != code) continue;
    if (r->data[2] != 0)
      return FailedPreconditionError(Sprintf("DALV reply 0x%02X status=0x%02X", code, r->data[2]));
    // Takes the announced length but never more than really arrived. 92 04 00 plus four bytes
    // gives n = 4; if the length byte said 10 with the same four bytes, n would still be 4.
    const size_t n = r->data.size() >= size_t(r->data[1]) + 3 ? r->data[1] : r->data.size() - 3;
    return acs::osdp::codec::Bytes(r->data.begin() + 3,
                                   r->data.begin() + 3 + static_cast<std::ptrdiff_t>(n));
  }
  return DeadlineExceededError(Sprintf("timeout waiting for DALV reply 0x%02X", code));
}

// The device-wide flags of the reader settings, in the order of the 0x84 payload.
struct JuvFlags {
  // The member order matters: the read command fills this struct by position from the first four
  // reply bytes.
  bool secure_channel_only = false, series_contacts = false, off_is_inactive = false,
       off_is_active = false;
};
struct JuvSettings {
  JuvFlags flags;
  std::optional<Json> rules;  // the rule list as given (a list); absent: none
};

// An absent or null member leaves *out as it was, so the caller's default stands. Only a value of
// another type is an error, and its text carries the full path of the member.
Status BoolMember(const Json& obj, const char* key, const std::string& where, bool* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Status();
  if (!it->is_boolean()) return InvalidArgumentError(where + "." + key + " must be a boolean");
  *out = it->get<bool>();
  return Status();
}

// Three outcomes: an error for a wrong type, a null pointer for an absent or null member, else a
// pointer into obj. The pointer is valid only while obj lives unchanged.
Result<const Json*> ObjectMember(const Json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return static_cast<const Json*>(nullptr);
  if (!it->is_object()) return InvalidArgumentError(where + "." + key + " must be an object");
  return &*it;
}

// The members a rule's card storage may carry out of this process: never a key.
Json RuleForOutput(const Json& rule) {
  // A rule that is not an object has no storage member to filter and is returned as it came.
  if (!rule.is_object()) return rule;
  Json r = rule;
  if (auto it = r.find("storage"); it != r.end() && it->is_object()) {
    Json st = Json::object();
    // A list of what may pass, not of what is held back: a storage member with a name not listed
    // here is dropped from results and events. A new harmless member must be added here to show
    // up.
    for (const char* k : {"blockNo", "fileId", "aid", "cryptoMethod", "secretStore", "secretRef"}) {
      if (auto m = it->find(k); m != it->end()) st[k] = *m;
    }
    r["storage"] = st;
  }
  return r;
}

// Null settings decode to the defaults: all flags off and no rules. Missing parts are accepted as
// well, so the caller has to check separately whether anything was given. The rules are checked
// only for being a list, not for their content.
Result<JuvSettings> DecodeJuvSettings(const Json& v) {
  JuvSettings s;
  if (v.is_null()) return s;
  if (!v.is_object()) return InvalidArgumentError("settings must be a JSON object");
  ACS_ASSIGN_OR_RETURN(const Json* ds, ObjectMember(v, "deviceSettings", "settings"));
  if (ds != nullptr) {
    const std::string w = "settings.deviceSettings";
    ACS_RETURN_IF_ERROR(BoolMember(*ds, "secureChannelOnly", w, &s.flags.secure_channel_only));
    ACS_RETURN_IF_ERROR(BoolMember(*ds, "seriesContacts", w, &s.flags.series_contacts));
    ACS_ASSIGN_OR_RETURN(const Json* im, ObjectMember(*ds, "inputMapping", w));
    if (im != nullptr) {
      ACS_RETURN_IF_ERROR(
          BoolMember(*im, "offIsInactive", w + ".inputMapping", &s.flags.off_is_inactive));
      ACS_RETURN_IF_ERROR(
          BoolMember(*im, "offIsActive", w + ".inputMapping", &s.flags.off_is_active));
    }
  }
  ACS_ASSIGN_OR_RETURN(const Json* rp, ObjectMember(v, "readerProfile", "settings"));
  if (rp != nullptr) {
    if (auto it = rp->find("rules"); it != rp->end() && !it->is_null()) {
      if (!it->is_array())
        return InvalidArgumentError("settings.readerProfile.rules must be a list");
      // A copy, so the settings outlive the JSON they were read from. An empty list is stored too
      // and stays distinct from no rules at all.
      s.rules = *it;
    }
  }
  return s;
}

// All four flags are written out, also when false, and readerProfile is always an object. It stays
// empty when the rules are absent or an empty list. Each rule passes through RuleForOutput first.
Json JuvSettingsJson(const JuvSettings& s) {
  Json rp = Json::object();
  if (s.rules && !s.rules->empty()) {
    Json rules = Json::array();
    for (const auto& r : *s.rules) rules.push_back(RuleForOutput(r));
    rp["rules"] = rules;
  }
  return Json::object(
      {{"deviceSettings",
        Json::object({{"secureChannelOnly", s.flags.secure_channel_only},
                      {"seriesContacts", s.flags.series_contacts},
                      {"inputMapping", Json::object({{"offIsInactive", s.flags.off_is_inactive},
                                                     {"offIsActive", s.flags.off_is_active}})}})},
       {"readerProfile", rp}});
}

// Configuration that is missing or does not decode gives plain defaults instead of an error, so a
// bad stored value cannot block reading the settings from the reader.
JuvSettings JuvSettingsFromProps(const Json& props) {
  if (!props.is_object()) return {};
  auto it = props.find("dalvJuv");
  if (it == props.end() || !it->is_object()) return {};
  auto s = DecodeJuvSettings(*it);
  return s.ok() ? *s : JuvSettings{};
}

// Takes the code without the presence bit; the caller masks with 0x7F first.
const char* CardFormatName(int code) {
  switch (code) {
    case 1: return "emm";
    case 2: return "hid125";
    case 3: return "indala";
    case 4: return "iso15693";
    case 5: return "iso14443_uid";
    case 6: return "iso14443_sector";
    default: return "unknown";
  }
}

}  // namespace

// Returns false for a command type that is not in the list, without having done anything. True
// means only that the work was started: the outcome is published later by VendorCommand under the
// same trace_id.
bool LineMaintenance::HandleVendorCommand(const DeviceDTO& d, const std::string& cmd_type,
                                          const Json& params, const std::string& trace_id) {
  static const char* const kCommands[] = {"dalv_clear_key",         "dalv_factory_reset",
                                          "dalv_io_map_read",       "dalv_io_map_write",
                                          "dalv_juv_read_settings", "dalv_juv_apply_settings"};
  if (std::none_of(std::begin(kCommands), std::end(kCommands),
                   [&](const char* c) { return cmd_type == c; })) {
    return false;
  }
  const int64_t id = d.device_id;
  // The task may outlive this call, so id, type, params and trace id are captured by value. The
  // device is passed as an id and looked up again when the task runs.
  Spawn([this, id, cmd_type, params, trace_id](const CancelToken& stop) {
    VendorCommand(id, cmd_type, params, trace_id, stop);
  });
  return true;
}

// Each way out goes through result or fail, so one command publishes one result. The steps are
// alike for the commands: check the device, subscribe to its answers, submit, wait for the answer,
// then publish the event, if there is one, before the result.
void LineMaintenance::VendorCommand(int64_t device_id, const std::string& cmd_type,
                                    const Json& params, const std::string& trace_id,
                                    const CancelToken& stop) {
  auto result = [&](const std::string& error, const Json* data) {
    Json r = Json::object({{"deviceId", device_id},
                           {"componentType", "device"},
                           {"cmdType", cmd_type},
                           {"status", error.empty() ? "ok" : "error"}});
    if (!error.empty()) {
      r["error"] = error;
      ACS_LOGF("dalv: %s failed deviceId=%lld err=%s", cmd_type.c_str(),
               static_cast<long long>(device_id), error.c_str());
    }
    if (data != nullptr) r["data"] = *data;
    rt_.PublishDeviceCmdResult(trace_id, r);
  };
  auto fail = [&](const std::string& error) { result(error, nullptr); };

  Commander* ctrl = rt_.ctrl();
  if (ctrl == nullptr) return fail("nil controller");
  std::optional<DeviceDTO> d = rt_.SnapshotDevice(device_id);
  // The device may have left the configuration between the spawn and now, so both its presence and
  // its vendor are checked on a fresh snapshot.
  if (!d) return fail("device not found in runtime");
  if (!IsDalv(*d)) return fail("device is not DALV");

  // All three waiters are set up before the first submit. Subscribing afterwards could miss the
  // answer of a quick reader and turn a success into a time-out.
  auto replies = rt_.SubscribeMfgWait(device_id);
  auto acks = rt_.SubscribeMfgAckWait(device_id);
  auto naks = rt_.SubscribeMfgNakWait(device_id);
  // Removes the waiters on every return below, of which there are many. It holds its own
  // references to the queues, because unsubscribing needs both the device id and the queue.
  struct Unsub {
    RuntimeState& rt;
    int64_t id;
    std::shared_ptr<BoundedQueue<osdpsvc::osdp::MfgReplyEvent>> r;
    std::shared_ptr<BoundedQueue<int>> a, n;
    ~Unsub() {
      rt.UnsubscribeMfgWait(id, r);
      rt.UnsubscribeMfgAckWait(id, a);
      rt.UnsubscribeMfgNakWait(id, n);
    }
  } unsub{rt_, device_id, replies, acks, naks};
  auto submit = [&](uint8_t code, const acs::osdp::codec::Bytes& payload) {
    // The frame is code, payload length, payload: the clear-key command goes out as 86 00, and a
    // map write starts with 91 04. The length is a single byte, so a payload must stay below 256
    // bytes; those built here have at most four.
    acs::osdp::codec::Bytes data{code, static_cast<uint8_t>(payload.size())};
    data.insert(data.end(), payload.begin(), payload.end());
    return ctrl->SubmitCommand(device_id, osdpsvc::osdp::MfgCommand{kDalvVendor, data});
  };
  auto event = [&](const std::string& type, const Json& data) {
    // Takes a new snapshot because the command may have run for seconds. The event then carries
    // the device's present data, and none is sent if the device is gone.
    if (auto now = rt_.SnapshotDevice(device_id))
      rt_.PublishDevEvent(*now, 0, "device", type, data);
  };

  if (cmd_type == "dalv_clear_key") {
    ACS_LOGF("dalv: submit clear-key deviceId=%lld vendor=0x%06X cmd=0x%02X payload=86 00",
             static_cast<long long>(device_id), kDalvVendor, 0x86);
    if (Status st = submit(0x86, {}); !st.ok()) {
      ACS_LOGF("dalv: clear-key submit failed deviceId=%lld err=%s",
               static_cast<long long>(device_id), st.message().c_str());
      return fail(st.message());
    }
    ACS_LOGF("dalv: clear-key submitted deviceId=%lld", static_cast<long long>(device_id));
    // Done only when the reader says so: its vendor reply, or a secure channel on the default
    // key. A reader that merely drops off the line still holds its key.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      DevHWState hw = rt_.HWState(device_id);
      if (hw.using_scbkd) return result("", nullptr);
      // The short wait also sets the pace of the loop: the secure channel state is looked at again
      // at least about every 150 ms, even if no reply ever comes.
      auto r = replies->PopFor(milliseconds(150), stop);
      if (r && r->vendor_code == kDalvVendor && r->data.size() >= 3 && r->data[0] == 0x86) {
        if (r->data[2] != 0)
          return fail(Sprintf("DALV reply 0x%02X status=0x%02X", 0x86, r->data[2]));
        return result("", nullptr);
      }
      if (stop.cancelled() || std::chrono::steady_clock::now() >= until) {
        return fail("timeout waiting for DALV clear-key completion");
      }
    }
  }

  if (cmd_type == "dalv_factory_reset") {
    // Checked before anything is submitted, so a reader with firmware 0.x or an unknown version
    // never gets the reset command.
    if (std::string why = NeedsFirmware1(*d, "сброс к заводским настройкам"); !why.empty())
      return fail(why);
    ACS_LOGF("dalv: submit factory-reset deviceId=%lld vendor=0x%06X cmd=0x%02X payload=F3 00",
             static_cast<long long>(device_id), kDalvVendor, 0xF3);
    if (Status st = submit(0xF3, {}); !st.ok()) {
      ACS_LOGF("dalv: factory-reset submit failed deviceId=%lld err=%s",
               static_cast<long long>(device_id), st.message().c_str());
      return fail(st.message());
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    bool acked = false;
    for (;;) {
      // Looked at first in every pass, also after an ACK. A refusal that arrives during the short
      // wait after the ACK still makes the command fail.
      if (auto n = naks->TryPop()) {
        ACS_LOGF(
            "dalv: factory-reset response deviceId=%lld source=command_status outcome=NAK arg1=%d",
            static_cast<long long>(device_id), *n);
        return fail(Sprintf("0xF3 factory reset NACKed by device %lld (arg1=%d)",
                            static_cast<long long>(device_id), *n));
      }
      // Only the first ACK counts. Once it was seen the queue is no longer read, so a second one
      // cannot move the deadline again.
      if (auto a = !acked ? acks->TryPop() : std::nullopt) {
        ACS_LOGF(
            "dalv: factory-reset response deviceId=%lld source=command_status outcome=ACK arg1=%d",
            static_cast<long long>(device_id), *a);
        // The command's status may come before the vendor reply that carries the reader's own
        // verdict: that reply, when it follows at once, decides.
        acked = true;
        // The minimum can only shorten the wait. An ACK after 1 s ends it at 1.5 s, while one
        // after 5.8 s leaves the limit at 6 s.
        until = std::min(until, std::chrono::steady_clock::now() + milliseconds(500));
      }
      // Waits up to 20 ms, which keeps the loop from spinning while the ACK and NAK queues are
      // polled without waiting.
      if (auto r = replies->PopFor(milliseconds(20), stop);
          r && r->vendor_code == kDalvVendor && r->data.size() >= 3 && r->data[0] == 0xF3) {
        if (r->data[2] != 0) {
          return fail(Sprintf(
              "0xF3 factory reset rejected by device %lld: DALV reply status=0x%02X data=%s",
              static_cast<long long>(device_id), r->data[2], Hex(r->data, true).c_str()));
        }
        // A vendor reply with status 0 is enough by itself, even when no ACK has been seen.
        break;
      }
      if (stop.cancelled()) {
        return fail(
            Sprintf("0xF3 factory reset aborted before ACK from device %lld: context canceled",
                    static_cast<long long>(device_id)));
      }
      if (std::chrono::steady_clock::now() >= until) {
        // At the deadline an ACK without a vendor reply counts as success; only complete silence
        // is a time-out.
        if (acked) break;
        return fail(Sprintf("0xF3 factory reset timed out with no ACK from device %lld",
                            static_cast<long long>(device_id)));
      }
    }
    event("dalv_factory_reset", Json::object());
    return result("", nullptr);
  }

  if (cmd_type == "dalv_io_map_read" || cmd_type == "dalv_io_map_write") {
    if (std::string why = NeedsFirmware1(*d, "per-point настройка входов/выходов"); !why.empty())
      return fail(why);
    const bool write = cmd_type == "dalv_io_map_write";
    uint16_t in_mask = 0, out_mask = 0;
    if (write) {
      // Both masks must be present and valid before anything is sent, since the write carries the
      // two together. A negative number, a fraction, a string or 65536 is refused with the name of
      // the offending member.
      for (auto [key, mask] : {std::pair<const char*, uint16_t*>{"inputsMask", &in_mask},
                               {"outputsMask", &out_mask}}) {
        auto it = params.is_object() ? params.find(key) : params.end();
        if (!params.is_object() || it == params.end() || !it->is_number_unsigned() ||
            it->get<uint64_t>() > 0xFFFF) {
          return fail(std::string(key) + " must be an integer 0..65535");
        }
        *mask = static_cast<uint16_t>(it->get<uint64_t>());
      }
      ACS_LOGF(
          "dalv: submit io-map-write deviceId=%lld cmd=0x%02X inputsMask=0x%04X outputsMask=0x%04X",
          static_cast<long long>(device_id), 0x91, in_mask, out_mask);
    }
    const uint8_t code = write ? 0x91 : 0x92;
    acs::osdp::codec::Bytes payload;
    if (write) {
      // Low byte first, inputs before outputs: inputs 0x0102 and outputs 0x0003 go out as 02 01 03
      // 00. The decoding of the read reply below must keep the same order.
      payload = {static_cast<uint8_t>(in_mask), static_cast<uint8_t>(in_mask >> 8),
                 static_cast<uint8_t>(out_mask), static_cast<uint8_t>(out_mask >> 8)};
    }
    if (Status st = submit(code, payload); !st.ok()) return fail(st.message());
    auto reply = DalvWaitReply(stop, *replies, code);
    if (!reply.ok()) return fail(reply.status().message());
    if (!write) {
      // DalvWaitReply may return fewer bytes than the reader announced, so the size is checked
      // before the four bytes are indexed.
      if (reply->size() < 4) {
        return fail(
            Sprintf("DALV reply 0x%02X: expected 4 data bytes, got %zu", code, reply->size()));
      }
      // The bytes 34 12 give 0x1234. After a write the masks keep the requested values instead, so
      // the result then reports what was sent.
      in_mask = static_cast<uint16_t>((*reply)[0] | (*reply)[1] << 8);
      out_mask = static_cast<uint16_t>((*reply)[2] | (*reply)[3] << 8);
    }
    Json data = Json::object(
        {{"ioMapping", Json::object({{"inputsMask", in_mask}, {"outputsMask", out_mask}})}});
    event(write ? "dalv_io_map_applied" : "dalv_io_map_read", data);
    return result("", &data);
  }

  if (cmd_type == "dalv_juv_read_settings") {
    // Starts from the configured settings because the reader is asked only for its flags. The
    // reader rules in the result come from the configuration, as the source member states.
    JuvSettings s = JuvSettingsFromProps(d->props);
    if (Status st = submit(0x81, {}); !st.ok()) return fail(st.message());
    auto reply = DalvWaitReply(stop, *replies, 0x81);
    if (!reply.ok()) return fail(reply.status().message());
    if (reply->size() >= 4) {
      // Filled by position, in the order in which the 0x84 write sends the flags. Any non-zero
      // byte counts as on.
      s.flags = {(*reply)[0] != 0, (*reply)[1] != 0, (*reply)[2] != 0, (*reply)[3] != 0};
    }
    Json data = Json::object(
        {{"settings", JuvSettingsJson(s)},
         {"source", Json::object({{"deviceSettings", "device"},
                                  {"readerProfile", IsJuv(*d) ? "config" : "not_supported"}})}});
    // What the card holds goes to the command result only: never into the event or a log line.
    Json event_data = data;
    // The card queries are sent to the Juv model only. If one of them fails the whole command
    // fails, and neither the settings nor the event are published.
    if (IsJuv(*d)) {
      if (Status st = submit(0x02, {}); !st.ok()) {
        ACS_LOGF("dalv/prox: card-status submit failed deviceId=%lld err=%s",
                 static_cast<long long>(device_id), st.message().c_str());
        return fail(st.message());
      }
      auto status = DalvWaitReply(stop, *replies, 0x02);
      if (!status.ok()) {
        ACS_LOGF("dalv/prox: card-status reply failed deviceId=%lld err=%s",
                 static_cast<long long>(device_id), status.status().message().c_str());
        return fail(status.status().message());
      }
      Json info = Json::object({{"statusHex", Hex(*status, false)}});
      bool present = false;
      if (!status->empty()) {
        // The top bit of the first byte tells that a card is present, the low seven bits its
        // format. 0x85 means present with code 5, "iso14443_uid"; 0x05 is the same format with no
        // card present.
        present = ((*status)[0] & 0x80) != 0;
        info["present"] = present;
        info["formatCode"] = (*status)[0] & 0x7F;
        info["format"] = CardFormatName((*status)[0] & 0x7F);
      }
      if (status->size() >= 2) info["bitLength"] = (*status)[1];
      // The card data is requested only when the status reported a card, so dataHex is missing
      // otherwise.
      if (present) {
        if (Status st = submit(0x03, {}); !st.ok()) {
          ACS_LOGF("dalv/prox: read-card-data submit failed deviceId=%lld err=%s",
                   static_cast<long long>(device_id), st.message().c_str());
          return fail(st.message());
        }
        auto card = DalvWaitReply(stop, *replies, 0x03);
        if (!card.ok()) {
          ACS_LOGF("dalv/prox: read-card-data reply failed deviceId=%lld err=%s",
                   static_cast<long long>(device_id), card.status().message().c_str());
          return fail(card.status().message());
        }
        info["dataHex"] = Hex(*card, false);
      }
      data["cardInfo"] = info;
    }
    // Publishes the copy taken before cardInfo was added, while the result below gets the full
    // data. Passing data here would put the card content into the event.
    event("dalv_juv_settings_read", event_data);
    return result("", &data);
  }

  // dalv_juv_apply_settings: a settings object is required; nothing goes out for a bad one.
  auto sp = params.is_object() ? params.find("settings") : params.end();
  if (!params.is_object() || sp == params.end() || !sp->is_object())
    return fail("settings must be a JSON object");
  // Decoded completely before the first submit, so a wrong type anywhere in the known members
  // stops the command with the reader untouched.
  auto s = DecodeJuvSettings(*sp);
  if (!s.ok()) return fail(s.status().message());
  // The device-wide flags are written whole, so only when the settings give them: settings that
  // leave them out never turn them all off. Settings that give nothing to write are refused.
  const bool flags_given = sp->contains("deviceSettings");
  // Rules count only on the Juv model. An empty list is still a value here and is written; only
  // absent or null rules count as not given.
  const bool profile_given = IsJuv(*d) && s->rules.has_value();
  if (!flags_given && !profile_given)
    return fail(
        "settings name nothing to apply (deviceSettings or, on the Juv reader, readerProfile)");
  // Rules alone: the 0x84 write is skipped, so the reader keeps its present flags. The profile
  // writer gets the reply queue subscribed above and must not need another one.
  if (!flags_given) {
    if (Status st = WriteJuvReaderProfile(stop, device_id, *s->rules, *replies); !st.ok())
      return fail(st.message());
    Json data = Json::object({{"settings", JuvSettingsJson(*s)}});
    event("dalv_juv_settings_applied", data);
    return result("", &data);
  }
  acs::osdp::codec::Bytes payload = {s->flags.secure_channel_only, s->flags.series_contacts,
                                     s->flags.off_is_inactive, s->flags.off_is_active};
  // From major version 1 on, the input and output mapping is set for each point with 0x91 and
  // 0x92, so the two device-wide bytes go out as 0. With version 0 or an unknown version they are
  // sent as given.
  if (auto major = FwMajor(*d); major && *major != 0) {
    if (payload[2] || payload[3]) {
      ACS_LOGF(
          "dalv: 0x84 deviceId=%lld fw Major>=1 — device-wide I/O mapping bytes 2-3 zeroed "
          "(per-point via "
          "0x91/0x92)",
          static_cast<long long>(device_id));
    }
    payload[2] = payload[3] = 0;
  }
  if (Status st = submit(0x84, payload); !st.ok()) return fail(st.message());
  // The reader must confirm the flags before the rules are written. If it refuses them or stays
  // silent, the rules are not sent; if the rules fail afterwards, the flags have already been
  // written.
  auto reply = DalvWaitReply(stop, *replies, 0x84);
  if (!reply.ok()) return fail(reply.status().message());
  if (IsJuv(*d) && s->rules) {
    if (Status st = WriteJuvReaderProfile(stop, device_id, *s->rules, *replies); !st.ok())
      return fail(st.message());
  }
  Json data = Json::object({{"settings", JuvSettingsJson(*s)}});
  event("dalv_juv_settings_applied", data);
  result("", &data);
}

}  // namespace acs::osdpsvc::service
