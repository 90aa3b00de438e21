// Device-detected and device-replaced intakes.
#include "svc_back/internal/hwapi/device_intake.h"

#include <thread>

#include "common/mqtt/envelope.h"
#include "common/osdpaddr/osdpaddr.h"
#include "common/text/text.h"
#include "svc_back/internal/hwapi/store.h"

namespace acs::hwapi {

namespace {

// Keeps the code of the cause and only extends the text, so callers can still choose by code:
// "load device presence: ..." stays the same kind of error.
Status Wrap(const char* context, const Status& cause) {
  return Status(cause.code(), std::string(context) + ": " + cause.message());
}

// The one kind of failure that RetryBusy tries again; others go back to the caller at once.
bool IsBusy(const Status& st) { return st.code() == StatusCode::kUnavailable; }

// The payload of a message as JSON, or the intake's decode errors.
Result<Json> DecodePayload(std::string_view message, std::string* serial) {
  auto env = mqtt::ParseEnvelope(message);
  if (!env.ok()) return Wrap("decode envelope", env.status());
  // Set before the payload is checked, so the serial is filled in even when the payload is then
  // refused.
  if (serial != nullptr) *serial = env->controller_serial;
  if (env->payload.is_null()) return InvalidArgumentError("decode payload: empty payload");
  if (!env->payload.is_object())
    return InvalidArgumentError("decode payload: json: payload is not an object");
  return std::move(env->payload);
}

// An empty object counts as nothing reported, so a device that sends {} is not taken for one that
// lost its capabilities.
bool CapabilitiesPresent(const Json& caps) {
  if (caps.is_null()) return false;
  if (caps.is_object() && caps.empty()) return false;
  return true;
}

bool SamePassport(const DevicePassport& a, const DevicePassport& b) {
  // All five members must agree, so a firmware update alone already makes two passports differ.
  return a.vendor_code == b.vendor_code && a.model == b.model && a.version == b.version &&
         a.serial_number == b.serial_number && a.fw_version == b.fw_version;
}

// Deep equality of decoded JSON: member order and 2 versus 2.0 do not matter.
bool SameJson(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.is_object() && b.is_object()) {
    // With equal sizes, finding each key of a in b is enough: b has no room for a key that a
    // lacks.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !SameJson(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    // Unlike object members, array elements are compared in order, so [1,2] and [2,1] differ.
    for (size_t i = 0; i < a.size(); ++i)
      if (!SameJson(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// Empty, unreadable or non-object text all become {}, so stored text can be compared without a
// separate error path.
Json CapsObject(std::string_view raw) {
  std::string t = text::TrimSpace(raw);
  if (t.empty() || t == "{}" || t == "null") return Json::object();
  auto parsed = json::ParseFirst(t);
  return parsed.ok() && parsed->is_object() ? *parsed : Json::object();
}

// The flag splits the records at one address into those still in state "new" and all the rest.
// Should several match, the lowest device_id is taken, which keeps the choice stable between
// calls.
Result<std::optional<int64_t>> FindDeviceByAddr(db::Store& db, const std::string& serial,
                                                int64_t line, int64_t addr, bool detected) {
  ACS_ASSIGN_OR_RETURN(
      auto row,
      db.QueryRow(std::string("SELECT device_id FROM devices WHERE controller_serial=? AND "
                              "line_no=? AND osdp_addr=? AND ") +
                      (detected ? "state='new'" : "state<>'new'") + " ORDER BY device_id LIMIT 1",
                  {serial, line, addr}));
  if (!row) return std::optional<int64_t>();
  return std::optional<int64_t>(row->Int(0));
}

// A created device has both flags set, a refreshed one only changed, and one that was left alone
// neither.
struct Upserted {
  int64_t id = 0;
  bool created = false, changed = false;
};

// The look-ups and the write of one detected device at its address.
Result<Upserted> UpsertDetectedOnce(db::Store& db, const std::string& serial, int64_t line,
                                    int64_t addr, bool engage_now, const DevicePassport& passport,
                                    const Json& caps, const Json& props, const std::string& state) {
  // A record still in state "new" is looked for first, because only such a record may be refreshed
  // by another detection.
  ACS_ASSIGN_OR_RETURN(auto fresh, FindDeviceByAddr(db, serial, line, addr, true));
  if (fresh) {
    DeviceUpdateDTO upd;
    upd.enabled = engage_now;
    upd.pid_vendor_code = passport.vendor_code;
    upd.pid_model = passport.model;
    upd.pid_version = passport.version;
    upd.serial_number = passport.serial_number;
    upd.fw_version = passport.fw_version;
    // A report without capabilities leaves them out of the update, so it does not replace stored
    // ones with null.
    if (!caps.is_null()) upd.capabilities = caps;
    upd.props = props;
    upd.state = state;
    ACS_RETURN_IF_ERROR(UpdateDevice(db, *fresh, upd));
    return Upserted{*fresh, false, true};
  }
  ACS_ASSIGN_OR_RETURN(auto existing, FindDeviceByAddr(db, serial, line, addr, false));
  // A device that is past "new" is not touched by detection: its id comes back with both flags
  // false, and the caller lists it nowhere. Changes to such devices go through
  // StoreDevReplaceEnvelope.
  if (existing) return Upserted{*existing, false, false};
  DeviceDTO d;
  d.controller_serial = serial;
  d.line_no = line;
  d.osdp_addr = addr;
  d.enabled = engage_now;
  d.pid_vendor_code = passport.vendor_code;
  d.pid_model = passport.model;
  d.pid_version = passport.version;
  d.serial_number = passport.serial_number;
  d.fw_version = passport.fw_version;
  d.capabilities = caps;
  d.props = props;
  d.state = state;
  ACS_ASSIGN_OR_RETURN(int64_t id, CreateDevice(db, d));
  return Upserted{id, true, true};
}

// Reads the device's report, prepares the props and the state, and leaves the look-ups and the
// write to UpsertDetectedOnce. A report that cannot be decoded returns before the store is
// touched.
Result<Upserted> UpsertDetectedDevice(db::Store& db, const std::string& serial, int64_t line,
                                      const std::string& mode, bool engage_now, const Json& dev,
                                      int64_t addr) {
  Json block = Json::object();
  block["detectedAt"] = text::FormatRFC3339Nano(std::chrono::system_clock::now());
  block["discoveryMode"] = mode;
  std::string via;
  int64_t baudrate = 0;
  std::optional<int64_t> serial_number;
  json::ObjectReader rd(dev, json::kLenient);
  rd.Str("discoveryVia", &via);
  rd.Int("baudrate", &baudrate);
  // Optional, so a missing serial number is left out of the block, whereas a missing baudrate is
  // recorded as 0 and a missing discoveryVia as an empty text.
  rd.OptInt("serialNumber", &serial_number);
  Json passport_json, caps_json;
  rd.Raw("passport", &passport_json);
  rd.Raw("capabilities", &caps_json);
  ACS_RETURN_IF_ERROR(rd.Finish());
  block["discoveryVia"] = via;
  block["baudrate"] = baudrate;
  if (serial_number) block["serialNumber"] = *serial_number;
  ACS_ASSIGN_OR_RETURN(DevicePassport passport, DevicePassport::FromJson(passport_json));
  // Capabilities of any other type are treated as not reported rather than as an error.
  Json caps = caps_json.is_object() ? caps_json : Json(nullptr);
  // With engageNow the device goes straight into use: enabled, in state "unknown" and without the
  // detection block. Otherwise it is stored disabled in state "new", with the block under
  // "provisional".
  Json props = EnsureDefaultDeviceSecureProps(engage_now ? Json::object()
                                                         : json::FromMap({{"provisional", block}}));
  const std::string state = engage_now ? "unknown" : "new";

  // Another intake may store the same address between the look-ups and the insert (the same
  // report handled twice at once, or a second program on this store): the store then refuses the
  // insert, and the look-ups, made once more, find that record.
  for (int attempt = 1;; ++attempt) {
    Result<Upserted> u =
        UpsertDetectedOnce(db, serial, line, addr, engage_now, passport, caps, props, state);
    // Only a taken address leads to a second try, and only once. If the address is still refused
    // then, that error goes back to the caller, so the loop cannot run on.
    if (attempt < 2 && IsDeviceAddressTaken(u.status())) continue;
    return u;
  }
}

// Deletes a pending revision that would change nothing and recomputes the state.
Status ClearNoopRevision(db::Store& db, int64_t id, const SavedDeviceIdentity& saved) {
  // Having no revision is the normal case and leaves the state as it is.
  ACS_ASSIGN_OR_RETURN(auto rev, GetDeviceRevision(db, id));
  if (!rev) return Status::Ok();
  // Only the parts that the revision holds are compared: one with just a passport is a no-op when
  // that passport matches, whatever the saved capabilities are.
  bool equal = true;
  if (rev->passport) {
    ACS_ASSIGN_OR_RETURN(Json j, json::ParseFirst(*rev->passport));
    ACS_ASSIGN_OR_RETURN(DevicePassport p, DevicePassport::FromJson(j));
    equal = SamePassport(p, saved.passport);
  }
  if (equal && rev->capabilities) equal = SameJson(CapsObject(*rev->capabilities), saved.caps);
  // The revision still proposes something different from the saved data, so it stays.
  if (!equal) return Status::Ok();
  ACS_RETURN_IF_ERROR(DeleteDeviceRevision(db, id));
  // Computed after the delete, so the state follows from what is left in the store.
  ACS_ASSIGN_OR_RETURN(std::string state, ComputeDeviceStateFromSavedData(db, id));
  return SetDeviceState(db, id, state);
}

}  // namespace

// Makes up to 8 attempts and waits 20, 40, 80, 160, 320, 320 and 320 ms between them, 1260 ms in
// all. The operation may run several times, so it must be fit to repeat. Success or an error other
// than busy ends it at once; after the last attempt the busy status is returned. A given sleep
// function replaces the real waiting.
Status RetryBusy(const std::function<Status()>& op, const SleepFn& sleep) {
  auto wait = std::chrono::milliseconds(20);
  Status st;
  for (int attempt = 1; attempt <= 8; ++attempt) {
    st = op();
    if (st.ok() || !IsBusy(st)) return st;
    // No wait after the last attempt, since nothing would follow it.
    if (attempt == 8) break;
    if (sleep) {
      sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
    // Tested before doubling, so 160 still grows to 320, and 320 then stays.
    if (wait < std::chrono::milliseconds(250)) wait *= 2;
  }
  return st;
}

// Stores the listed devices one by one, each with its own retries, and collects their ids in out,
// which must not be null. There is no transaction around the list: when a later device fails, the
// earlier ones stay stored and their ids are already in out, so the caller can still act on them.
Status StoreDevDetectedEnvelope(db::Store& db, std::string_view own_serial,
                                std::string_view message, DevDetectedStoreResult* out) {
  std::string serial;
  ACS_ASSIGN_OR_RETURN(Json payload, DecodePayload(message, &serial));
  // Starts at 0 so that a message without lineNo fails the range check below.
  int64_t line = 0;
  std::string mode;
  bool engage_now = false;
  Json devices;
  json::ObjectReader rd(payload, json::kLenient);
  rd.Int("lineNo", &line);
  rd.Str("mode", &mode);
  rd.Bool("engageNow", &engage_now);
  rd.Raw("devices", &devices);
  if (Status st = rd.Finish(); !st.ok()) return Wrap("decode payload", st);
  if (!devices.is_null() && !devices.is_array())
    return InvalidArgumentError("decode payload: devices is not a list");
  if (text::TrimSpace(serial).empty()) return InvalidArgumentError("missing controllerSerial");
  // Only this controller's devices come in through its own topic.
  if (serial != own_serial)
    return InvalidArgumentError("controllerSerial " + serial + " is not this controller's");
  if (line <= 0) return InvalidArgumentError("invalid lineNo=" + std::to_string(line));
  // A message without a device list is accepted and changes nothing.
  if (devices.is_null()) return Status::Ok();
  for (const Json& dev : devices) {
    if (!dev.is_object()) return InvalidArgumentError("decode payload: device is not an object");
    // Starts at -1 because 0 is a real OSDP address: a missing address must not be taken for
    // device 0.
    int64_t addr = -1;
    json::ObjectReader ar(dev, json::kLenient);
    ar.Int("osdpAddr", &addr);
    if (Status st = ar.Finish(); !st.ok()) return Wrap("decode payload", st);
    // An unusable address skips just this device, whereas an entry that is not an object ends the
    // intake with an error.
    if (!osdpaddr::Valid(addr)) continue;
    // Declared outside the retried operation, so the result of the successful attempt is still
    // there after it.
    Upserted u;
    ACS_RETURN_IF_ERROR(RetryBusy([&]() -> Status {
      ACS_ASSIGN_OR_RETURN(u, UpsertDetectedDevice(db, serial, line, mode, engage_now, dev, addr));
      return Status::Ok();
    }));
    if (!u.changed) continue;
    (u.created ? out->added_ids : out->updated_ids).push_back(u.id);
  }
  return Status::Ok();
}

// Compares a report with the saved identity and takes one of three ways: fill in an identity that
// is incomplete, drop a revision that has become pointless, or store a revision for the operator.
// The result has direct_apply, neither flag, or revision set accordingly. The device must already
// exist; an unknown id is a not-found error.
Result<DevReplaceStoreResult> StoreDevReplaceEnvelope(db::Store& db, std::string_view message) {
  ACS_ASSIGN_OR_RETURN(Json payload, DecodePayload(message, nullptr));
  int64_t id = 0;
  Json passport_json, caps;
  json::ObjectReader rd(payload, json::kLenient);
  rd.Int("deviceId", &id);
  rd.Raw("passport", &passport_json);
  rd.Raw("capabilities", &caps);
  if (Status st = rd.Finish(); !st.ok()) return Wrap("decode payload", st);
  auto reported = DevicePassport::FromJson(passport_json);
  if (!reported.ok()) return Wrap("decode payload", reported.status());
  if (id <= 0) return InvalidArgumentError("invalid deviceId=" + std::to_string(id));
  if (!caps.is_null() && !caps.is_object()) {
    return InvalidArgumentError(
        "decode payload: json: cannot unmarshal capabilities: not an object");
  }
  const bool caps_present = CapabilitiesPresent(caps);
  // The empty text stands for "no capabilities reported" in both writes below.
  const std::string caps_raw = caps_present ? json::Write(caps) : "";

  auto saved = LoadSavedDeviceIdentity(db, id);
  if (!saved.ok()) return Wrap("load device presence", saved.status());
  if (!*saved)
    return NotFoundError("load device presence: device " + std::to_string(id) + " not found");
  const SavedDeviceIdentity& have = **saved;
  DevReplaceStoreResult res;
  res.device_id = id;
  // A passport that differs from the saved one is another reader in the same place: the operator
  // confirms it. Only an identity seen for the first time is taken at once.
  const bool passport_differs =
      have.has_passport && reported->any() && !SamePassport(have.passport, *reported);
  // With a saved passport but no saved capabilities, a report with the same passport is applied at
  // once and completes the record; the same report with another fw_version goes on to the revision
  // instead.
  if ((!have.has_passport || !have.has_caps) && !passport_differs) {
    Status st = RetryBusy([&] { return DirectApplyDeviceReport(db, id, *reported, caps_raw); });
    if (!st.ok()) return Wrap("direct apply bootstrap data", st);
    res.direct_apply = true;
    return res;
  }
  // A part that was not reported counts as equal, so a report with only a passport is never read
  // as a loss of capabilities.
  const bool passport_equal = !reported->any() || SamePassport(have.passport, *reported);
  const bool caps_equal = !caps_present || SameJson(have.caps, caps);
  if (passport_equal && caps_equal) {
    // The device matches its saved data again, so a revision left from an earlier report may have
    // nothing more to say.
    Status st = RetryBusy([&] { return ClearNoopRevision(db, id, have); });
    if (!st.ok()) return Wrap("clear noop revision", st);
    return res;
  }
  // The revision first: a device in state "revision" always has one.
  Status st = RetryBusy([&] { return UpsertDeviceRevisionParts(db, id, *reported, caps_raw); });
  if (!st.ok()) return Wrap("upsert device_revision", st);
  // Each write has its own retries. If this one fails, the revision is already stored, and a
  // repeat of the same report goes through both steps again.
  st = RetryBusy([&] { return SetDeviceState(db, id, "revision"); });
  if (!st.ok()) return Wrap("set device state", st);
  res.revision = true;
  return res;
}

}  // namespace acs::hwapi
