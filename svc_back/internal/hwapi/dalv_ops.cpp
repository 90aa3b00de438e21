// Operations of the DALV reader family on one device, each one vendor command with the device's
// outcome as the answer: reader settings read and apply, I/O map read and write, key clear and
// factory reset.
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/hwapi/audit_helpers.h"
#include "svc_back/internal/hwapi/device_props.h"
#include "svc_back/internal/hwapi/reply.h"
#include "svc_back/internal/hwapi/server.h"
#include "svc_back/internal/hwapi/store.h"

namespace acs::hwapi {

namespace {

constexpr int64_t kDALVVendorCode = 10570765;

// What differs between the operations on the wire and in errors: cmd_type is sent and echoed in
// the answer, prefix starts the trace id, timeout_message goes with a 504 and failure_message with
// a result that is not ok.
struct DalvRoute {
  const char* cmd_type;
  const char* prefix;
  const char* timeout_message;
  const char* failure_message;
};

// The operation's numeric value is the index, with no range check, so the rows must stand in the
// order of the DalvOp values and a new operation needs its row at the matching place.
const DalvRoute& RouteOf(DalvOp op) {
  static const DalvRoute kSettings[] = {
      {"dalv_juv_read_settings", "dalv-juv", "timeout waiting for DALV settings result",
       "DALV settings operation failed"},
      {"dalv_juv_apply_settings", "dalv-juv", "timeout waiting for DALV settings result",
       "DALV settings operation failed"},
      {"dalv_io_map_read", "dalv-io-map", "timeout waiting for DALV I/O mapping result",
       "DALV I/O mapping operation failed"},
      {"dalv_io_map_write", "dalv-io-map", "timeout waiting for DALV I/O mapping result",
       "DALV I/O mapping operation failed"},
      {"dalv_clear_key", "dalv-clear-key", "timeout waiting for DALV clear key result",
       "DALV clear key failed"},
      {"dalv_factory_reset", "dalv-factory-reset", "timeout waiting for DALV factory reset result",
       "DALV factory reset failed"},
  };
  return kSettings[static_cast<int>(op)];
}

}  // namespace

// Keeps the lowest n bits: mask 255 with n = 4 gives 255 & 15 = 15. A count outside 1 to 15 trims
// nothing beyond the 16 bits of the result; 16 needs no trimming, and 0 or less gives no usable
// limit.
uint16_t TrimIOMaskToCount(int64_t mask, int64_t n) {
  if (n >= 1 && n <= 15) return static_cast<uint16_t>(mask & ((int64_t{1} << n) - 1));
  return static_cast<uint16_t>(mask);
}

// The version is packed as three bytes: major in bits 16 to 23, then minor, then patch. 66051
// (0x010203) is 1.2.3 and passes; 1298 (0x000512) is 0.5.18 and is refused with that number in the
// message. A device whose version is not known yet is refused too, since nothing shows that it can
// do the reset.
Status DALVFactoryResetFWGate(const DeviceDTO& d) {
  if (!d.fw_version) {
    return FailedPreconditionError(
        "сброс к заводским настройкам требует прошивку 1.x (версия прошивки устройства пока "
        "неизвестна)");
  }
  const int64_t v = *d.fw_version;
  if (((v >> 16) & 255) != 0) return Status::Ok();
  return FailedPreconditionError("сброс к заводским настройкам требует прошивку 1.x (текущая 0." +
                                 std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255) +
                                 ")");
}

// Returns the props as they should be once the device has dropped its key: compatible mode, idle
// keyset status, and no confirmed or pending key, error or rotation time. Other members of
// secureChannel and of the props survive. Props that NormalizeDeviceProps refuses come back as its
// error, with nothing cleared.
Result<Json> ClearedDALVSecureProps(const Json& props) {
  ACS_ASSIGN_OR_RETURN(Json out, NormalizeDeviceProps(props));
  Json sc = out.contains("secureChannel") && out["secureChannel"].is_object() ? out["secureChannel"]
                                                                              : Json::object();
  sc["mode"] = "compatScbkd";
  sc["lastKeysetStatus"] = "idle";
  for (const char* k :
       {"confirmedScbk", "pendingScbk", "lastKeysetError", "lastKeyActivatedAt", "nextRotateAt"}) {
    sc.erase(k);
  }
  out["secureChannel"] = std::move(sc);
  // These two sit beside secureChannel rather than inside it, so they are erased from the props
  // themselves.
  out.erase("encryptionKey");
  out.erase("secureMode");
  return out;
}

// Runs in three stages: checks and parameters that refuse before anything is sent, one command
// exchange shared by all operations, then the follow-up. Only key clear changes the stored record,
// and only after the device has reported success; factory reset adds a journal event, and the
// others just return the device's data.
void Server::HandleDalvOperation(http::ResponseWriter& w, http::Request& r, int64_t id, DalvOp op) {
  if (!MQTTEnabled()) return WriteError(w, 503, "mqtt is not configured");
  auto dev = GetDevice(*db_, id);
  if (!dev.ok()) return WriteServerError(w, dev.status());
  if (!*dev) return WriteError(w, 404, "not found");
  // A copy from before the exchange. It feeds the checks, the parameters and the factory reset
  // event; key clear reads the record again, because this one may be out of date once the device
  // answers.
  const DeviceDTO before = **dev;
  if (before.pid_vendor_code != kDALVVendorCode) return WriteError(w, 409, "device is not DALV");
  const DalvRoute& route = RouteOf(op);
  Json params = Json::object();
  if (op == DalvOp::kApplySettings) {
    auto body = DecodeBodyAs(r, [](const Json& b) -> Result<Json> {
      Json settings;
      json::ObjectReader rd(b, json::kStrict);
      rd.Raw("settings", &settings);
      ACS_RETURN_IF_ERROR(rd.Finish());
      return settings;
    });
    if (!body.ok()) return WriteBadRequest(w, body.status());
    if (!body->is_object()) return WriteError(w, 400, "settings must be a JSON object");
    // The check sees the settings as the caller sent them, before normalising can change them.
    if (Status named = CheckDALVJUVSettingsWrite(*body); !named.ok())
      return WriteBadRequest(w, named);
    auto settings = NormalizeDALVJUVSettingsAny(*body);
    if (!settings.ok()) return WriteBadRequest(w, settings.status());
    // readerProfile reaches only devices with pid_model 7; for other models it is dropped without
    // an error.
    if (before.pid_model != 7 && settings->is_object()) settings->erase("readerProfile");
    // Settings that give nothing to write are refused rather than sent as all off.
    auto to_apply = DALVJUVSettingsToApply(*body, *std::move(settings));
    if (!to_apply.ok()) return WriteBadRequest(w, to_apply.status());
    params = json::FromMap({{"settings", *to_apply}});
  } else if (op == DalvOp::kWriteIOMap) {
    auto body = DecodeBodyAs(
        r, [](const Json& b) -> Result<std::pair<std::optional<int64_t>, std::optional<int64_t>>> {
          std::optional<int64_t> in, out;
          json::ObjectReader rd(b, json::kStrict);
          rd.OptInt("inputsMask", &in);
          rd.OptInt("outputsMask", &out);
          ACS_RETURN_IF_ERROR(rd.Finish());
          return std::make_pair(in, out);
        });
    if (!body.ok()) return WriteBadRequest(w, body.status());
    auto [in, out] = *body;
    // Both masks are needed because the command carries both; a missing one is refused rather than
    // taken as 0, which would mean all bits off.
    if (!in || !out) return WriteError(w, 400, "inputsMask and outputsMask are required");
    if (*in < 0 || *in > 65535 || *out < 0 || *out > 65535)
      return WriteError(w, 400, "masks must be in range 0..65535");
    // The counts come from the device's stored capabilities and cut off bits for contacts or
    // relays it does not have: with 2 contacts, an inputsMask of 7 is sent as 3.
    const int64_t inputs = ExtractCount(before.capabilities, {"contactsCount", "contacts"});
    const int64_t outputs = ExtractCount(before.capabilities, {"relaysCount", "relays"});
    params =
        json::FromMap({{"inputsMask", static_cast<int64_t>(TrimIOMaskToCount(*in, inputs))},
                       {"outputsMask", static_cast<int64_t>(TrimIOMaskToCount(*out, outputs))}});
  } else if (op == DalvOp::kFactoryReset) {
    // Checked before the exchange, so a refused reset never reaches the device.
    if (Status gate = DALVFactoryResetFWGate(before); !gate.ok())
      return WriteError(w, 409, gate.message());
  }
  DeviceCmd cmd;
  cmd.component_type = "device";
  cmd.component_dev_no = 0;
  cmd.cmd_type = route.cmd_type;
  cmd.params = std::move(params);
  // When this is empty, PublishDeviceCmd falls back to the server's own serial.
  cmd.controller_serial = before.controller_serial;
  std::string trace_id;
  auto result =
      RunCmdExchange(w, r, id, std::move(cmd), route.prefix, route.timeout_message, &trace_id);
  // RunCmdExchange has already written the error answer when it returns nothing, so writing here
  // would answer twice.
  if (!result) return;
  // The device did answer, but not with success: the store stays untouched and no event is
  // written.
  if (!ResultOK(*result)) return WriteError(w, 409, ResultError(*result, route.failure_message));

  if (op == DalvOp::kClearKey) {
    // The props as they are now: a secure-channel update that came while the device worked is
    // cleared too, never written back over.
    auto props_guard = device_props_locks_.Lock(id);
    // The lock is held to the end of this branch, so reading, clearing and writing the props are
    // one step for everyone else who takes this device's lock.
    auto now = GetDevice(*db_, id);
    if (!now.ok()) return WriteServerError(w, now.status());
    if (!*now) return WriteError(w, 404, "not found");
    auto cleared = ClearedDALVSecureProps((*now)->props);
    if (!cleared.ok())
      return WriteError(w, IsInvalidDeviceProps(cleared.status()) ? 400 : 500,
                        cleared.status().message());
    DeviceUpdateDTO upd;
    upd.props = std::move(*cleared);
    Status st = UpdateDevice(*db_, id, upd);
    // Props refused as invalid answer 400; other store failures answer 500.
    if (!st.ok()) return WriteError(w, IsInvalidDeviceProps(st) ? 400 : 500, st.message());
    DeviceDTO after = MustGetDeviceOrEmpty(*db_, id);
    journalapi::EventInput ev;
    ev.type_code = "device.secure_key.cleared";
    ev.summary = "Сброшен ключ шифрования устройства: " + DeviceAuditLabel(id, after);
    ev.refs = {DeviceAuditRef(id, after)};
    // The "before" side is the record read under the lock, not the one from the start of the
    // request, so the event shows just what this step changed. Both sides go through
    // DeviceJournalCopy to keep key material out of the journal.
    ev.changes_before = DeviceJournalCopy(**now);
    ev.changes_after = DeviceJournalCopy(after);
    ev.context =
        json::FromMap({{"controllerSerial", after.controller_serial}, {"mode", "compatScbkd"}});
    Status audited = AppendChangeAudit(&r, std::move(ev));
    // Published before the journal status is looked at: the record has already changed, so
    // listeners must hear of it even when the answer reports a journal failure.
    PublishDeviceItemChange(id, after);
    if (!audited.ok()) return WriteAuditFailure(w, audited);
    return WriteJSON(
        w, 200, json::FromMap({{"device", after.ToJson()}, {"deviceId", id}, {"status", "ok"}}));
  }
  // The device has already reset itself and nothing here can take that back, so a journal failure
  // is only logged and the caller still gets "ok".
  if (op == DalvOp::kFactoryReset) {
    journalapi::EventInput ev;
    ev.type_code = "device.factory_reset";
    ev.summary = "Устройство сброшено к заводским настройкам: " + DeviceAuditLabel(id, before);
    ev.refs = {DeviceAuditRef(id, before), DeviceLineAuditRef(before)};
    // The trace id ties the event to the command that caused it.
    ev.context = json::FromMap({{"deviceId", id}, {"traceId", trace_id}});
    Status audited = AppendChangeAudit(&r, std::move(ev));
    if (!audited.ok())
      Logf("hwapi: device %lld factory reset journal failed: %s", static_cast<long long>(id),
           audited.message().c_str());
  }
  // Only an object is passed on; a missing "data" or one of another type becomes null, so the
  // member is there in each such answer.
  auto data = result->find("data");
  WriteJSON(
      w, 200,
      json::FromMap({{"cmdType", route.cmd_type},
                     {"data", data != result->end() && data->is_object() ? *data : Json(nullptr)},
                     {"deviceId", id},
                     {"status", "ok"}}));
}

}  // namespace acs::hwapi
