// Param values, slots required by param values, binding removal, Russian labels and the
// time-profile rule.
#include <algorithm>
#include <limits>

#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/displaymeta/displaymeta.h"
#include "svc_back/internal/hwapi/accessobjects/store.h"

namespace acs::hwapi::accessobjects {

// Configuration errors travel as kPermissionDenied ("the object's type does not permit this"), a
// code the store never gives its own errors (constraint failures are kFailedPrecondition).
Status AccessObjectConfigError(std::string message) {
  return Status(StatusCode::kPermissionDenied, std::move(message));
}

bool IsAccessObjectConfigError(const Status& st) {
  return st.code() == StatusCode::kPermissionDenied;
}

// Builds the key under which slots and bindings are compared. Both sides must go through this
// function, because it trims and lowercases the type: " Reader " with number 1 gives "reader:1",
// the same as "reader" with 1.
std::string AoComponentKey(std::string_view component_type, int64_t no) {
  return text::ToLower(text::TrimSpace(component_type)) + ":" + std::to_string(no);
}

// Gives the value in force for a select param: the trimmed prop if it equals one of the options,
// otherwise the type's default. With options "a" and "b" and default "a", a prop of " b " gives
// "b", while "c", a number or a missing prop gives "a". An unknown key, a param that is not a
// select, or a default that is not text gives an empty string.
std::string AccessObjectSelectParamValue(std::string_view key, const Json& props,
                                         const AoTypeDef& def) {
  const AoTypeParam* p = AccessObjectTypeParamByKey(key, def);
  if (p == nullptr || p->type != "select") return "";
  if (props.is_object()) {
    auto it = props.find(std::string(key));
    if (it != props.end() && it->is_string()) {
      std::string v = text::TrimSpace(it->get<std::string>());
      for (const auto& op : p->options)
        if (op.value == v) return v;
    }
  }
  // The default is returned without a check against the options, so a type definition has to name
  // a default that its required_when lists can match.
  if (p->default_value.is_string()) return text::TrimSpace(p->default_value.get<std::string>());
  return "";
}

// Tells whether the select value in force switches this slot to required. Because the value falls
// back to the default, a slot can be required even when the props never mention the param. The
// slot's own required flag is not looked at here.
bool AccessObjectSlotRequiredByParam(const Json& props, const AoTypeDef& def,
                                     const AoTypeSlot& slot) {
  if (!slot.required_when) return false;
  std::string v = AccessObjectSelectParamValue(slot.required_when->param, props, def);
  // No value in force means no mode is chosen, so the condition cannot hold.
  if (v.empty()) return false;
  const auto& in = slot.required_when->in;
  return std::find(in.begin(), in.end(), v) != in.end();
}

bool AccessObjectSlotRequired(const Json& props, const AoTypeDef& def, const AoTypeSlot& slot) {
  return slot.required || AccessObjectSlotRequiredByParam(props, def, slot);
}

// Collects the object's bound components as AoComponentKey strings, so callers can test a slot
// with a plain set lookup. An object without bindings gives an empty set, not an error.
Result<std::set<std::string>> LoadAccessObjectBoundSlots(db::Conn& c, int64_t id) {
  std::set<std::string> out;
  ACS_RETURN_IF_ERROR(
      c.Query("SELECT component_type, component_acc_obj_no FROM component_bindings WHERE "
              "access_object_id=?;",
              {id}, [&](const db::Row& r) {
                out.insert(AoComponentKey(r.Text(0), r.Int(1)));
                return Status::Ok();
              }));
  return out;
}

// Checks just the select params that are present. A missing, null or blank value passes, since
// AccessObjectSelectParamValue then turns to the default. Props that are not an object pass as
// well, so the shape of props has to be checked elsewhere.
Status ValidateAccessObjectSelectParamValues(const std::string& type, const Json& props,
                                             const AoTypeDef& def) {
  if (!props.is_object()) return Status::Ok();
  for (const auto& p : def.params) {
    if (p.type != "select") continue;
    auto it = props.find(p.key);
    if (it == props.end() || it->is_null()) continue;
    bool ok = it->is_string();
    if (ok) {
      // Trimming here matches the trimming done when the value is read, so a padded option such as
      // " b " passes and is later read as "b".
      std::string v = text::TrimSpace(it->get<std::string>());
      ok = v.empty() || std::any_of(p.options.begin(), p.options.end(),
                                    [&](const auto& o) { return o.value == v; });
    }
    if (!ok) {
      // The message lists each option quoted and separated by commas, so the caller sees what
      // would have been accepted.
      std::string allowed;
      for (size_t i = 0; i < p.options.size(); ++i)
        allowed += (i ? ", " : "") + text::Quote(p.options[i].value);
      return AccessObjectConfigError(
          Sprintf("недопустимое значение параметра «%s» объекта доступа %s: допустимы %s",
                  AccessObjectParamLabelRU(type, p).c_str(), type.c_str(), allowed.c_str()));
    }
  }
  return Status::Ok();
}

Status ValidateAccessObjectBoolParamValues(const std::string& type, const Json& props,
                                           const AoTypeDef& def) {
  if (!props.is_object()) return Status::Ok();
  for (const auto& p : def.params) {
    if (p.type != "bool") continue;
    auto it = props.find(p.key);
    // Only a JSON true or false counts: the text "true" and the number 1 are both refused, while
    // null is treated like a missing param.
    if (it == props.end() || it->is_null() || it->is_boolean()) continue;
    return AccessObjectConfigError(
        Sprintf("недопустимое значение параметра «%s» объекта доступа %s: допустимы true или false",
                AccessObjectParamLabelRU(type, p).c_str(), type.c_str()));
  }
  return Status::Ok();
}

Status ValidateAccessObjectIntParamValues(const std::string& type, const Json& props,
                                          const AoTypeDef& def) {
  if (!props.is_object()) return Status::Ok();
  for (const auto& p : def.params) {
    if (p.type != "int") continue;
    auto it = props.find(p.key);
    if (it == props.end() || it->is_null()) continue;
    // A bound that is not declared as an integer becomes the limit of int64, so the comparisons
    // below need no separate case for an open end.
    const int64_t min =
        p.min.is_number_integer() ? p.min.get<int64_t>() : std::numeric_limits<int64_t>::min();
    const int64_t max =
        p.max.is_number_integer() ? p.max.get<int64_t>() : std::numeric_limits<int64_t>::max();
    // A fraction, a text or a truth value is no integer, whatever it reads as.
    bool ok = false;
    // Unsigned values are handled first because is_number_integer holds for them too, and reading
    // a value above the int64 maximum as int64 would turn it negative.
    if (it->is_number_unsigned()) {
      const uint64_t u = it->get<uint64_t>();
      // The sign of max is tested before the cast, since a max of -1 would become the largest
      // uint64 and let everything through. Once u is known to be at most max it fits int64, so the
      // second cast keeps its value. With bounds 1 to 10, 10 passes, 11 fails on max and 0 fails
      // on min.
      ok = max >= 0 && u <= static_cast<uint64_t>(max) && static_cast<int64_t>(u) >= min;
    } else if (it->is_number_integer()) {
      const int64_t v = it->get<int64_t>();
      ok = v >= min && v <= max;
    }
    if (ok) continue;
    // The wording follows the declared bounds: both, only the lower, only the upper, or none. With
    // none the text stays empty and the message drops the space before it too.
    std::string range;
    if (p.min.is_number_integer() && p.max.is_number_integer())
      range = Sprintf("от %lld до %lld", static_cast<long long>(min), static_cast<long long>(max));
    else if (p.min.is_number_integer())
      range = Sprintf("не меньше %lld", static_cast<long long>(min));
    else if (p.max.is_number_integer())
      range = Sprintf("не больше %lld", static_cast<long long>(max));
    return AccessObjectConfigError(Sprintf(
        "недопустимое значение параметра «%s» объекта доступа %s: допустимо целое число%s%s",
        AccessObjectParamLabelRU(type, p).c_str(), type.c_str(), range.empty() ? "" : " ",
        range.c_str()));
  }
  return Status::Ok();
}

// Refuses a change of props that makes a slot required while nothing is bound to it. Only slots
// that turn required between old_props and new_props are checked. If a slot lists "b" in its
// condition, going from "a" to "b" needs the binding, but an edit that stays on "b" does not, so
// an already incomplete object can still be edited.
Status ValidateAccessObjectParamBindings(db::Conn& c, int64_t id, const std::string& type,
                                         const Json& old_props, const Json& new_props,
                                         const AoTypeDef& def) {
  std::vector<AoTypeSlotRef> collected;
  for (const auto& ref : AccessObjectTypeSlotRefs(def)) {
    // Slots that are required in every mode do not depend on the props, so a change of props
    // cannot newly require them.
    if (ref.slot->required) continue;
    if (AccessObjectSlotRequiredByParam(new_props, def, *ref.slot) &&
        !AccessObjectSlotRequiredByParam(old_props, def, *ref.slot)) {
      collected.push_back(ref);
    }
  }
  // Bindings are read from the store only when some slot has become required.
  if (collected.empty()) return Status::Ok();
  ACS_ASSIGN_OR_RETURN(auto bound, LoadAccessObjectBoundSlots(c, id));
  for (const auto& ref : collected) {
    if (bound.count(AoComponentKey(ref.component_type, ref.component_acc_obj_no))) continue;
    return AccessObjectConfigError(
        Sprintf("режим «%s» требует привязки компонента «%s»",
                AccessObjectParamModeLabelRU(type, new_props, def, *ref.slot).c_str(),
                AccessObjectSlotLabelRU(def, *ref.slot).c_str()));
  }
  return Status::Ok();
}

// Refuses to remove a binding whose slot is required by the object's current mode. A slot that is
// required unconditionally does not stop the removal by itself, as only required_when is
// consulted. When the object, its type or a matching slot is not found there is no rule to apply,
// and the removal is allowed.
Status ValidateAccessObjectBindingRemovable(db::Conn& c, const BindingDTO& b) {
  ACS_ASSIGN_OR_RETURN(auto ao, GetAccessObject(c, b.access_object_id));
  if (!ao) return Status::Ok();
  ACS_ASSIGN_OR_RETURN(auto def, LoadAccessObjectTypeDef(c, ao->type));
  if (!def) return Status::Ok();
  // The stored props as written (identification mode and duress flag do not matter here).
  Json props = ao->props;
  std::string key = AoComponentKey(b.component_type, b.component_acc_obj_no);
  for (const auto& ref : AccessObjectTypeSlotRefs(*def)) {
    if (AoComponentKey(ref.component_type, ref.component_acc_obj_no) != key) continue;
    if (AccessObjectSlotRequiredByParam(props, *def, *ref.slot)) {
      return AccessObjectConfigError(
          Sprintf("компонент «%s» обязателен при режиме «%s»",
                  AccessObjectSlotLabelRU(*def, *ref.slot).c_str(),
                  AccessObjectParamModeLabelRU(ao->type, props, *def, *ref.slot).c_str()));
    }
    // The first slot with this key decides, and later slots are not examined.
    return Status::Ok();
  }
  return Status::Ok();
}

// Looks for the label from the most specific source to the least. With label key "k" and type
// "Door" it tries "k.door", then "k", then the param's title, and at last the bare param key, so
// the result is usable in a message even without a translation.
std::string AccessObjectParamLabelRU(const std::string& type, const AoTypeParam& p) {
  std::string lk = text::TrimSpace(p.label_key);
  if (!lk.empty()) {
    std::string code = text::ToLower(text::TrimSpace(type));
    if (!code.empty()) {
      if (auto l = displaymeta::LookupJournalFieldLabel(lk + "." + code)) return *l;
    }
    if (auto l = displaymeta::LookupJournalFieldLabel(lk)) return *l;
  }
  if (!p.title.empty()) return p.title;
  return p.key;
}

// Follows the same order as AccessObjectParamLabelRU, but looks up the label of a value within the
// group. After the group lookups it takes the title of the matching option, and the raw value if
// that title is empty.
std::string AccessObjectParamOptionLabelRU(const std::string& value, const std::string& type,
                                           const AoTypeParam& p) {
  std::string lk = text::TrimSpace(p.label_key);
  if (!lk.empty()) {
    std::string code = text::ToLower(text::TrimSpace(type));
    if (!code.empty()) {
      if (auto l = displaymeta::LookupJournalValueLabel(lk + "." + code, value)) return *l;
    }
    if (auto l = displaymeta::LookupJournalValueLabel(lk, value)) return *l;
  }
  for (const auto& op : p.options) {
    if (op.value == value) {
      if (!op.title.empty()) return op.title;
      break;
    }
  }
  return value;
}

// Names the mode that makes the slot required, for use in error messages. It labels the value in
// force, which may be the default and not a stored prop. A slot without a condition gives an empty
// string, and a param unknown to the type gives its key.
std::string AccessObjectParamModeLabelRU(const std::string& type, const Json& props,
                                         const AoTypeDef& def, const AoTypeSlot& slot) {
  if (!slot.required_when) return "";
  const AoTypeParam* p = AccessObjectTypeParamByKey(slot.required_when->param, def);
  if (p == nullptr) return slot.required_when->param;
  return AccessObjectParamOptionLabelRU(AccessObjectSelectParamValue(p->key, props, def), type, *p);
}

std::string AccessObjectTypeSideLabelGroup(const AoTypeDef& def) {
  std::string g = text::TrimSpace(def.side_label_group);
  return g.empty() ? "accessObject.side" : g;
}

// An unlabelled side comes back as its trimmed, lowercase code, so only a blank side gives an
// empty result.
std::string AccessObjectSideLabelRU(const std::string& side_in, const AoTypeDef& def) {
  std::string side = text::ToLower(text::TrimSpace(side_in));
  if (side.empty()) return "";
  if (auto l = displaymeta::LookupJournalValueLabel(AccessObjectTypeSideLabelGroup(def), side))
    return *l;
  return side;
}

std::string AccessObjectSlotLabelRU(const AoTypeDef& def, const AoTypeSlot& slot) {
  std::string role = text::TrimSpace(slot.role);
  std::string mm = text::ToLower(text::TrimSpace(def.capabilities.mode_model));
  std::optional<std::string> label;
  // Role labels that belong to the type's mode model win over the general ones.
  if (!mm.empty())
    label = displaymeta::LookupJournalValueLabel("accessObject.componentRole." + mm, role);
  if (!label) label = displaymeta::LookupJournalValueLabel("accessObject.componentRole", role);
  std::string out;
  if (label)
    out = *label;
  else if (!slot.key.empty())
    return slot.key;
  else
    out = role;
  // The side takes precedence over the direction, so a slot that has both shows just the side in
  // brackets.
  if (!text::TrimSpace(slot.side).empty()) {
    return out + " (" + text::ToLower(AccessObjectSideLabelRU(slot.side, def)) + ")";
  }
  if (slot.direction == "in" || slot.direction == "out") {
    if (auto d = displaymeta::LookupJournalValueLabel("common.readerDirection", slot.direction))
      return out + " (" + text::ToLower(*d) + ")";
  }
  return out;
}

// Checks the value without changing it: the text returned by the profile validator is dropped.
// Null, for the whole prop or for one profile, is accepted as not given.
Status ValidateAccessObjectTimeProfilesProp(const Json& value) {
  if (value.is_null()) return Status::Ok();
  if (!value.is_object()) return AccessObjectConfigError("timeProfiles must be an object");
  for (const auto& [k, v] : value.items()) {
    if (k != "normal" && k != "short" && k != "extended") {
      return AccessObjectConfigError(Sprintf("unknown time profile %s", text::Quote(k).c_str()));
    }
    if (v.is_null()) continue;
    if (!v.is_string()) {
      return AccessObjectConfigError(
          Sprintf("time profile %s must be a string", text::Quote(k).c_str()));
    }
    auto r = ValidateAccessObjectTimeProfile(k, v.get<std::string>());
    // The validator's error is wrapped again so that IsAccessObjectConfigError recognises it,
    // whatever code it had.
    if (!r.ok()) return AccessObjectConfigError(r.status().message());
  }
  return Status::Ok();
}

}  // namespace acs::hwapi::accessobjects
