/*
 * Builds one snapshot from the controller's JSON configuration and a shared permission slice. List
 * elements that are not objects are skipped and a missing list counts as empty, but a null input
 * or a bad time-profile key fails the whole compile. Objects, components and bindings load first,
 * because handlers are chosen from the loaded objects and CompileBindings then receives the
 * snapshot with all of these in place. The permission slice is read throughout and handed to the
 * snapshot last.
 */
#include "svc_behavior/internal/engine/snapshot.h"

#include <algorithm>

#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_behavior/internal/runtime/compile.h"

namespace acs::behavior::engine {

namespace {

using json::Json;

// Returns a reference, so callers loop without copying: either into obj, which must outlive its
// use, or to the static empty array when the key is missing or no array.
const json::Json& List(const json::Json& obj, const char* key) {
  static const json::Json kEmpty = json::Json::array();
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? *it : kEmpty;
}

int64_t IntOf(const json::Json& obj, const char* key) { return MemberInt(obj, key); }
std::string StrOf(const json::Json& obj, const char* key) { return MemberText(obj, key); }

// Gives JSON null, not an empty object, when there are no usable props, so readers have to check
// is_object first.
json::Json PropsOf(const json::Json& obj) {
  auto it = obj.find("props");
  return it != obj.end() && it->is_object() ? *it : json::Json(nullptr);
}

bool IsHandler(const std::string& h) {
  return h == "door" || h == "static" || h == "barrier" || h == "cabinet" || h == "turnstile";
}

}  // namespace

std::string NormalizeDayType(std::string_view type) {
  std::string t = runtime::TrimLower(type);
  return t == "short" || t == "holiday" || t == "weekend" ? t : "workday";
}

std::string AORuntimeHandler(const PermSlice* perm, const runtime::AccessObject& ao) {
  if (perm) {
    if (const AOMeta* m = perm->Meta(ao.access_object_id)) {
      std::string h = runtime::TrimLower(m->runtime_handler);
      if (IsHandler(h)) return h;
      // An unknown runtime_handler falls through instead of ending the search: "gate" with
      // mode_model " Barrier " gives "barrier".
      h = runtime::TrimLower(m->mode_model);
      if (IsHandler(h)) return h;
    }
  }
  std::string t = runtime::TrimLower(ao.type);
  // "static" is accepted only from the meta; an object whose type alone says so gets "" and hence
  // no handler_by_ao entry.
  return IsHandler(t) && t != "static" ? t : "";
}

Result<std::shared_ptr<CompiledSnapshot>> CompileSnapshot(const json::Json* config,
                                                          std::shared_ptr<const PermSlice> perm) {
  if (!config || !config->is_object()) return InvalidArgumentError("nil behavior config slice");
  if (!perm) return InvalidArgumentError("nil perm slice");
  auto snap = std::make_shared<CompiledSnapshot>();
  snap->controller_serial = StrOf(*config, "controllerSerial");
  snap->perm_version = perm->version;
  for (const auto& [date, type] : perm->calendar_window) {
    std::string d = runtime::Trim(date);
    // Keys that trim to the same date share one entry and the last one read wins; the date format
    // is not checked.
    if (!d.empty()) snap->calendar_day_types[d] = NormalizeDayType(type);
  }
  for (const auto& o : List(*config, "accessObjects")) {
    if (!o.is_object()) continue;
    runtime::AccessObject ao;
    ao.access_object_id = IntOf(o, "accessObjectId");
    ao.type = StrOf(o, "type");
    ao.name = StrOf(o, "name");
    auto en = o.find("enabled");
    // Only a JSON false disables an object; a missing key, null or the text "false" leaves it
    // enabled.
    ao.enabled = en == o.end() || !en->is_boolean() || en->get<bool>();
    ao.status = StrOf(o, "status");
    ao.direction_mode = StrOf(o, "directionMode");
    ao.props = PropsOf(o);
    // A repeated id replaces the earlier object, whereas components and bindings below accumulate
    // per id in configuration order.
    snap->access_objects[ao.access_object_id] = std::move(ao);
  }
  for (const auto& c : List(*config, "accessObjectComponents")) {
    if (!c.is_object()) continue;
    runtime::Component comp;
    comp.access_object_id = IntOf(c, "accessObjectId");
    comp.component_type = StrOf(c, "componentType");
    comp.component_acc_obj_no = IntOf(c, "componentAccObjNo");
    comp.props = PropsOf(c);
    snap->components_by_ao[comp.access_object_id].push_back(std::move(comp));
  }
  for (const auto& b : List(*config, "bindings")) {
    if (!b.is_object()) continue;
    runtime::Binding bind;
    bind.device_id = IntOf(b, "deviceId");
    bind.component_type = StrOf(b, "componentType");
    bind.component_dev_no = IntOf(b, "componentDevNo");
    bind.access_object_id = IntOf(b, "accessObjectId");
    bind.component_acc_obj_no = IntOf(b, "componentAccObjNo");
    snap->bindings_by_ao[bind.access_object_id].push_back(std::move(bind));
  }
  for (const auto& [id, ao] : snap->access_objects) {
    std::string h = AORuntimeHandler(perm.get(), ao);
    if (!h.empty()) snap->handler_by_ao[id] = h;
  }
  runtime::CompileBindings(*snap);
  for (const auto& t : List(*config, "accessObjectTags")) {
    if (!t.is_object()) continue;
    snap->tags_by_ao[IntOf(t, "accessObjectId")].push_back(StrOf(t, "tag"));
  }
  for (const auto& [key, profiles] : perm->time_profiles) {
    // Only the key is checked here; one that does not parse as an integer discards the snapshot
    // built so far.
    if (!text::ParseInt64(key).ok())
      return InvalidArgumentError(
          Sprintf("invalid accessObjectTimeProfiles key %s", text::Quote(key).c_str()));
  }
  for (auto& [ao, tags] : snap->tags_by_ao) std::sort(tags.begin(), tags.end());
  snap->persons.reserve(perm->persons.size());
  for (const auto& [id, p] : perm->persons)
    snap->persons.Add(id, runtime::PermPerson{p.person_id, p.display_name, p.can_escort});
  snap->persons.Seal();
  // Moved last because the loops above still read through perm, which is null from here on.
  snap->perm = std::move(perm);
  return snap;
}

}  // namespace acs::behavior::engine
