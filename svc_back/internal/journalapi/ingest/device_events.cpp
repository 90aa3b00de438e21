// Device events of the OSDP line services ("FEMO/event/<serial>/dev/+"): communication and local
// status are stored, each followed by one derived "access." event per enabled access object bound
// to the device; every other device event goes to the live stream only. Key-press digits are masked
// in the live record (summary and context), since a keypad entry may be a PIN.
#include <string_view>
#include <utility>

#include "common/text/text.h"
#include "svc_back/internal/journalapi/ingest/ingest.h"

namespace acs::journalapi::ingest {

using json::Json;

namespace {

std::string DataText(const Json& data, std::string_view key) {
  return text::TrimSpace(StringFromAny(Member(data, key)));
}

// The order of keys is their priority: the first one with text that is not blank wins.
std::string FirstDataText(const Json& data, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    std::string v = DataText(data, k);
    if (!v.empty()) return v;
  }
  return "";
}

// Every character of the entered keys becomes "*"; the count stays visible.
Json MaskKeyPress(const Json& data) {
  // Works on a copy, so the caller's data keeps the entered keys; only the copy may go on to the
  // live record.
  if (!data.is_object()) return data;
  Json out = data;
  for (const char* key : {"keys", "keysHex", "key", "code"}) {
    if (!out.contains(key)) continue;
    const Json& v = out[key];
    if (!v.is_string() && !v.is_number()) continue;
    // Counts characters and not bytes: "1234" becomes "****", and the number 42 becomes "**".
    out[key] = std::string(text::RuneCount(StringFromAny(v)), '*');
  }
  return out;
}

// A state without a translation is shown as the device sent it.
std::string CommText(const std::string& comm) {
  if (comm == "online") return "онлайн";
  if (comm == "offline") return "офлайн";
  if (comm == "probing") return "проверяется";
  return comm;
}

}  // namespace

// Translates a device event into events of the access objects that use the device. comm_status
// yields at most one, and only for "online" or "offline"; a state such as "probing" yields none.
// status_local yields up to two, one for tamper and one for power. The object's label is appended
// to the summary prefix by the caller.
std::vector<DerivedDeviceEvent> DeriveAccessObjectDeviceEvents(std::string_view event_type,
                                                               const Json& data) {
  std::vector<DerivedDeviceEvent> out;
  std::string t = text::TrimSpace(event_type);
  if (t == "comm_status") {
    std::string comm = DataText(data, "comm");
    if (comm == "online")
      out.push_back({"access.comm_restored", "ok",
                     "Восстановлена связь с устройством объекта доступа: ", "device_online", "comm",
                     "online", std::nullopt});
    else if (comm == "offline")
      out.push_back({"access.comm_lost", "failed", "Потеряна связь с устройством объекта доступа: ",
                     "device_offline", "comm", "offline", std::nullopt});
    return out;
  }
  if (t != "status_local") return out;
  // A field that cannot be read as a boolean change gives no event, so a status message that only
  // concerns power does not produce a tamper event.
  if (auto tamper = BoolChangeFromAny(Member(data, "tamper"))) {
    if (tamper->value)
      out.push_back({"access.tamper_started", "failed",
                     "Зафиксирован тампер устройства объекта доступа: ", "device_tamper", "tamper",
                     true, tamper->prev});
    else
      out.push_back({"access.tamper_cleared", "ok", "Тампер устройства объекта доступа снят: ",
                     "device_tamper_cleared", "tamper", false, tamper->prev});
  }
  // Checked independently of tamper: one status message with both fields yields both events,
  // tamper first.
  if (auto power = BoolChangeFromAny(Member(data, "powerFailure"))) {
    if (power->value)
      out.push_back({"access.power_failure_started", "failed",
                     "Зафиксирован сбой питания устройства объекта доступа: ",
                     "device_power_failure", "power_failure", true, power->prev});
    else
      out.push_back({"access.power_failure_cleared", "ok",
                     "Питание устройства объекта доступа восстановлено: ",
                     "device_power_failure_cleared", "power_failure", false, power->prev});
  }
  return out;
}

// Describes a change in one line. Data with value 1 and prev 0 reads "1 (было: 0)". When there is
// no value it tries prev, then the key and card fields, and at last prints the whole object. Data
// that is not an object gives "—", which LiveOnlyEquipmentSummary looks for.
std::string LiveOnlyValueChangeText(const Json& data) {
  if (!data.is_object()) return "—";
  const Json* obj = &data;
  // Some data wraps the change in an inner object; the fields are then read from that object and
  // no longer from the outer one.
  if (data.contains("value") && data["value"].is_object()) obj = &data["value"];
  if (obj->contains("value")) {
    std::string s = StringifyAny((*obj)["value"]);
    if (obj->contains("prev")) s += " (было: " + StringifyAny((*obj)["prev"]) + ")";
    return s;
  }
  if (obj->contains("prev")) return StringifyAny((*obj)["prev"]);
  std::string first = FirstDataText(*obj, {"keys", "keysHex", "cardCode", "card", "code"});
  if (!first.empty()) return first;
  return StringifyAny(*obj);
}

// Picks the wording and the severity by event type. It prints key values as given, so the caller
// has to pass data already masked by MaskKeyPress for key presses.
LiveSummary LiveOnlyEquipmentSummary(std::string_view event_type, const Json& data) {
  std::string t = text::TrimSpace(event_type);
  // Adds the colon only when there is something to put after it.
  auto with = [](std::string head, const std::string& tail) {
    return tail.empty() ? head : head + ": " + tail;
  };
  if (t == "card_read")
    return {with("Считана карта", FirstDataText(data, {"cardCode", "card", "code"})), "info"};
  if (t == "key_press")
    return {with("Нажатие клавиш", FirstDataText(data, {"keys", "keysHex", "key", "code"})),
            "info"};
  if (t == "io_change")
    return {"Изменение входа или выхода: " + LiveOnlyValueChangeText(data), "notice"};
  if (t == "com_set") {
    std::string address = DataText(data, "address"), baud = DataText(data, "baudRate");
    // Only the parts that are present are listed: an address of 5 without a baud rate reads "адрес
    // 5", with no stray comma.
    return {
        "Изменены параметры COM: " + JoinNonEmpty(", ", {address.empty() ? "" : "адрес " + address,
                                                         baud.empty() ? "" : "скорость " + baud}),
        "notice"};
  }
  if (t == "mfg_reply") {
    std::string vendor = DataText(data, "vendorCode"), length = DataText(data, "length");
    return {"Ответ производителя: " + JoinNonEmpty(", ", {vendor.empty() ? "" : "vendor " + vendor,
                                                          length.empty() ? "" : "bytes " + length}),
            "notice"};
  }
  if (t == "secure_status") {
    auto active = BoolFromAny(Member(data, "active"));
    // A missing or unreadable flag counts as an inactive channel, which also raises the severity
    // from info to notice.
    bool on = active && *active;
    std::string s = std::string("Secure channel ") + (on ? "активен" : "не активен");
    std::string mode = DataText(data, "mode");
    if (!mode.empty()) s += ": " + mode;
    return {s, on ? "info" : "notice"};
  }
  if (t == "dalv_io_map_read") return {"Прочитана per-point карта входов/выходов DALV", "notice"};
  if (t == "dalv_io_map_applied")
    return {"Применена per-point карта входов/выходов DALV", "notice"};
  if (t == "dalv_juv_settings_read") return {"Прочитаны настройки DALV JUV", "notice"};
  if (t == "dalv_juv_settings_applied") return {"Применены настройки DALV JUV", "notice"};
  if (t == "dalv_factory_reset")
    return {"Устройство подтвердило сброс к заводским настройкам (DALV)", "warning"};
  std::string value = LiveOnlyValueChangeText(data);
  // "—" stands for no data, so the summary then ends with the event type instead of a dash.
  if (value.empty() || value == "—") return {"Событие устройства: " + t, "notice"};
  return {"Событие устройства " + t + ": " + value, "notice"};
}

// Returns "" for a label that only says "device", alone or with a number, so that the context text
// does not carry an empty phrase. "Устройство 5" and "устройство №5" give "", while "Устройство у
// входа" is kept. The comparison uses the case-folded copy, but the label is returned with its own
// letter case.
std::string MeaningfulDeviceTopologyLabel(std::string_view label) {
  std::string t = text::TrimSpace(label);
  if (t.empty()) return "";
  std::string folded = text::CaseFold(t);
  const std::string kDefault = "устройство";
  if (folded == kDefault) return "";
  if (folded.starts_with(kDefault + " ")) {
    std::string rest = text::TrimSpace(std::string_view(folded).substr(kDefault.size() + 1));
    // The journal's own name of a device without a make ("устройство №5") says nothing more.
    if (rest.starts_with("№")) rest = rest.substr(std::string_view("№").size());
    // Starts as false for an empty rest, so "устройство №" without a number is kept as a label.
    bool digits = !rest.empty();
    for (char c : rest) digits = digits && c >= '0' && c <= '9';
    if (digits) return "";
  }
  return t;
}

// Names the component by kind and number: "reader" with number 2 reads "считыватель 2". Without a
// type there is no text at all, even when a number was sent.
std::string ComponentContext(const Json& payload) {
  std::string type = text::TrimSpace(StringFromAny(Member(payload, "componentType")));
  if (type.empty()) return "";
  // The component kinds in words; a kind not named here is shown as the device sent it.
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"input", "вход"},         {"contact", "вход"},  {"output", "выход"}, {"relay", "реле"},
      {"reader", "считыватель"}, {"buzzer", "зуммер"}, {"led", "индикатор"}};
  for (const auto& [code, word] : kKinds)
    if (type == code) type = std::string(word);
  std::string no = text::TrimSpace(StringFromAny(Member(payload, "componentDevNo")));
  // A number of 0 is treated like a missing one, so just the kind is shown.
  if (no.empty() || no == "0") return type;
  return type + " " + no;
}

// Gathers the bindings by access object, so that a device with several components on one door
// yields one event per door and not one per component. Objects 3, 3 and 5 give two groups, with
// two bindings and one. Groups keep the order in which their objects first appear, and bindings
// without a positive object id are dropped.
std::vector<DeviceBindingGroup> GroupDeviceBindings(const std::vector<DeviceBinding>& bindings) {
  std::vector<DeviceBindingGroup> groups;
  for (const DeviceBinding& b : bindings) {
    if (b.access_object_id <= 0) continue;
    DeviceBindingGroup* g = nullptr;
    for (auto& existing : groups)
      if (existing.access_object_id == b.access_object_id) g = &existing;
    if (!g) {
      groups.push_back({b.access_object_id, {}});
      // Taken after the push_back, because growing the vector may move the groups and leave
      // earlier pointers dangling.
      g = &groups.back();
    }
    g->bindings.push_back(b);
  }
  return groups;
}

std::vector<DeviceBinding> Ingest::LookupAccessObjectsByDevice(int64_t device_id) const {
  std::vector<DeviceBinding> out;
  if (!hw_db_ || device_id <= 0) return out;
  // The order makes the result repeatable. It also decides which binding comes first in its group,
  // and BuildDerivedAccessObjectDeviceEvents uses that one for the flat component fields.
  Status st = hw_db_->Query(
      "SELECT DISTINCT access_object_id, component_type, component_acc_obj_no FROM "
      "component_bindings "
      "WHERE device_id = ? ORDER BY access_object_id, component_type, component_acc_obj_no",
      {device_id}, [&](const db::Row& r) {
        out.push_back({r.Int(0), r.Text(1), r.Int(2)});
        return Status::Ok();
      });
  // Rows may already have been collected when the query fails; they are thrown away, so the caller
  // sees no bindings instead of an incomplete list.
  if (!st.ok()) out.clear();
  return out;
}

// Adds one event for each pair of an enabled access object and a derived event. A status_local
// message with tamper and power changes, on a device bound to two enabled objects, adds four.
// Nothing is added when the device has no bindings or the event has no meaning for an access
// object.
void Ingest::BuildDerivedAccessObjectDeviceEvents(const std::string& topic, const Envelope& env,
                                                  int64_t device_id, const DeviceInfo& dev,
                                                  const std::string& event_type, const Json& data,
                                                  Events* out) {
  std::vector<DeviceBindingGroup> groups =
      GroupDeviceBindings(LookupAccessObjectsByDevice(device_id));
  if (groups.empty()) return;
  std::vector<DerivedDeviceEvent> derived = DeriveAccessObjectDeviceEvents(event_type, data);
  if (derived.empty()) return;
  const std::string device_ref_id = std::to_string(device_id);
  const std::string context_text = JoinNonEmpty(
      " / ", {dev.line_no > 0 ? "линия " + std::to_string(dev.line_no) : "",
              dev.osdp_addr >= 0 ? "адрес " + std::to_string(dev.osdp_addr) : "", dev.label});
  for (const DeviceBindingGroup& g : groups) {
    AccessObjectInfo ao = LookupAccessObjectInfo(g.access_object_id);
    // A disabled access object gets no derived events; the event of the device itself is already
    // in out.
    if (!ao.enabled) continue;
    Json bindings = Json::array();
    for (const DeviceBinding& b : g.bindings)
      bindings.push_back(
          Json{{"componentType", b.component_type}, {"componentAccObjNo", b.component_acc_obj_no}});
    for (const DerivedDeviceEvent& d : derived) {
      EventInput in = BaseInput(env, topic);
      in.type_code = d.type_code;
      in.result = d.result;
      in.summary = d.summary_prefix + ao.label;
      in.refs = {{"access_object", "access_object", std::to_string(g.access_object_id), ao.label},
                 {"device", "device", device_ref_id, dev.label}};
      Json ctx = Json::object();
      ctx["reasonCode"] = d.reason_code;
      ctx["statusKind"] = d.status_kind;
      ctx["sourceEventType"] = "device." + text::TrimSpace(event_type);
      ctx["statusValue"] = d.status_value;
      // The previous value is written only when the device reported one; comm_status events never
      // have it.
      if (d.status_prev) ctx["statusPrev"] = *d.status_prev;
      if (dev.line_no > 0) ctx["lineNo"] = dev.line_no;
      if (dev.osdp_addr >= 0) ctx["osdpAddr"] = dev.osdp_addr;
      ctx["componentBindings"] = bindings;
      ctx["componentCount"] = int64_t(g.bindings.size());
      // The flat fields hold the first binding only, while componentBindings above lists them all.
      // front() is valid because GroupDeviceBindings creates a group only to put a binding in it.
      if (!g.bindings.front().component_type.empty()) {
        ctx["componentType"] = g.bindings.front().component_type;
        ctx["componentAccObjNo"] = g.bindings.front().component_acc_obj_no;
      }
      if (!context_text.empty()) ctx["contextText"] = context_text;
      in.context = std::move(ctx);
      // All derived events of a message share its payload, so the object id and type code, as in
      // "7:access.comm_lost", are added to tell their ingest ids apart.
      StampIngestID(in, "device", env.payload,
                    std::to_string(g.access_object_id) + ":" + d.type_code);
      out->push_back(std::move(in));
    }
  }
}

// Sends a device message one of three ways. comm_status and status_local go into out together with
// their derived access events, keyset_failed is appended to the journal directly, and most other
// types are published to the live stream without being stored. A message that cannot be decoded is
// an error; one without a positive device id is ignored with an Ok status.
Status Ingest::BuildOSDPDeviceEvents(const std::string& topic, const std::string& bytes,
                                     Events* out) {
  auto env = DecodeEnvelope(bytes);
  if (!env.ok()) return env.status();
  auto payload_r = PayloadObject(env->payload);
  if (!payload_r.ok()) return payload_r.status();
  const Json& payload = *payload_r;
  const std::string event_type = text::TrimSpace(StringFromAny(Member(payload, "eventType")));
  const int64_t device_id = Int64FromAny(Member(payload, "deviceId"));
  Json data = Member(payload, "data");
  // Data that is not an object becomes null, so the field lookups below find nothing in it.
  if (!data.is_object()) data = Json();
  if (device_id <= 0) return Status::Ok();
  const DeviceInfo dev = LookupDeviceInfo(device_id);
  const std::string device_ref_id = std::to_string(device_id);

  if (event_type == "comm_status" || event_type == "status_local") {
    const std::string code = "device." + event_type;
    // Returning here also leaves out the derived access events, which are built only after the
    // device event.
    if (SkipUnregisteredIngestType(topic, code)) return Status::Ok();
    EventInput in = BaseInput(*env, topic);
    in.type_code = code;
    in.refs.push_back({"device", "device", device_ref_id, dev.label});
    if (dev.line_no > 0) in.refs.push_back(LineRef(dev.line_no));
    Json ctx = Json::object();
    if (dev.line_no > 0) ctx["lineNo"] = dev.line_no;
    if (dev.osdp_addr >= 0) ctx["osdpAddr"] = dev.osdp_addr;
    if (event_type == "comm_status") {
      const std::string comm = DataText(data, "comm");
      // Only "online" and "offline" count as an outcome; a state such as "probing" or a blank one
      // is stored as "observed".
      in.result = comm == "online" ? "ok" : comm == "offline" ? "failed" : "observed";
      in.summary = "Статус связи с устройством " + CommText(comm) + ": " + dev.label;
      if (!comm.empty()) ctx["comm"] = comm;
    } else {
      in.result = "observed";
      // The presence of the field picks the wording, not its value, so a cleared tamper is also
      // announced as a tamper status change.
      const bool tamper = data.is_object() && data.contains("tamper");
      in.summary = (tamper ? "Изменён статус тампера устройства: "
                           : "Изменён локальный статус устройства: ") +
                   dev.label;
      Json before = Json::object(), after = Json::object();
      if (data.is_object()) {
        for (auto it = data.begin(); it != data.end(); ++it) {
          // Fields that cannot be read as a boolean change are left out of both the context and
          // the change lists.
          auto change = BoolChangeFromAny(it.value());
          if (!change) continue;
          ctx[it.key()] = change->value;
          after[it.key()] = change->value;
          // The old value is listed only when the device sent one, so before may have fewer keys
          // than after.
          if (change->prev) before[it.key()] = *change->prev;
        }
      }
      // With no readable change the event carries no change lists at all, instead of two empty
      // ones.
      if (!after.empty()) {
        in.changes_before = std::move(before);
        in.changes_after = std::move(after);
      }
    }
    in.context = std::move(ctx);
    StampIngestID(in, "device", payload);
    out->push_back(std::move(in));
    // Called after the device event is in out, so the derived events follow their source.
    BuildDerivedAccessObjectDeviceEvents(topic, *env, device_id, dev, event_type, data, out);
    return Status::Ok();
  }

  // A key install that failed: an alarm, journaled with its reason.
  if (event_type == "keyset_failed") {
    const std::string code = "device.keyset_failed";
    if (SkipUnregisteredIngestType(topic, code)) return Status::Ok();
    EventInput in = BaseInput(*env, topic);
    in.type_code = code;
    in.result = "failed";
    in.refs.push_back({"device", "device", device_ref_id, dev.label});
    if (dev.line_no > 0) in.refs.push_back(LineRef(dev.line_no));
    // The summary gives the reason in words, while the context below keeps the code as the device
    // sent it.
    const std::string reason = KeysetFailureRu(DataText(data, "reason"));
    in.summary = "Не удалось установить ключ защищённого канала устройства: " + dev.label +
                 (reason.empty() ? "" : " (" + reason + ")");
    Json ctx = Json::object();
    if (dev.line_no > 0) ctx["lineNo"] = dev.line_no;
    if (dev.osdp_addr >= 0) ctx["osdpAddr"] = dev.osdp_addr;
    for (const char* key : {"mode", "reason"}) {
      if (std::string v = DataText(data, key); !v.empty()) ctx[key] = v;
    }
    in.context = std::move(ctx);
    StampIngestID(in, "device", payload);
    // Stored here and not placed in out, so a failed append is what this method returns.
    return journal_.AppendEvent(CancelToken(), std::move(in));
  }

  // Live only.
  if (event_type.empty() || event_type == "link_stats" || event_type == "address_changed")
    return Status::Ok();
  // Both the context and the summary are built from this masked copy. Using data anywhere below
  // would let the entered digits of a key press reach the live stream.
  const Json shown = event_type == "key_press" ? MaskKeyPress(data) : data;
  const std::string code = "device." + event_type;
  Json ctx = FlatContext(shown);
  // Written after the flattened data, so the message's own line, address and component fields
  // replace any of the same name. Blank values are skipped and leave what is there.
  for (const char* key : {"lineNo", "osdpAddr", "componentType", "componentDevNo"}) {
    const Json& v = Member(payload, key);
    if (!text::TrimSpace(StringFromAny(v)).empty()) ctx[key] = v;
  }
  // The line and address come from the message here, whereas the stored events above take them
  // from the device lookup.
  std::string line = text::TrimSpace(StringFromAny(Member(payload, "lineNo")));
  std::string addr = text::TrimSpace(StringFromAny(Member(payload, "osdpAddr")));
  std::string context_text =
      JoinNonEmpty(" / ", {line.empty() ? "" : "линия " + line, addr.empty() ? "" : "адрес " + addr,
                           MeaningfulDeviceTopologyLabel(dev.label), ComponentContext(payload)});
  if (!context_text.empty()) ctx["contextText"] = context_text;
  JournalEvent e;
  if (!BuildLiveOnly(*env, topic, std::move(ctx), &e)) return Status::Ok();
  // A type need not be registered to be shown live: it falls back to category "live" and domain
  // "equipment". The stored events above are skipped in that case.
  const registry::EventType* reg = journal_.event_registry().Find(code);
  e.category = reg ? reg->category : "live";
  e.domain = reg ? reg->domain : "equipment";
  LiveSummary s = LiveOnlyEquipmentSummary(event_type, shown);
  e.severity = s.severity;
  e.summary = s.summary;
  e.type_code = code;
  e.refs.push_back({"device", "device", device_ref_id, dev.label});
  // The device, the time in nanoseconds and the event type together form the key, so two kinds of
  // event from one device at the same instant keep different keys.
  e.live_key = "live:" + device_ref_id + ":" + std::to_string(UnixNanos(EnvelopeTimeOrNow(*env))) +
               ":" + event_type;
  // Publishing takes the place of an append here, and out stays empty, so nothing of this event is
  // handed back for storage.
  journal_.PublishEvent(std::move(e));
  return Status::Ok();
}

}  // namespace acs::journalapi::ingest
