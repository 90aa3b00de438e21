// Routes of the device records: list, create, read, update and delete of devices, and the list and
// creation of their component slots. Every change is journaled and announced as a data change.
//
// Secret keys of the device props (secure-channel keys, the encryption key, reader-rule keys) leave
// only as the mask marker: answers and data changes carry DeviceDTO::ToJson, the journal a copy
// without them. A props update that sends the marker back keeps the stored key.
#include <string_view>

#include "common/log/log.h"
#include "common/osdpaddr/osdpaddr.h"
#include "common/text/text.h"
#include "svc_back/internal/hwapi/audit_helpers.h"
#include "svc_back/internal/hwapi/device_props.h"
#include "svc_back/internal/hwapi/reply.h"
#include "svc_back/internal/hwapi/server.h"
#include "svc_back/internal/hwapi/store.h"

namespace acs::hwapi {

namespace {

// The operation routes below "/api/v1/devices/{id}": a path below the devices that ends in one of
// them names its device badly.
constexpr std::string_view kOpSuffixes[] = {"/cmd",
                                            "/dalv-juv/read-settings",
                                            "/dalv-juv/apply-settings",
                                            "/dalv-io-map/read",
                                            "/dalv-io-map/write",
                                            "/dalv-clear-key",
                                            "/dalv-factory-reset",
                                            "/change-address",
                                            "/components",
                                            "/accept",
                                            "/reset"};

// Members left out keep the defaults of DeviceDTO. The address range is checked last, once the
// body is known to have the right shape.
Result<DeviceDTO> DecodeDeviceCreate(const Json& body) {
  DeviceDTO d;
  json::ObjectReader rd(body, json::kStrict);
  rd.Int("deviceId", &d.device_id);
  rd.Str("controllerSerial", &d.controller_serial);
  rd.Int("lineNo", &d.line_no);
  rd.Int("osdpAddr", &d.osdp_addr);
  rd.Bool("enabled", &d.enabled);
  rd.OptInt("pidVendorCode", &d.pid_vendor_code);
  rd.OptInt("pidModel", &d.pid_model);
  rd.OptInt("pidVersion", &d.pid_version);
  rd.OptInt("serialNumber", &d.serial_number);
  rd.OptInt("fwVersion", &d.fw_version);
  // Accepted for symmetry with the answers; the names come from the vendor tables.
  std::optional<std::string> vendor_name, model_name;
  rd.OptStr("vendorName", &vendor_name);
  rd.OptStr("modelName", &model_name);
  std::optional<Json> caps, props;
  // The object members' statuses are held until Finish has spoken, so a fault kept by the strict
  // reader, such as an unknown member, is reported ahead of a bad "capabilities" or "props".
  Status caps_st = OptObjectMember(rd, "capabilities", &caps);
  Status props_st = OptObjectMember(rd, "props", &props);
  rd.Str("state", &d.state);
  ACS_RETURN_IF_ERROR(rd.Finish());
  ACS_RETURN_IF_ERROR(caps_st);
  ACS_RETURN_IF_ERROR(props_st);
  if (!osdpaddr::Valid(d.osdp_addr)) return InvalidArgumentError(osdpaddr::RangeError("osdpAddr"));
  if (caps) d.capabilities = std::move(*caps);
  if (props) d.props = std::move(*props);
  return d;
}

// An absent member stays nullopt, which tells "leave as it is" apart from a value such as 0 or
// false. There is no "deviceId" or "controllerSerial" here, so the strict reader refuses an update
// that tries to change either.
Result<DeviceUpdateDTO> DecodeDeviceUpdate(const Json& body) {
  DeviceUpdateDTO u;
  json::ObjectReader rd(body, json::kStrict);
  rd.OptInt("lineNo", &u.line_no);
  rd.OptInt("osdpAddr", &u.osdp_addr);
  rd.OptBool("enabled", &u.enabled);
  rd.OptInt("pidVendorCode", &u.pid_vendor_code);
  rd.OptInt("pidModel", &u.pid_model);
  rd.OptInt("pidVersion", &u.pid_version);
  rd.OptInt("serialNumber", &u.serial_number);
  rd.OptInt("fwVersion", &u.fw_version);
  Status caps_st = OptObjectMember(rd, "capabilities", &u.capabilities);
  Status props_st = OptObjectMember(rd, "props", &u.props);
  rd.OptStr("state", &u.state);
  ACS_RETURN_IF_ERROR(rd.Finish());
  ACS_RETURN_IF_ERROR(caps_st);
  ACS_RETURN_IF_ERROR(props_st);
  if (u.osdp_addr && !osdpaddr::Valid(*u.osdp_addr))
    return InvalidArgumentError(osdpaddr::RangeError("osdpAddr"));
  return u;
}

// Accepts "deviceId" so that the strict reader does not refuse it, but discards the value;
// HandleDeviceComponentCreate fills in the id from the path.
Result<DeviceComponentDTO> DecodeDeviceComponent(const Json& body) {
  DeviceComponentDTO c;
  json::ObjectReader rd(body, json::kStrict);
  int64_t ignored_device_id = 0;  // the path names the device
  rd.Int("deviceId", &ignored_device_id);
  rd.Str("componentType", &c.component_type);
  rd.Int("componentDevNo", &c.component_dev_no);
  std::optional<Json> props;
  Status props_st = OptObjectMember(rd, "props", &props);
  ACS_RETURN_IF_ERROR(rd.Finish());
  ACS_RETURN_IF_ERROR(props_st);
  if (props) c.props = std::move(*props);
  return c;
}

// Checks the shape alone. Which commands an operator may send, and the form of the trace id, are
// checked in HandleDeviceCommand.
Result<DeviceCmd> DecodeDeviceCmd(const Json& body) {
  DeviceCmd c;
  json::ObjectReader rd(body, json::kStrict);
  rd.Str("componentType", &c.component_type);
  rd.Int("componentDevNo", &c.component_dev_no);
  rd.Str("cmdType", &c.cmd_type);
  std::optional<Json> params;
  Status params_st = OptObjectMember(rd, "params", &params);
  rd.Str("controllerSerial", &c.controller_serial);
  rd.Str("traceId", &c.trace_id);
  ACS_RETURN_IF_ERROR(rd.Finish());
  ACS_RETURN_IF_ERROR(params_st);
  if (params) c.params = std::move(*params);
  return c;
}

// The zero defaults stand for members left out: a body without "lineNo" keeps 0 and is refused by
// the "lineNo must be > 0" check in HandleDeviceChangeAddress.
struct ChangeAddressBody {
  int64_t line_no = 0;
  int64_t osdp_addr = 0;
};

Result<ChangeAddressBody> DecodeChangeAddress(const Json& body) {
  ChangeAddressBody b;
  json::ObjectReader rd(body, json::kStrict);
  rd.Int("lineNo", &b.line_no);
  rd.Int("osdpAddr", &b.osdp_addr);
  ACS_RETURN_IF_ERROR(rd.Finish());
  return b;
}

// Props or capabilities that the store refuses: the caller's fault.
bool IsInvalidDeviceInput(const Status& st) {
  return IsInvalidDeviceProps(st) || IsInvalidDeviceCapabilities(st);
}

bool IsMaskMarker(const Json& v) {
  return v.is_string() && v.get<std::string>() == kRedactedSecret;
}

// Where a member of `incoming` is the mask marker, puts back the member of `stored` at the same
// place, or removes the member when nothing is stored there: the marker never becomes a key.
void RestoreMember(Json& incoming, const Json* stored, const char* key) {
  if (!incoming.is_object()) return;
  auto it = incoming.find(key);
  // An absent member, an explicit null and a real value all pass as sent. The marker alone is
  // replaced, so an operator can still set a new key.
  if (it == incoming.end() || !IsMaskMarker(*it)) return;
  const Json* kept = nullptr;
  if (stored != nullptr && stored->is_object()) {
    auto s = stored->find(key);
    // A stored null or a stored marker counts as nothing stored; copying either back would not
    // give the caller a key.
    if (s != stored->end() && !s->is_null() && !IsMaskMarker(*s)) kept = &*s;
  }
  if (kept != nullptr) {
    *it = *kept;
  } else {
    incoming.erase(key);
  }
}

// Accepts null and non-objects and answers null for them, so lookups can be nested without a check
// at each level. The result points into `obj` and holds while that object lives unchanged.
const Json* Member(const Json* obj, const char* key) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

// Reader rules are matched by their position in the list.
Json RestoreMaskedKeys(Json incoming, const Json& stored) {
  // Walks the places where a key can sit: the two keys of the secure channel, "encryptionKey" and
  // the storage key of each reader rule. With a null `stored` each marker found there is removed,
  // which is how HandleDeviceCreate uses it.
  if (!incoming.is_object()) return incoming;
  if (auto sc = incoming.find("secureChannel"); sc != incoming.end()) {
    const Json* stored_sc = Member(&stored, "secureChannel");
    RestoreMember(*sc, stored_sc, "confirmedScbk");
    RestoreMember(*sc, stored_sc, "pendingScbk");
  }
  RestoreMember(incoming, &stored, "encryptionKey");
  auto dj = incoming.find("dalvJuv");
  if (dj == incoming.end() || !dj->is_object()) return incoming;
  auto rp = dj->find("readerProfile");
  if (rp == dj->end() || !rp->is_object()) return incoming;
  auto rules = rp->find("rules");
  if (rules == rp->end() || !rules->is_array()) return incoming;
  const Json* stored_rules = Member(Member(Member(&stored, "dalvJuv"), "readerProfile"), "rules");
  for (size_t i = 0; i < rules->size(); ++i) {
    Json& rule = (*rules)[i];
    // The test for "storage" matters because operator[] below would otherwise add an empty member
    // to a rule that has none.
    if (!rule.is_object() || !rule.contains("storage")) continue;
    // With two stored rules and three incoming ones, the rule at index 2 has no counterpart, so
    // its marker is removed. Since the position decides, a marker in a reordered rule takes the
    // key stored at its new place.
    const Json* stored_rule =
        stored_rules != nullptr && stored_rules->is_array() && i < stored_rules->size()
            ? &(*stored_rules)[i]
            : nullptr;
    RestoreMember(rule["storage"], Member(stored_rule, "storage"), "keyHex");
  }
  return incoming;
}

// A props write that names no confirmed key of its own (neither "confirmedScbk" nor "secretRef" in
// its secure-channel block) keeps the stored confirmed key, and with it "encryptionKey": a key that
// the field service confirmed is never lost to a write made from an older copy of the props.
Json KeepConfirmedKey(Json incoming, const Json& stored) {
  // Expects markers to be resolved already, because a marker in "confirmedScbk" is a non-blank
  // string and would pass for a key of the caller's own.
  const Json* stored_sc = Member(&stored, "secureChannel");
  if (!incoming.is_object() || stored_sc == nullptr || !stored_sc->is_object()) return incoming;
  // operator[] adds the block as null when the write left it out, and the next line turns it into
  // an object. The result therefore has a "secureChannel" object whenever the stored props have
  // one, even if there is no key to carry over.
  Json& sc = incoming["secureChannel"];
  if (!sc.is_object()) sc = Json::object();
  // A key counts as named when the member is a non-blank string; "", "  " and null do not count,
  // so sending them does not clear the stored key.
  auto names_key = [](const Json& block) {
    for (const char* k : {"confirmedScbk", "secretRef"}) {
      auto it = block.find(k);
      if (it != block.end() && it->is_string() && !text::TrimSpace(it->get<std::string>()).empty())
        return true;
    }
    return false;
  };
  // Nothing to do when the write brings its own key, which may be a deliberate replacement, or
  // when the record has none to keep.
  if (names_key(sc) || !names_key(*stored_sc)) return incoming;
  // Both members are carried over as far as they are stored, overwriting blank or null ones in the
  // write, so that the block again describes the stored key.
  for (const char* k : {"confirmedScbk", "secretRef"}) {
    if (auto it = stored_sc->find(k); it != stored_sc->end()) sc[k] = *it;
  }
  // An "encryptionKey" in the write wins over the stored one; just its absence is filled.
  if (const Json* key = Member(&stored, "encryptionKey");
      key != nullptr && !incoming.contains("encryptionKey")) {
    incoming["encryptionKey"] = *key;
  }
  return incoming;
}

Json IdList(std::initializer_list<int64_t> ids) {
  Json out = Json::array();
  for (int64_t id : ids) out.push_back(id);
  return out;
}

Json SortedStatus(std::initializer_list<std::pair<std::string, Json>> members) {
  return json::SortedObject(members);
}

// The journal entry of a device change; `label_from` names the device in the summary and the
// references, `before`/`after` are the sides of the change (null: none).
journalapi::EventInput DeviceEvent(const char* type_code, const char* summary_prefix, int64_t id,
                                   const DeviceDTO& label_from, const DeviceDTO* before,
                                   const DeviceDTO* after) {
  // A creation passes no `before` and a deletion no `after`; that side then stays unset in the
  // entry. The labels still need two records to work from, so an empty DeviceDTO stands in for the
  // missing one.
  journalapi::EventInput ev;
  ev.type_code = type_code;
  ev.summary = std::string(summary_prefix) + DeviceAuditLabel(id, label_from);
  ev.refs = {DeviceAuditRef(id, label_from), DeviceLineAuditRef(label_from)};
  if (before != nullptr) ev.changes_before = DeviceJournalCopy(*before);
  if (after != nullptr) ev.changes_after = DeviceJournalCopy(*after);
  ev.change_labels =
      DeviceChangeLabels(before ? *before : DeviceDTO{}, after ? *after : DeviceDTO{});
  return ev;
}

// The props member that marks a device whose address change has no known outcome: the field
// service may or may not have moved it, so its address must be read from the line again.
constexpr const char* kAddressCheckMember = "addressCheck";

}  // namespace

void Server::PublishDeviceListChange(Json added, Json removed) {
  PublishDataChange("dev_list_change",
                    json::SortedObject({{"addedDeviceIds", std::move(added)},
                                        {"removedDeviceIds", std::move(removed)}}));
}

void Server::PublishDeviceItemChange(int64_t device_id, const DeviceDTO& device) {
  PublishDataChange("dev_list_item_change",
                    json::SortedObject({{"device", device.ToJson()}, {"deviceId", device_id}}));
}

// Picks the wording of a 400 for a path under the devices. One trailing slash is ignored, so
// "/api/v1/devices/x/cmd/" ends in a known operation and gets "invalid deviceId", while
// "/api/v1/devices/4/foo" gets "invalid deviceId path".
void Server::HandleDevicePathRefusal(http::ResponseWriter& w, http::Request& r) {
  std::string_view p = r.path;
  if (p.ends_with('/')) p.remove_suffix(1);
  for (std::string_view suffix : kOpSuffixes) {
    if (p.ends_with(suffix)) return WriteError(w, 400, "invalid deviceId");
  }
  WriteError(w, 400, "invalid deviceId path");
}

void Server::HandleDeviceRead(http::ResponseWriter& w, http::Request& r, int64_t id) {
  AnswerRead(w, r, [&]() -> ReadAnswer {
    auto dev = GetDevice(*db_, id);
    if (!dev.ok()) return ReadError(500, dev.status().message());
    if (!*dev) return ReadError(404, "not found");
    return {200, (*dev)->ToJson()};
  });
}

// Without a serial the list is that of the server's own controller, and without "lineNo" it covers
// no particular line. Both query values are checked before AnswerRead is entered, so a bad one is
// answered directly as 400.
void Server::HandleDeviceList(http::ResponseWriter& w, http::Request& r) {
  std::string serial = r.Query("controllerSerial");
  if (serial.empty()) {
    serial = controller_serial_;
  } else if (!ValidControllerSerial(serial)) {
    return WriteError(w, 400, "invalid controllerSerial");
  }
  std::optional<int64_t> line_no;
  std::string line_text = r.Query("lineNo");
  if (!line_text.empty()) {
    auto n = text::ParseInt64(line_text);
    if (!n.ok()) return WriteError(w, 400, "invalid lineNo");
    line_no = *n;
  }
  AnswerRead(w, r, [&]() -> ReadAnswer {
    auto list = ListDevices(*db_, serial, line_no);
    if (!list.ok()) return ReadError(500, list.status().message());
    return {200, ListOrNull(*list)};
  });
}

// A device record names a line of its controller that exists.
Status Server::LineExists(const std::string& serial, int64_t line_no) {
  // A store failure keeps its own code while a missing line becomes kInvalidArgument. Callers pass
  // the result through HttpStatusFor so that the two get different answers.
  auto line = GetLine(*db_, serial, line_no);
  if (!line.ok()) return line.status();
  if (!*line) {
    return InvalidArgumentError("line " + std::to_string(line_no) +
                                " does not exist on controller " + serial);
  }
  return Status::Ok();
}

// Runs the checks from cheap to costly: body, serial, taken id, the record's own content, then its
// line. The insert comes last, and its failures are sorted again because the store has the final
// word.
void Server::HandleDeviceCreate(http::ResponseWriter& w, http::Request& r) {
  auto dev = DecodeBodyAs(r, DecodeDeviceCreate);
  if (!dev.ok()) return WriteBadRequest(w, dev.status());
  if (dev->controller_serial.empty()) {
    dev->controller_serial = controller_serial_;
  } else if (!ValidControllerSerial(dev->controller_serial)) {
    return WriteError(w, 400, "invalid controllerSerial");
  }
  // A marker copied from an answer stands for no key at all in a new record.
  if (!dev->props.is_null()) dev->props = RestoreMaskedKeys(std::move(dev->props), Json(nullptr));
  const std::string taken = "device " + std::to_string(dev->device_id) + " already exists";
  // An id of 0 or less skips this lookup. From the insert on, the handler goes by the id
  // CreateDevice returns, not by the one in the body.
  if (dev->device_id > 0) {
    auto existing = GetDevice(*db_, dev->device_id);
    if (!existing.ok()) return WriteServerError(w, existing.status());
    if (*existing) return WriteError(w, 409, taken);
  }
  // A record that is wrong in itself is answered as such before its line is looked up.
  Status input = NormalizeDeviceProps(dev->props).status();
  if (input.ok()) input = CheckCapabilityCounts(dev->capabilities);
  if (!input.ok()) return WriteBadRequest(w, input);
  if (Status on_line = LineExists(dev->controller_serial, dev->line_no); !on_line.ok())
    return WriteError(w, HttpStatusFor(on_line), on_line.message());
  auto id = CreateDevice(*db_, *dev);
  // Catches another create that took the id between the lookup above and this insert; both cases
  // give the same 409 text.
  if (db::IsUniqueViolation(id.status())) return WriteError(w, 409, taken);
  if (IsDeviceAddressTaken(id.status())) return WriteError(w, 409, id.status().message());
  if (!id.ok())
    return WriteError(w, IsInvalidDeviceInput(id.status()) ? 400 : 500, id.status().message());
  DeviceDTO after = MustGetDeviceOrEmpty(*db_, *id);
  Status audited = AppendChangeAudit(
      &r, DeviceEvent("device.created", "Создано устройство: ", *id, after, nullptr, &after));
  // The list change and the item change go out before the journal status is examined, because the
  // device exists by now even if journaling failed.
  PublishDeviceListChange(IdList({*id}), IdList({}));
  PublishDeviceItemChange(*id, after);
  if (!audited.ok()) return WriteAuditFailure(w, audited);
  WriteJSON(w, 201, SortedStatus({{"deviceId", *id}, {"status", "created"}}));
}

void Server::HandleDeviceUpdate(http::ResponseWriter& w, http::Request& r, int64_t id) {
  auto upd = DecodeBodyAs(r, DecodeDeviceUpdate);
  if (!upd.ok()) return WriteBadRequest(w, upd.status());
  // The props are merged with the record as it is now: no other props write of the device runs
  // between this read and the update.
  auto props_guard = device_props_locks_.Lock(id);
  auto current = GetDevice(*db_, id);
  if (!current.ok()) return WriteServerError(w, current.status());
  if (!*current) return WriteError(w, 404, "not found");
  // Refers into `current`, which outlives the update, so it still shows the record as it was when
  // the journal entry is built.
  const DeviceDTO& before = **current;
  // The line is looked up just when it changes; an update that repeats the present line number is
  // not held up by this check.
  if (upd->line_no && *upd->line_no != before.line_no) {
    if (Status on_line = LineExists(before.controller_serial, *upd->line_no); !on_line.ok())
      return WriteError(w, HttpStatusFor(on_line), on_line.message());
  }
  // The markers are resolved first and the confirmed key kept second. Take stored props with just
  // a "secretRef" and a write whose "confirmedScbk" is the marker: the restore removes the marker,
  // and KeepConfirmedKey then sees no key and carries "secretRef" over. In the other order the
  // marker would pass for a key and "secretRef" would be lost. An update without props skips the
  // merge.
  if (upd->props)
    upd->props =
        KeepConfirmedKey(RestoreMaskedKeys(std::move(*upd->props), before.props), before.props);
  // A taken address is told apart first as a 409; of the rest, refused props or capabilities are
  // the caller's 400 and other failures a 500.
  Status st = UpdateDevice(*db_, id, *upd);
  if (IsDeviceAddressTaken(st)) return WriteError(w, 409, st.message());
  if (!st.ok()) return WriteError(w, IsInvalidDeviceInput(st) ? 400 : 500, st.message());
  DeviceDTO after = MustGetDeviceOrEmpty(*db_, id);
  Status audited = AppendChangeAudit(
      &r, DeviceEvent("device.updated", "Изменено устройство: ", id, after, &before, &after));
  PublishDeviceItemChange(id, after);
  if (!audited.ok()) return WriteAuditFailure(w, audited);
  WriteJSON(w, 200, SortedStatus({{"status", "ok"}}));
}

// The record is read first because the journal entry and its label need it once the row is gone.
// `before` therefore serves both as the name of the device and as the old side of the change.
void Server::HandleDeviceDelete(http::ResponseWriter& w, http::Request& r, int64_t id) {
  auto current = GetDevice(*db_, id);
  if (!current.ok()) return WriteServerError(w, current.status());
  if (!*current) return WriteError(w, 404, "not found");
  const DeviceDTO& before = **current;
  Status st = DeleteDevice(*db_, id);
  if (!st.ok()) return WriteServerError(w, st);
  Status audited = AppendChangeAudit(
      &r, DeviceEvent("device.deleted", "Удалено устройство: ", id, before, &before, nullptr));
  PublishDeviceListChange(IdList({}), IdList({id}));
  if (!audited.ok()) return WriteAuditFailure(w, audited);
  WriteJSON(w, 200, SortedStatus({{"status", "ok"}}));
}

void Server::HandleDeviceComponentList(http::ResponseWriter& w, http::Request& r, int64_t id) {
  AnswerRead(w, r, [&]() -> ReadAnswer {
    auto list = ListDeviceComponents(*db_, id);
    if (!list.ok()) return ReadError(500, list.status().message());
    return {200, ListOrNull(*list)};
  });
}

void Server::HandleDeviceComponentCreate(http::ResponseWriter& w, http::Request& r, int64_t id) {
  auto comp = DecodeBodyAs(r, DecodeDeviceComponent);
  if (!comp.ok()) return WriteBadRequest(w, comp.status());
  auto current = GetDevice(*db_, id);
  if (!current.ok()) return WriteServerError(w, current.status());
  if (!*current) return WriteError(w, 404, "not found");
  // The path decides which device gets the component, whatever id the body carried.
  comp->device_id = id;
  Status st = CreateDeviceComponent(*db_, *comp);
  // The store's uniqueness rule does the duplicate check, so two equal requests at once cannot
  // both succeed; the second gets this 409.
  if (db::IsUniqueViolation(st)) {
    return WriteError(w, 409,
                      "component " + comp->component_type + " " +
                          std::to_string(comp->component_dev_no) + " of device " +
                          std::to_string(id) + " already exists");
  }
  if (db::IsForeignKeyViolation(st)) return WriteError(w, 404, "not found");  // deleted meanwhile
  if (!st.ok()) return WriteServerError(w, st);
  // The device is read again after the insert, so the announcement is built from its present
  // record.
  PublishDeviceItemChange(id, MustGetDeviceOrEmpty(*db_, id));
  WriteJSON(w, 201, SortedStatus({{"status", "created"}}));
}

// Ends the provisional state of a detected device: a POST accepts it and a DELETE resets it by
// removing the record. The state is tested before the method, so a wrong method on a device that
// is not "new" gets 409 rather than 405.
void Server::HandleDeviceAcceptReset(http::ResponseWriter& w, http::Request& r, int64_t id,
                                     bool accept) {
  // Held across the read and the write, because acceptance rewrites the whole props and must not
  // work from a copy that another props write has since replaced.
  auto props_guard = device_props_locks_.Lock(id);
  auto current = GetDevice(*db_, id);
  if (!current.ok()) return WriteServerError(w, current.status());
  if (!*current) return WriteError(w, 404, "not found");
  const DeviceDTO& before = **current;
  if (before.state != "new") return WriteError(w, 409, "device is not provisional");
  if (!accept) {
    if (r.method != "DELETE") return MethodNotAllowed(w);
    Status st = DeleteDevice(*db_, id);
    if (!st.ok()) return WriteServerError(w, st);
    Status audited = AppendChangeAudit(
        &r,
        DeviceEvent("device.reset", "Сброшено новое устройство: ", id, before, &before, nullptr));
    PublishDeviceListChange(IdList({}), IdList({id}));
    if (!audited.ok()) return WriteAuditFailure(w, audited);
    return WriteJSON(w, 200, SortedStatus({{"status", "ok"}}));
  }
  if (r.method != "POST") return MethodNotAllowed(w);
  auto normalized = NormalizeDeviceProps(before.props);
  // Stored props that do not normalise do not block acceptance: the device then starts from an
  // empty object, which EnsureDefaultDeviceSecureProps completes.
  Json props = EnsureDefaultDeviceSecureProps(normalized.ok() ? *normalized : Json::object());
  if (props.is_object()) props.erase("provisional");
  DeviceUpdateDTO upd;
  upd.enabled = true;
  upd.props = std::move(props);
  // Leaving "new" is what makes the acceptance final: a second accept or a reset now gets 409, and
  // dropping a revision recomputes the state again.
  upd.state = "unknown";
  Status st = UpdateDevice(*db_, id, upd);
  if (!st.ok()) return WriteServerError(w, st);
  DeviceDTO after = MustGetDeviceOrEmpty(*db_, id);
  Status audited = AppendChangeAudit(
      &r, DeviceEvent("device.accepted", "Подтверждено устройство: ", id, after, &before, &after));
  PublishDeviceItemChange(id, after);
  if (!audited.ok()) return WriteAuditFailure(w, audited);
  WriteJSON(w, 200, SortedStatus({{"status", "ok"}}));
}

// Checks the command, publishes it and journals that it was sent. The 200 says that publishing
// succeeded; it does not wait for the reader to carry the command out.
void Server::HandleDeviceCommand(http::ResponseWriter& w, http::Request& r, int64_t id) {
  auto cmd = DecodeBodyAs(r, DecodeDeviceCmd);
  if (!cmd.ok()) return WriteBadRequest(w, cmd.status());
  std::string trace_id = text::TrimSpace(cmd->trace_id);
  if (!trace_id.empty() && !ValidCallerID(trace_id)) return WriteError(w, 400, "invalid traceId");
  std::string component_type = text::TrimSpace(cmd->component_type);
  std::string cmd_type = text::TrimSpace(cmd->cmd_type);
  // Address change, key clear, factory reset and firmware have routes of their own with their
  // checks.
  if (!component_type.empty() && !cmd_type.empty() &&
      !OperatorDeviceCommand(component_type, cmd_type)) {
    return WriteError(w, 400, "unsupported command " + component_type + "/" + cmd_type);
  }
  if (!MQTTEnabled()) return WriteError(w, 503, "mqtt is not configured");
  // Copied out, like the serial and component number after it, because `cmd` is moved into
  // PublishDeviceCmd and the journal entry still needs them.
  Json params = cmd->params.is_null() ? Json::object() : cmd->params;
  std::string serial = text::TrimSpace(cmd->controller_serial);
  int64_t dev_no = cmd->component_dev_no;
  Status st = PublishDeviceCmd(id, *std::move(cmd));
  if (!st.ok()) return WriteBadRequest(w, st);
  // The journal names the device as stored, when it is.
  auto stored = GetDevice(*db_, id);
  // The command has already gone out, so a failed or empty lookup does not turn the answer into an
  // error; the entry is labelled from an empty record instead.
  DeviceDTO label = stored.ok() && *stored ? **stored : DeviceDTO{};
  journalapi::EventInput ev;
  ev.type_code = "device.command.sent";
  ev.summary = "Отправлена команда устройству: " + DeviceAuditLabel(id, label);
  ev.refs = {DeviceAuditRef(id, label), DeviceLineAuditRef(label)};
  // Records the controller the command is meant for: the server's own serial is written when the
  // body named none.
  ev.context = json::FromMap({
      {"cmdType", cmd_type},
      {"componentDevNo", dev_no},
      {"componentType", component_type},
      {"controllerSerial", serial.empty() ? controller_serial_ : serial},
      {"params", std::move(params)},
      {"traceId", trace_id},
  });
  Status audited = AppendChangeAudit(&r, std::move(ev));
  if (!audited.ok()) return WriteAuditFailure(w, audited);
  WriteJSON(w, 200, SortedStatus({{"status", "ok"}}));
}

// Moves the physical reader first and the record second. The outcome decides what follows: success
// moves the record, an unknown outcome marks it, a plain refusal leaves it untouched, and a
// success whose address was meanwhile taken marks it with the place where the reader now is.
void Server::HandleDeviceChangeAddress(http::ResponseWriter& w, http::Request& r, int64_t id) {
  auto body = DecodeBodyAs(r, DecodeChangeAddress);
  if (!body.ok()) return WriteBadRequest(w, body.status());
  if (body->line_no < 1) return WriteError(w, 400, "lineNo must be > 0");
  // An address change has its own upper limit, kChangeMax, so this test is separate from the Valid
  // check used for records.
  if (!osdpaddr::ValidChange(body->osdp_addr))
    return WriteError(w, 400, osdpaddr::RangeError("osdpAddr", osdpaddr::kChangeMax));
  if (!MQTTEnabled()) return WriteError(w, 503, "mqtt is not configured");
  auto current = GetDevice(*db_, id);
  if (!current.ok()) return WriteServerError(w, current.status());
  if (!*current) return WriteError(w, 404, "not found");
  // A copy, since it stays the old side of the change through the whole exchange with the reader.
  const DeviceDTO before = **current;
  if (body->line_no != before.line_no) {
    return WriteError(w, 409, "physical address change is only supported on the current line");
  }
  if (body->osdp_addr == before.osdp_addr)
    return WriteError(w, 409, "new address matches current address");
  auto line = GetLine(*db_, before.controller_serial, body->line_no);
  if (!line.ok()) return WriteServerError(w, line.status());
  if (!*line) return WriteError(w, 404, "line not found");
  // Tested before anything is sent, so that the reader is not moved onto an occupied address. The
  // answer can grow stale during the exchange, which is why the result of MoveDeviceAddress is
  // tested again below.
  auto free = DeviceAddressFree(*db_, before.controller_serial, body->line_no, body->osdp_addr, id);
  if (!free.ok()) return WriteServerError(w, free.status());
  if (!*free) return WriteError(w, 409, "requested address is already used on this line");

  DeviceCmd cmd;
  cmd.component_type = "device";
  cmd.component_dev_no = 0;
  cmd.cmd_type = "change_address";
  cmd.params = json::FromMap({{"lineNo", body->line_no}, {"osdpAddr", body->osdp_addr}});
  // The command goes to the controller the record names, which need not be the server's own.
  cmd.controller_serial = before.controller_serial;
  std::string trace_id;
  auto result = RunCmdExchange(w, r, id, std::move(cmd), "change-addr",
                               "timeout waiting for address change result", &trace_id);
  // An empty result means that the answer has already been written by RunCmdExchange, so nothing
  // more may be written here. Of those answers just 504, the timeout, leaves the reader's place
  // open and calls for a mark.
  if (!result) {
    // No result leaves the outcome open: the device may have moved. The record is marked so that
    // its address is read from the line again rather than trusted.
    if (w.status() == 504) MarkAddressUnconfirmed(r, id, before, body->osdp_addr, trace_id);
    return;
  }
  if (!ResultOK(*result)) {
    const std::string error = ResultError(*result, "address change failed");
    // The COMSET went out and no answer came back: the reader may be at either address. The
    // record is marked, as for a change without result, so that the service reads both.
    if (result->value("addressOutcome", "") == "unknown") {
      MarkAddressUnconfirmed(r, id, before, body->osdp_addr, trace_id);
      return WriteJSON(
          w, 409,
          json::FromMap({
              {"addressCheck", "marked"},
              {"deviceId", id},
              {"error", error + "; the reader may have moved: the record keeps address " +
                            std::to_string(before.osdp_addr) +
                            " and is marked, and the reader is looked for at addresses " +
                            std::to_string(before.osdp_addr) + " and " +
                            std::to_string(body->osdp_addr)},
              {"lineNo", before.line_no},
              {"newAddress", body->osdp_addr},
              {"oldAddress", before.osdp_addr},
              {"outcome", "unknown"},
          }));
    }
    // A failure not reported as unknown leaves the record without a mark, at its old address.
    return WriteError(w, 409, error);
  }

  auto changed = MoveDeviceAddress(*db_, id, before.controller_serial, body->line_no,
                                   body->osdp_addr, kAddressCheckMember);
  if (!changed.ok()) return WriteServerError(w, changed.status());
  if (!*changed) {
    // The reader has moved; another record took the address meanwhile. The record is marked so
    // that nothing about the reader is left unknown, and the answer says where the reader is.
    MarkReaderMovedAddressTaken(&r, id, before, body->osdp_addr, trace_id);
    return WriteJSON(
        w, 409,
        json::FromMap({
            {"deviceId", id},
            {"error", "the reader moved to address " + std::to_string(body->osdp_addr) +
                          ", which another device record of the line holds; the record keeps "
                          "its old address and is marked"},
            {"lineNo", before.line_no},
            {"newAddress", body->osdp_addr},
            {"oldAddress", before.osdp_addr},
            {"readerMoved", true},
        }));
  }
  // Read back after the move, so the journal, the announcement and the "newAddress" of the answer
  // come from the stored record and not from the request.
  DeviceDTO after = MustGetDeviceOrEmpty(*db_, id);
  Status audited = AnnounceAddressMoved(&r, id, before, after, {});
  if (!audited.ok()) return WriteAuditFailure(w, audited);
  WriteJSON(w, 200,
            json::FromMap({
                {"device", after.ToJson()},
                {"deviceId", id},
                {"lineNo", after.line_no},
                {"newAddress", after.osdp_addr},
                {"oldAddress", before.osdp_addr},
                {"status", "ok"},
            }));
}

// Journals a completed move and publishes the runtime patch. A null `r` means that no request is
// behind the move, as when ApplyAddressCheck calls it, and the source is then given as "mqtt". The
// journal status is returned for the caller to answer or log.
Status Server::AnnounceAddressMoved(const http::Request* r, int64_t id, const DeviceDTO& before,
                                    const DeviceDTO& after, std::map<std::string, Json> context) {
  journalapi::EventInput ev = DeviceEvent("device.address.changed",
                                          "Изменён адрес устройства: ", id, after, &before, &after);
  ev.change_labels.clear();
  if (r == nullptr) ev.source.kind = "mqtt";
  // Set after the caller's entries, so the serial and the two addresses override anything passed
  // under the same names.
  context["controllerSerial"] = after.controller_serial;
  context["newOsdpAddr"] = after.osdp_addr;
  context["oldOsdpAddr"] = before.osdp_addr;
  ev.context = json::FromMap(context);
  Status audited = AppendChangeAudit(r, std::move(ev));
  PublishDataChange("dev_runtime_patch", json::FromMap({
                                             {"controllerSerial", after.controller_serial},
                                             {"device", after.ToJson()},
                                             {"deviceId", id},
                                             {"lineNo", after.line_no},
                                             {"newOsdpAddr", after.osdp_addr},
                                             {"oldOsdpAddr", before.osdp_addr},
                                         }));
  return audited;
}

// Sets the address mark, or removes it when `mark` is empty, and journals and announces the
// change. It takes the props lock itself, and its callers here come without it. Failures are
// logged rather than returned, as the caller has its own answer to give or nobody to answer.
void Server::WriteAddressMark(const http::Request* r, int64_t id, const DeviceDTO& before,
                              std::optional<Json> mark, Json context) {
  auto props_guard = device_props_locks_.Lock(id);
  // The props are read anew under the lock. `before` dates from before the exchange with the
  // reader, and writing its props back could undo a key stored in the meantime.
  auto fresh = GetDevice(*db_, id);
  if (!fresh.ok() || !*fresh) return;
  Json props = (*fresh)->props.is_object() ? (*fresh)->props : Json::object();
  if (mark) {
    props[kAddressCheckMember] = std::move(*mark);
  } else {
    props.erase(kAddressCheckMember);
  }
  // When the write fails there is nothing to journal or announce, so the function stops after
  // logging.
  Status st = SetDeviceProps(*db_, id, props);
  if (!st.ok()) {
    Logf("hwapi: device %lld address mark failed: %s", static_cast<long long>(id),
         st.message().c_str());
    return;
  }
  DeviceDTO after = MustGetDeviceOrEmpty(*db_, id);
  journalapi::EventInput ev =
      DeviceEvent("device.updated", "Изменено устройство: ", id, after, &before, &after);
  ev.context = std::move(context);
  if (r == nullptr) ev.source.kind = "mqtt";
  Status audited = AppendChangeAudit(r, std::move(ev));
  if (!audited.ok())
    Logf("hwapi: device %lld address mark journal failed: %s", static_cast<long long>(id),
         audited.message().c_str());
  PublishDeviceItemChange(id, after);
}

void Server::MarkReaderMovedAddressTaken(const http::Request* r, int64_t id,
                                         const DeviceDTO& before, int64_t reader_at,
                                         const std::string& trace_id) {
  // "readerAt" is what closes this mark: ApplyAddressCheck ignores a mark that has it, as the
  // reader's place is already known and just the record is behind.
  WriteAddressMark(r, id, before,
                   json::FromMap({{"newOsdpAddr", reader_at},
                                  {"oldOsdpAddr", before.osdp_addr},
                                  {"readerAt", reader_at},
                                  {"traceId", trace_id}}),
                   json::FromMap({{"reason",
                                   "the reader moved; its new address is held by another "
                                   "device record"},
                                  {"readerAt", reader_at},
                                  {"traceId", trace_id}}));
}

// Settles an open mark from a later check. Say the mark has old address 5 and new address 9. A
// successful check with foundAt 9 moves the record to 9; foundAt 5 removes the mark and keeps the
// address; 7, or no foundAt, which reads as -1, leaves the mark for the next check.
void Server::ApplyAddressCheck(int64_t id, const std::string& trace_id, const Json& result) {
  auto current = GetDevice(*db_, id);
  if (!current.ok() || !*current) return;
  const DeviceDTO before = **current;
  const Json* mark = nullptr;
  if (before.props.is_object()) {
    auto it = before.props.find(kAddressCheckMember);
    if (it != before.props.end() && it->is_object()) mark = &*it;
  }
  // Only the follow-up of the mark in force, and not once the reader was found.
  if (mark == nullptr || mark->value("traceId", "") != trace_id || mark->contains("readerAt")) {
    Logf("hwapi: device %lld address check %s ignored: no such open mark",
         static_cast<long long>(id), trace_id.c_str());
    return;
  }
  const int64_t old_addr = mark->value("oldOsdpAddr", int64_t(-1));
  const int64_t new_addr = mark->value("newOsdpAddr", int64_t(-1));
  const Json check = result.value("addressCheck", Json::object());
  const int64_t found_at = check.is_object() ? check.value("foundAt", int64_t(-1)) : -1;
  // The place alone is not enough: a check that found the reader at the new address but did not
  // succeed falls through, and the mark stays.
  if (found_at == new_addr && ResultOK(result)) {
    auto moved = MoveDeviceAddress(*db_, id, before.controller_serial, before.line_no, new_addr,
                                   kAddressCheckMember);
    if (!moved.ok()) {
      Logf("hwapi: device %lld address check: %s", static_cast<long long>(id),
           moved.status().message().c_str());
      return;
    }
    // Another record took the address before the check came in. The open mark is replaced by one
    // with "readerAt", so later checks with this trace id are ignored.
    if (!*moved) return MarkReaderMovedAddressTaken(nullptr, id, before, new_addr, trace_id);
    DeviceDTO after = MustGetDeviceOrEmpty(*db_, id);
    Status audited = AnnounceAddressMoved(
        nullptr, id, before, after,
        {{"reason", "address check after an unanswered change"}, {"traceId", trace_id}});
    if (!audited.ok())
      Logf("hwapi: device %lld address check journal failed: %s", static_cast<long long>(id),
           audited.message().c_str());
    // AnnounceAddressMoved publishes the runtime patch alone; listeners of the device list are
    // told here.
    PublishDeviceItemChange(id, after);
    return;
  }
  if (found_at != old_addr) return;  // neither: the field service asks again
  // The reader stayed where the record has it: the mark goes.
  WriteAddressMark(nullptr, id, before, std::nullopt,
                   json::FromMap({{"reason", "address check: the reader stayed at its address"},
                                  {"traceId", trace_id}}));
}

// Leaves an open mark, one without "readerAt". Both addresses are stored because ApplyAddressCheck
// compares the found address with each, and the trace id ties the later check to this change.
void Server::MarkAddressUnconfirmed(http::Request& r, int64_t id, const DeviceDTO& before,
                                    int64_t new_addr, const std::string& trace_id) {
  WriteAddressMark(
      &r, id, before,
      json::FromMap(
          {{"newOsdpAddr", new_addr}, {"oldOsdpAddr", before.osdp_addr}, {"traceId", trace_id}}),
      json::FromMap({{"reason", "address change without result"}, {"traceId", trace_id}}));
}

}  // namespace acs::hwapi
