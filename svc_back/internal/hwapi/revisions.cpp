// Pending device revisions, passports, capability plans and the device state from saved data.
#include "common/text/text.h"
#include "svc_back/internal/hwapi/store.h"

namespace acs::hwapi {

namespace {

// A part is pending only when its column is not NULL and holds more than whitespace. The readers
// and the apply functions share this test, so a blank text is treated like a part that was never
// reported.
bool Pending(const std::optional<std::string>& part) {
  return part && !text::TrimSpace(*part).empty();
}

// The order is tied to PlanCount, which maps the same index to readers, contacts and relays;
// change both together. The texts are also the component_type values stored in the tables.
const char* const kComponentTypes[] = {"reader", "contact", "relay"};

int64_t PlanCount(const DeviceCapabilitiesPlan& plan, int i) {
  return i == 0 ? plan.readers : i == 1 ? plan.contacts : plan.relays;
}

// Writes all five identity columns, not just the fields that are present: a passport that carries
// only a model also overwrites the saved serial number. Validation comes first, so a bad passport
// leaves the device row as it was.
Status ApplyDevicePassportExec(db::Conn& c, int64_t device_id, const DevicePassport& p) {
  ACS_RETURN_IF_ERROR(ValidateDevicePassport(p));
  return c.Exec(
      "UPDATE devices SET pid_vendor_code=?, pid_model=?, pid_version=?, serial_number=?, "
      "fw_version=?, "
      "updated_at=datetime('now') WHERE device_id=?",
      {db::OptInt(p.vendor_code), db::OptInt(p.model), db::OptInt(p.version),
       db::OptInt(p.serial_number), db::OptInt(p.fw_version), device_id});
}

// Lists what a plan would remove, without removing it. Slots are numbered from 0, so the count is
// the first number that no longer fits: with readers = 2, readers 0 and 1 stay and 2 and above are
// listed. Rows are appended to `comps` and `binds`, which must not be null here.
Status CollectDeviceCapabilitiesImpact(db::Conn& c, int64_t device_id,
                                       const DeviceCapabilitiesPlan& plan,
                                       std::vector<DeviceComponentKeyDTO>* comps,
                                       std::vector<BindingDTO>* binds) {
  for (int i = 0; i < 3; ++i) {
    const std::string type = kComponentTypes[i];
    int64_t count = PlanCount(plan, i);
    ACS_RETURN_IF_ERROR(
        c.Query("SELECT component_type, component_dev_no FROM device_components WHERE device_id=? "
                "AND component_type=? "
                "AND component_dev_no>=? ORDER BY component_dev_no",
                {device_id, type, count}, [&](const db::Row& r) {
                  comps->push_back(DeviceComponentKeyDTO{r.Text(0), r.Int(1)});
                  return Status::Ok();
                }));
    ACS_RETURN_IF_ERROR(c.Query(
        "SELECT device_id, component_type, component_dev_no, access_object_id, "
        "component_acc_obj_no FROM "
        "component_bindings WHERE device_id=? AND component_type=? AND component_dev_no>=? "
        "ORDER BY device_id, component_type, component_dev_no",
        {device_id, type, count}, [&](const db::Row& r) {
          binds->push_back(BindingDTO{r.Int(0), r.Text(1), r.Int(2), r.Int(3), r.Int(4), false});
          return Status::Ok();
        }));
  }
  return Status::Ok();
}

// Fills numbers 0 to count - 1, so a count of 3 tries 0, 1 and 2 and a count of 0 does nothing. OR
// IGNORE skips a row that would break a uniqueness constraint, which is how a slot that already
// exists keeps its own props_json.
Status AutoCreateSlotsExec(db::Conn& c, int64_t device_id, const std::string& type, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    ACS_RETURN_IF_ERROR(
        c.Exec("INSERT OR IGNORE INTO device_components (device_id, component_type, "
               "component_dev_no, props_json) "
               "VALUES (?,?,?,?)",
               {device_id, type, i, std::string("{}")}));
  }
  return Status::Ok();
}

// `reconcile` decides whether slots beyond the new counts are deleted. When it is false nothing is
// removed and `comps` and `binds` are never used, so they may be null; when it is true both must
// point to lists.
Status ApplyDeviceCapabilitiesExec(db::Conn& c, int64_t device_id,
                                   const DeviceCapabilitiesPlan& plan, bool reconcile,
                                   std::vector<DeviceComponentKeyDTO>* comps,
                                   std::vector<BindingDTO>* binds) {
  if (reconcile) {
    // Must run before the deletes: the same conditions match no rows once they are done.
    ACS_RETURN_IF_ERROR(CollectDeviceCapabilitiesImpact(c, device_id, plan, comps, binds));
    for (int i = 0; i < 3; ++i) {
      const std::string type = kComponentTypes[i];
      int64_t count = PlanCount(plan, i);
      // Bindings go before their components, so no binding is left naming a component that has
      // already been deleted.
      ACS_RETURN_IF_ERROR(
          c.Exec("DELETE FROM component_bindings WHERE device_id=? AND component_type=? AND "
                 "component_dev_no>=?",
                 {device_id, type, count}));
      ACS_RETURN_IF_ERROR(
          c.Exec("DELETE FROM device_components WHERE device_id=? AND component_type=? AND "
                 "component_dev_no>=?",
                 {device_id, type, count}));
    }
  }
  // The reported text is stored as it came, so members that the plan does not count are kept too.
  ACS_RETURN_IF_ERROR(
      c.Exec("UPDATE devices SET capabilities_json=?, updated_at=datetime('now') WHERE device_id=?",
             {plan.raw_json, device_id}));
  for (int i = 0; i < 3; ++i) {
    ACS_RETURN_IF_ERROR(AutoCreateSlotsExec(c, device_id, kComponentTypes[i], PlanCount(plan, i)));
  }
  return Status::Ok();
}

// Derives the state from the device row alone and writes nothing. One non-NULL identity column out
// of the five is enough for a passport, but "configured" needs capabilities as well: a device with
// a serial number and capabilities "{}" is still "unknown".
Result<std::string> ComputeDeviceStateExec(db::Conn& c, int64_t device_id) {
  ACS_ASSIGN_OR_RETURN(auto row,
                       c.QueryRow("SELECT pid_vendor_code, pid_model, pid_version, serial_number, "
                                  "fw_version, capabilities_json FROM devices WHERE device_id=?",
                                  {device_id}));
  if (!row) return NotFoundError("device " + std::to_string(device_id) + " not found");
  bool passport = false;
  for (size_t i = 0; i < 5; ++i) passport = passport || !row->IsNull(i);
  bool caps = false;
  if (!row->IsNull(5)) {
    std::string t = text::TrimSpace(row->Text(5));
    // An empty object or a JSON null says nothing about the device, so both count as no
    // capabilities. LoadSavedDeviceIdentity applies the same test to has_caps; keep the two alike.
    caps = !t.empty() && t != "{}" && t != "null";
  }
  return std::string(passport && caps ? "configured" : "unknown");
}

struct RevisionParts {
  std::optional<std::string> passport, capabilities;
};

// An empty optional means the device has no revision row, which callers must tell apart from a
// failed query and from a row whose parts are both NULL.
Result<std::optional<RevisionParts>> ReadParts(db::Conn& c, int64_t device_id) {
  ACS_ASSIGN_OR_RETURN(auto row,
                       c.QueryRow("SELECT passport_json, capabilities_json FROM device_revision "
                                  "WHERE device_id=?",
                                  {device_id}));
  if (!row) return std::optional<RevisionParts>();
  return std::optional<RevisionParts>(RevisionParts{row->OptText(0), row->OptText(1)});
}

// Closes a revision once neither part is pending: the row is deleted and the device state computed
// afresh. It reads the row again, so the caller has to set the applied column to NULL first, or
// that part still counts as pending. While the other part waits, the row and the state stay
// unchanged.
Status FinishIfDone(db::Conn& c, int64_t device_id) {
  auto parts = ReadParts(c, device_id);
  if (parts.ok() && *parts && (Pending((*parts)->passport) || Pending((*parts)->capabilities)))
    return Status::Ok();
  ACS_RETURN_IF_ERROR(c.Exec("DELETE FROM device_revision WHERE device_id=?", {device_id}));
  ACS_ASSIGN_OR_RETURN(std::string state, ComputeDeviceStateExec(c, device_id));
  return c.Exec("UPDATE devices SET state=?, updated_at=datetime('now') WHERE device_id=?",
                {state, device_id});
}

}  // namespace

// Unset fields are left out, while a field set to 0 is written, so FromJson can tell "not
// reported" from zero.
Json DevicePassport::ToJson() const {
  Json out = Json::object();
  if (vendor_code) out["vendorCode"] = *vendor_code;
  if (model) out["model"] = *model;
  if (version) out["version"] = *version;
  if (serial_number) out["serialNumber"] = *serial_number;
  if (fw_version) out["fwVersion"] = *fw_version;
  return out;
}

// Null gives a passport with no field set, and a member that is absent or null leaves its field
// unset. Other members are ignored. Ranges are not checked here; ValidateDevicePassport does that
// before the values are saved.
Result<DevicePassport> DevicePassport::FromJson(const Json& j) {
  DevicePassport p;
  if (j.is_null()) return p;
  if (!j.is_object()) return InvalidArgumentError("json: cannot decode passport: not an object");
  auto get = [&](const char* key, std::optional<int64_t>* out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Status::Ok();
    if (!it->is_number_integer()) {
      return InvalidArgumentError(std::string("json: cannot decode value into field \"") + key +
                                  "\" of type int64");
    }
    *out = it->get<int64_t>();
    return Status::Ok();
  };
  ACS_RETURN_IF_ERROR(get("vendorCode", &p.vendor_code));
  ACS_RETURN_IF_ERROR(get("model", &p.model));
  ACS_RETURN_IF_ERROR(get("version", &p.version));
  ACS_RETURN_IF_ERROR(get("serialNumber", &p.serial_number));
  ACS_RETURN_IF_ERROR(get("fwVersion", &p.fw_version));
  return p;
}

Json DeviceRevisionDTO::ToJson() const {
  Json out = Json::object();
  out["deviceId"] = device_id;
  out["detectedAt"] = detected_at;
  // Stored text that does not parse is sent as a JSON string, so the caller still sees what the
  // device reported instead of getting an error.
  auto raw = [](const std::string& t) {
    auto parsed = json::Parse(t);
    return parsed.ok() ? std::move(parsed).value() : Json(t);
  };
  if (passport) out["passport"] = raw(*passport);
  if (capabilities) out["capabilities"] = raw(*capabilities);
  return out;
}

// The two removal lists appear only when they have entries; their absence means that nothing is
// removed.
Json DeviceRevisionApplyResult::ToJson() const {
  Json out = Json::object();
  out["status"] = status;
  out["needsConfirm"] = needs_confirm;
  out["appliedPassport"] = applied_passport;
  out["appliedCapabilities"] = applied_capabilities;
  if (!removed_bindings.empty()) out["removedBindings"] = ListOrEmpty(removed_bindings);
  if (!removed_device_components.empty())
    out["removedDeviceComponents"] = ListOrEmpty(removed_device_components);
  return out;
}

// An empty optional means no revision row. A row can also come back with neither part set, because
// a blank column is treated as absent.
Result<std::optional<DeviceRevisionDTO>> GetDeviceRevision(db::Store& db, int64_t device_id) {
  ACS_ASSIGN_OR_RETURN(auto row,
                       db.QueryRow("SELECT detected_at, passport_json, capabilities_json FROM "
                                   "device_revision WHERE device_id=?",
                                   {device_id}));
  if (!row) return std::optional<DeviceRevisionDTO>();
  DeviceRevisionDTO r;
  r.device_id = device_id;
  r.detected_at = row->Text(0);
  if (Pending(row->OptText(1))) r.passport = row->OptText(1);
  if (Pending(row->OptText(2))) r.capabilities = row->OptText(2);
  return std::optional<DeviceRevisionDTO>(std::move(r));
}

// Drops the pending parts without applying them. The device's saved identity and its state column
// are not touched.
Status DeleteDeviceRevision(db::Store& db, int64_t device_id) {
  return db.Exec("DELETE FROM device_revision WHERE device_id=?", {device_id});
}

// Merges a report into the device's single revision row. An empty passport or empty capabilities
// text is passed as NULL, which the statement reads as "not in this report", not as "clear it".
Status UpsertDeviceRevisionParts(db::Store& db, int64_t device_id, const DevicePassport& passport,
                                 const std::string& capabilities_raw) {
  db::Value pass = nullptr;
  if (passport.any()) pass = EncodeColumn(passport.ToJson());
  db::Value caps = nullptr;
  if (!capabilities_raw.empty()) {
    // Unreadable text is kept as reported (applying it fails); counts out of bounds never get in.
    if (auto parsed = json::ParseFirst(capabilities_raw); parsed.ok()) {
      ACS_RETURN_IF_ERROR(CheckCapabilityCounts(*parsed));
    }
    caps = capabilities_raw;
  }
  // In the update, `excluded` is the new report and the bare column is the stored row. If a
  // passport is waiting and a report brings only capabilities, COALESCE keeps the waiting passport
  // and sets the capabilities. detected_at moves forward on every report, even one that brings
  // neither part.
  return db.Exec(
      "INSERT INTO device_revision (device_id, detected_at, passport_json, capabilities_json) "
      "VALUES (?, datetime('now'), ?, ?) ON CONFLICT(device_id) DO UPDATE SET "
      "detected_at=datetime('now'), "
      "passport_json=COALESCE(excluded.passport_json, passport_json), "
      "capabilities_json=COALESCE(excluded.capabilities_json, capabilities_json)",
      {device_id, pass, caps});
}

Status ValidateDevicePassport(const DevicePassport& p) {
  // The cast lets one comparison cover both ends of the range: -1 becomes 18446744073709551615 and
  // fails like 2147483648 does, while 0 and 2147483647 pass.
  if (p.serial_number && static_cast<uint64_t>(*p.serial_number) > 2147483647ULL) {
    return InvalidArgumentError("serialNumber out of int32 range");
  }
  if (p.vendor_code && *p.vendor_code < 0) return InvalidArgumentError("vendorCode must be >= 0");
  if (p.model && *p.model < 0) return InvalidArgumentError("model must be >= 0");
  if (p.version && *p.version < 0) return InvalidArgumentError("version must be >= 0");
  if (p.fw_version && *p.fw_version < 0) return InvalidArgumentError("fwVersion must be >= 0");
  return Status::Ok();
}

// Blank text is an error, so callers must first decide whether there are capabilities at all. A
// JSON null gets past the type check, but an array, number or string does not. The counts are
// checked before they are extracted, since they later drive the slot inserts and deletes.
Result<DeviceCapabilitiesPlan> ParseDeviceCapabilitiesPlan(const std::string& text_in) {
  if (text::TrimSpace(text_in).empty()) return InvalidArgumentError("empty capabilities");
  ACS_ASSIGN_OR_RETURN(Json parsed, json::ParseFirst(text_in));
  if (!parsed.is_null() && !parsed.is_object()) {
    return InvalidArgumentError("json: cannot unmarshal capabilities: not an object");
  }
  ACS_RETURN_IF_ERROR(CheckCapabilityCounts(parsed));
  DeviceCapabilitiesPlan plan;
  // raw_json keeps the input text, not a rewritten form of the parsed value; it is what ends up in
  // capabilities_json.
  plan.raw_json = text_in;
  plan.map = parsed;
  plan.readers = ExtractCount(parsed, {"readersCount", "readers"});
  plan.contacts = ExtractCount(parsed, {"contactsCount", "contacts"});
  plan.relays = ExtractCount(parsed, {"relaysCount", "relays"});
  return plan;
}

Status ApplyDeviceRevisionPassport(db::Store& db, int64_t device_id) {
  return db.Read([&](db::Conn& c) -> Status {
    ACS_ASSIGN_OR_RETURN(auto parts, ReadParts(c, device_id));
    // The two refusals differ: a device without a revision row gives "not found", while a row that
    // has only capabilities waiting gives a failed precondition.
    if (!parts) return NotFoundError("no revision");
    if (!Pending(parts->passport)) return FailedPreconditionError("no passport revision");
    ACS_ASSIGN_OR_RETURN(Json j, json::ParseFirst(*parts->passport));
    ACS_ASSIGN_OR_RETURN(DevicePassport p, DevicePassport::FromJson(j));
    ACS_RETURN_IF_ERROR(ApplyDevicePassportExec(c, device_id, p));
    // The column is cleared before FinishIfDone, which looks at the row again to decide whether
    // the revision is complete.
    ACS_RETURN_IF_ERROR(
        c.Exec("UPDATE device_revision SET passport_json=NULL, detected_at=datetime('now') WHERE "
               "device_id=?",
               {device_id}));
    ACS_RETURN_IF_ERROR(FinishIfDone(c, device_id));
    return Status::Ok();
  });
}

Status ApplyDeviceRevisionCapabilities(db::Store& db, int64_t device_id) {
  return db.Read([&](db::Conn& c) -> Status {
    ACS_ASSIGN_OR_RETURN(auto parts, ReadParts(c, device_id));
    if (!parts) return NotFoundError("no revision");
    if (!Pending(parts->capabilities)) return FailedPreconditionError("no capabilities revision");
    ACS_ASSIGN_OR_RETURN(DeviceCapabilitiesPlan plan,
                         ParseDeviceCapabilitiesPlan(*parts->capabilities));
    std::vector<DeviceComponentKeyDTO> comps;
    std::vector<BindingDTO> binds;
    // With reconcile false this path only adds missing slots. Components beyond the new counts and
    // their bindings stay, both lists remain empty, and no confirmation is needed.
    // ApplyDeviceRevisionAll is the path that removes them.
    ACS_RETURN_IF_ERROR(ApplyDeviceCapabilitiesExec(c, device_id, plan, false, &comps, &binds));
    ACS_RETURN_IF_ERROR(
        c.Exec("UPDATE device_revision SET capabilities_json=NULL, detected_at=datetime('now') "
               "WHERE device_id=?",
               {device_id}));
    ACS_RETURN_IF_ERROR(FinishIfDone(c, device_id));
    return Status::Ok();
  });
}

// Works in two steps: the first reads the pending parts, parses the plan and finds what it would
// remove; the second applies everything in one transaction. A call without `confirm` may end after
// the first step with status "preview" and nothing changed, and the caller then repeats it with
// `confirm` set.
Result<DeviceRevisionApplyResult> ApplyDeviceRevisionAll(db::Store& db, int64_t device_id,
                                                         bool confirm) {
  DeviceRevisionApplyResult res;
  std::optional<RevisionParts> parts;
  std::optional<DeviceCapabilitiesPlan> plan;
  ACS_RETURN_IF_ERROR(db.Read([&](db::Conn& c) -> Status {
    ACS_ASSIGN_OR_RETURN(parts, ReadParts(c, device_id));
    if (!parts) return NotFoundError("no revision");
    if (Pending(parts->capabilities)) {
      // Parsing here means unreadable capabilities fail the call before the passport is written.
      ACS_ASSIGN_OR_RETURN(plan, ParseDeviceCapabilitiesPlan(*parts->capabilities));
      ACS_RETURN_IF_ERROR(CollectDeviceCapabilitiesImpact(
          c, device_id, *plan, &res.removed_device_components, &res.removed_bindings));
    }
    return Status::Ok();
  }));
  // Only lost bindings ask for confirmation. If a plan cuts readers from 2 to 1 and reader 1 is
  // bound, the call stops at the preview; if reader 1 is unbound, it is removed at once and just
  // listed in the answer. A confirmed call still reports needs_confirm as true.
  res.needs_confirm = !res.removed_bindings.empty();
  if (res.needs_confirm && !confirm) {
    res.status = "preview";
    return res;
  }
  // The removals are collected again inside the transaction so that the answer lists exactly what
  // was deleted.
  std::vector<DeviceComponentKeyDTO> removed_comps;
  std::vector<BindingDTO> removed_binds;
  ACS_RETURN_IF_ERROR(db.WithTx([&](db::Tx& tx) -> Status {
    if (Pending(parts->passport)) {
      ACS_ASSIGN_OR_RETURN(Json j, json::ParseFirst(*parts->passport));
      ACS_ASSIGN_OR_RETURN(DevicePassport p, DevicePassport::FromJson(j));
      ACS_RETURN_IF_ERROR(ApplyDevicePassportExec(tx, device_id, p));
      ACS_RETURN_IF_ERROR(
          tx.Exec("UPDATE device_revision SET passport_json=NULL, detected_at=datetime('now') "
                  "WHERE device_id=?",
                  {device_id}));
      res.applied_passport = true;
    }
    // The plan is set only when capabilities were pending. Reconcile is true here, so surplus
    // bindings and components are deleted and recorded in the two lists.
    if (plan) {
      ACS_RETURN_IF_ERROR(
          ApplyDeviceCapabilitiesExec(tx, device_id, *plan, true, &removed_comps, &removed_binds));
      ACS_RETURN_IF_ERROR(
          tx.Exec("UPDATE device_revision SET capabilities_json=NULL, detected_at=datetime('now') "
                  "WHERE device_id=?",
                  {device_id}));
      res.applied_capabilities = true;
    }
    // Runs after both parts are cleared, so the revision row goes and the new state is computed
    // from the columns just written.
    ACS_RETURN_IF_ERROR(FinishIfDone(tx, device_id));
    return Status::Ok();
  }));
  if (plan) {
    res.removed_device_components = std::move(removed_comps);
    res.removed_bindings = std::move(removed_binds);
  }
  res.status = "ok";
  return res;
}

// Saves a device's report straight to the device row, with no operator step. An empty passport or
// empty capabilities text leaves that side of the saved identity as it is.
Status DirectApplyDeviceReport(db::Store& db, int64_t device_id, const DevicePassport& passport,
                               const std::string& capabilities_raw) {
  std::optional<DeviceCapabilitiesPlan> plan;
  // Parsed before the transaction opens, so a malformed report changes nothing. Text of spaces
  // alone is not empty here and fails in the parser.
  if (!capabilities_raw.empty()) {
    ACS_ASSIGN_OR_RETURN(plan, ParseDeviceCapabilitiesPlan(capabilities_raw));
  }
  return db.WithTx([&](db::Tx& tx) -> Status {
    if (passport.any()) ACS_RETURN_IF_ERROR(ApplyDevicePassportExec(tx, device_id, passport));
    if (plan) {
      // A first report adds the slots it names and removes none: components the operator set up
      // and their bindings to doors stay until the operator applies a revision that drops them
      // (a reader whose first report counts fewer readers must not leave its door unbound).
      ACS_RETURN_IF_ERROR(
          ApplyDeviceCapabilitiesExec(tx, device_id, *plan, false, nullptr, nullptr));
    }
    // Any revision still waiting is dropped, even when this report brought only one of its parts.
    ACS_RETURN_IF_ERROR(tx.Exec("DELETE FROM device_revision WHERE device_id=?", {device_id}));
    // Without a revision the state follows the saved identity alone.
    ACS_ASSIGN_OR_RETURN(std::string state, ComputeDeviceStateExec(tx, device_id));
    return tx.Exec("UPDATE devices SET state=?, updated_at=datetime('now') WHERE device_id=?",
                   {state, device_id});
  });
}

// An empty optional means no such device. The column order matches the query in
// ComputeDeviceStateExec, so the saved data is judged alike in both places.
Result<std::optional<SavedDeviceIdentity>> LoadSavedDeviceIdentity(db::Store& db,
                                                                   int64_t device_id) {
  ACS_ASSIGN_OR_RETURN(auto row,
                       db.QueryRow("SELECT pid_vendor_code, pid_model, pid_version, serial_number, "
                                   "fw_version, capabilities_json FROM devices WHERE device_id=?",
                                   {device_id}));
  if (!row) return std::optional<SavedDeviceIdentity>();
  SavedDeviceIdentity id;
  id.passport.vendor_code = row->OptInt(0);
  id.passport.model = row->OptInt(1);
  id.passport.version = row->OptInt(2);
  id.passport.serial_number = row->OptInt(3);
  id.passport.fw_version = row->OptInt(4);
  id.has_passport = id.passport.any();
  if (!row->IsNull(5)) {
    std::string t = text::TrimSpace(row->Text(5));
    id.has_caps = !t.empty() && t != "{}" && t != "null";
    if (id.has_caps) {
      // has_caps and `caps` can differ: for a saved text such as "[1]" or one that does not parse,
      // has_caps is true while `caps` ends up as an empty object. Callers can look members up in
      // `caps` without checking its type.
      auto parsed = json::ParseFirst(t);
      if (parsed.ok() && parsed->is_object()) id.caps = *parsed;
    }
  }
  if (!id.caps.is_object()) id.caps = Json::object();
  return std::optional<SavedDeviceIdentity>(std::move(id));
}

// Only computes the state; storing it takes a separate call to SetDeviceState.
Result<std::string> ComputeDeviceStateFromSavedData(db::Store& db, int64_t device_id) {
  std::string state;
  ACS_RETURN_IF_ERROR(db.Read([&](db::Conn& c) -> Status {
    ACS_ASSIGN_OR_RETURN(state, ComputeDeviceStateExec(c, device_id));
    return Status::Ok();
  }));
  return state;
}

// The state text is stored as given, with no check against the "configured" and "unknown" that
// ComputeDeviceStateExec returns.
Status SetDeviceState(db::Store& db, int64_t device_id, const std::string& state) {
  return db.Exec("UPDATE devices SET state=?, updated_at=datetime('now') WHERE device_id=?",
                 {state, device_id});
}

}  // namespace acs::hwapi
