// HTTP routes of the access policies (conditions, perimeters, quota rules, presence zones, routes),
// person presence memberships and pass routes, with their journal events and notifications.
#include <functional>

#include "common/http/mux.h"
#include "common/json/json.h"
#include "common/json/text_bounds.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/httpx/httpx.h"
#include "svc_back/internal/permapi/policy.h"
#include "svc_back/internal/permapi/server.h"

namespace acs::permapi {
namespace {

using httpx::WriteError;
using httpx::WriteJSON;

// What differs between the five policy kinds; the routes are the same.
struct PolicyKind {
  // Written without a slash at the end: registration adds one for the item pattern, and ServeItem
  // skips base.size() + 1 characters to reach the name.
  std::string base;         // "/api/v1/conditions"
  std::string code;         // "condition": type codes "<code>.created", reference role and type
  std::string noun;         // "condition": "invalid <noun> name", "<noun> not found"
  std::string change_type;  // "condition_change"
  std::string created, updated, deleted;   // summary beginnings
  // Besides the POST handling, the flag puts the stored name instead of the label into the
  // summaries and references of created and updated events.
  bool post_takes_name = false;            // perimeters: the client names them; POST is an upsert
  bool delete_summary_names_path = false;  // the deletion summary shows the path name
  // The four functions hide the input and DTO types of a kind behind Json, so PolicyRoutes can be
  // one plain class for the five kinds. LabelledKind fills them in.
  std::function<Result<std::vector<Json>>(db::Store&)> list;
  std::function<Result<std::optional<Json>>(db::Store&, const std::string&)> get;
  // Empty for perimeters. Create refuses a blank name for them, so WriteDecoded gets a name there
  // and takes the upsert branch.
  std::function<Result<Json>(db::Store&, const Json&)> create;  // label-derived name
  std::function<Result<Json>(db::Store&, const std::string&, const Json&)> upsert;
  // Has one placeholder, which Delete binds to the policy name.
  const char* delete_sql;
};

// A missing key and a value that is not a string both give "", so callers test for emptiness alone
// and need no type check of their own.
std::string RecordText(const Json& rec, const char* key) {
  auto it = rec.find(key);
  return it != rec.end() && it->is_string() ? text::TrimSpace(it->get<std::string>()) : "";
}

// The trimmed label, else the trimmed name, else `fallback`.
std::string AuditLabel(const std::optional<Json>& rec, const std::string& fallback) {
  // A condition stored by PUT with {} has the label "", so its events show the name, for example
  // "night". The fallback serves when there is no record or both texts are blank.
  if (rec) {
    std::string label = RecordText(*rec, "label");
    if (!label.empty()) return label;
    std::string name = RecordText(*rec, "name");
    if (!name.empty()) return name;
  }
  return fallback;
}

template <typename T>
std::vector<Json> ToJsonList(const std::vector<T>& v) {
  std::vector<Json> out;
  for (const auto& x : v) out.push_back(x.ToJson());
  return out;
}

template <typename T>
std::optional<Json> ToJsonOpt(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return v->ToJson();
}

// The read function only names the accepted fields and their targets. Problems are collected by
// the reader and come out of Finish, so `in` must not be used before that check. The strict mode
// refuses unknown fields: a "name" in a condition body fails as json: unknown field "name".
template <typename T, typename ReadFn>
Result<T> ReadInput(const Json& body, ReadFn read) {
  T in;
  json::ObjectReader r(body, json::kStrict);
  read(r, in);
  ACS_RETURN_IF_ERROR(r.Finish());
  return in;
}

// The fields are optional, so a key the client left out stays unset in the input. That is how a
// PUT giving only the label can keep the stored ttlSec and clearOn.
void ReadCondition(json::ObjectReader& r, ConditionInput& in) {
  r.OptStr("label", &in.label);
  r.OptInt("ttlSec", &in.ttl_sec);
  r.OptStr("description", &in.description);
  r.OptStr("setOn", &in.set_on);
  r.OptStr("clearOn", &in.clear_on);
}
// There is no "name" here, so the strict reader would refuse it. Create therefore takes the name
// out of the body before the settings reach this function.
void ReadPerimeter(json::ObjectReader& r, PerimeterInput& in) {
  r.OptStr("mode", &in.mode);
  r.OptInt("repeatEntryCooldownSec", &in.repeat_entry_cooldown_sec);
  r.OptInt("autoClearAfterSec", &in.auto_clear_after_sec);
  r.OptBool("denyInternalExit", &in.deny_internal_exit);
}
void ReadQuota(json::ObjectReader& r, QuotaRuleInput& in) {
  r.OptStr("label", &in.label);
  r.OptInt("graceSec", &in.grace_sec);
  r.OptStr("description", &in.description);
}
void ReadZone(json::ObjectReader& r, PresenceZoneInput& in) {
  r.OptStr("label", &in.label);
  r.OptInt("timeoutSec", &in.timeout_sec);
  r.OptStr("description", &in.description);
}
void ReadRoute(json::ObjectReader& r, RouteInput& in) {
  r.OptStr("label", &in.label);
  r.OptStr("description", &in.description);
  r.OptInt("maxDurationSec", &in.max_duration_sec);
}

// An absent label and one of blanks alone are refused alike, because the label is what the new
// name is made from.
Status RequireLabel(const std::optional<std::string>& label) {
  if (!label || text::TrimSpace(*label).empty()) return InvalidArgumentError("label is required");
  return Status::Ok();
}

// Create and upsert of a kind whose input type is In and whose label makes the name.
template <typename In, typename Dto>
PolicyKind LabelledKind(PolicyKind k, void (*read)(json::ObjectReader&, In&),
                        Result<std::vector<Dto>> (*list)(db::Store&),
                        Result<std::optional<Dto>> (*get)(db::Store&, const std::string&),
                        Result<Dto> (*create)(db::Store&, const In&),
                        Result<Dto> (*upsert)(db::Store&, const std::string&, const In&)) {
  // The lambdas capture plain function pointers by value, so they stay valid after LabelledKind
  // returns and can be copied along with the kind.
  k.list = [list](db::Store& db) -> Result<std::vector<Json>> {
    ACS_ASSIGN_OR_RETURN(auto v, list(db));
    return ToJsonList(v);
  };
  k.get = [get](db::Store& db, const std::string& name) -> Result<std::optional<Json>> {
    ACS_ASSIGN_OR_RETURN(auto v, get(db, name));
    return ToJsonOpt(v);
  };
  k.create = [read, create](db::Store& db, const Json& body) -> Result<Json> {
    ACS_ASSIGN_OR_RETURN(In in, ReadInput<In>(body, read));
    // Decided at compile time: an input type with no label member compiles without the check,
    // which lets perimeters go through the same template. The check runs before the store is
    // touched.
    if constexpr (requires { in.label; }) ACS_RETURN_IF_ERROR(RequireLabel(in.label));
    ACS_ASSIGN_OR_RETURN(Dto d, create(db, in));
    return d.ToJson();
  };
  // No label is required here, unlike in create, since the name comes from the path. A PUT of {}
  // under a new name stores a policy with an empty label.
  k.upsert = [read, upsert](db::Store& db, const std::string& name,
                            const Json& body) -> Result<Json> {
    ACS_ASSIGN_OR_RETURN(In in, ReadInput<In>(body, read));
    ACS_ASSIGN_OR_RETURN(Dto d, upsert(db, name, in));
    return d.ToJson();
  };
  return k;
}

// The braces fill PolicyKind by position, so a member added or moved there must be matched in each
// of the five lists. The four {} in a list are the functions, which LabelledKind sets afterwards.
std::vector<PolicyKind> PolicyKinds() {
  std::vector<PolicyKind> kinds;
  kinds.push_back(LabelledKind<ConditionInput, ConditionDTO>(
      {"/api/v1/conditions",
       "condition",
       "condition",
       "condition_change",
       "Создано условие доступа: ",
       "Изменено условие доступа: ",
       "Удалено условие доступа: ",
       false,
       true,
       {},
       {},
       {},
       {},
       "DELETE FROM conditions WHERE name=?;"},
      ReadCondition, ListConditions, GetCondition, CreateCondition, UpsertCondition));
  PolicyKind perimeter = LabelledKind<PerimeterInput, PerimeterDTO>(
      {"/api/v1/perimeters",
       "perimeter",
       "perimeter",
       "perimeter_change",
       "Создан периметр АПБ: ",
       "Изменён периметр АПБ: ",
       "Удалён периметр АПБ: ",
       true,
       true,
       {},
       {},
       {},
       {},
       "DELETE FROM perimeters WHERE name=?;"},
      ReadPerimeter, ListPerimeters, GetPerimeter, nullptr, UpsertPerimeter);
  // LabelledKind has wrapped the null create pointer in a lambda, which makes k.create look
  // callable. Clearing it leaves an empty std::function, so a call by mistake throws
  // std::bad_function_call instead of jumping through a null pointer.
  perimeter.create = nullptr;
  kinds.push_back(std::move(perimeter));
  // The code and the noun differ here: events are typed "quota_rule.created" while error texts
  // read "quota rule not found".
  kinds.push_back(LabelledKind<QuotaRuleInput, QuotaRuleDTO>(
      {"/api/v1/quota-rules",
       "quota_rule",
       "quota rule",
       "quota_rule_change",
       "Создано правило списания кратности: ",
       "Изменено правило списания кратности: ",
       "Удалено правило списания кратности: ",
       false,
       false,
       {},
       {},
       {},
       {},
       "DELETE FROM quota_rules WHERE name=?;"},
      ReadQuota, ListQuotaRules, GetQuotaRule, CreateQuotaRule, UpsertQuotaRule));
  kinds.push_back(LabelledKind<PresenceZoneInput, PresenceZoneDTO>(
      {"/api/v1/presence-zones",
       "presence_zone",
       "presence zone",
       "presence_zone_change",
       "Создана зона учёта присутствия: ",
       "Изменена зона учёта присутствия: ",
       "Удалена зона учёта присутствия: ",
       false,
       false,
       {},
       {},
       {},
       {},
       "DELETE FROM presence_zones WHERE name=?;"},
      ReadZone, ListPresenceZones, GetPresenceZone, CreatePresenceZone, UpsertPresenceZone));
  kinds.push_back(LabelledKind<RouteInput, RouteDTO>({"/api/v1/routes",
                                                      "route",
                                                      "route",
                                                      "route_change",
                                                      "Создан маршрут: ",
                                                      "Изменён маршрут: ",
                                                      "Удалён маршрут: ",
                                                      false,
                                                      false,
                                                      {},
                                                      {},
                                                      {},
                                                      {},
                                                      "DELETE FROM routes WHERE name=?;"},
                                                     ReadRoute, ListRoutes, GetRoute, CreateRoute,
                                                     UpsertRoute));
  return kinds;
}

// Serves the collection and the items of one policy kind. It keeps its own copy of the kind but
// only a reference to the server, which must outlive the registered handlers.
class PolicyRoutes {
 public:
  PolicyRoutes(Server& s, PolicyKind k) : s_(s), k_(std::move(k)) {}

  // One policy below the collection: the name is the rest of the path (blanks trimmed, a "/" at
  // its end kept), checked before the method.
  void ServeItem(http::ResponseWriter& w, http::Request& r) {
    // For "/api/v1/conditions/night" the base has 18 characters, so the name starts at 19. The
    // handler is registered under the base plus "/", which keeps the offset within the path and
    // substr from throwing.
    const std::string name = text::TrimSpace(std::string_view(r.path).substr(k_.base.size() + 1));
    if (name.empty()) return WriteError(w, 400, "invalid " + k_.noun + " name");
    if (r.method == "GET") return GetItem(w, name);
    // The last argument is false for PUT, which gives status 200 and an ".updated" event even when
    // the name is new.
    if (r.method == "PUT") return Write(w, r, name, false);
    if (r.method == "DELETE") return Delete(w, r, name);
    WriteMethodNotAllowed(w);
  }

  void List(http::ResponseWriter& w, http::Request& r) {
    auto list = k_.list(db());
    if (!list.ok()) return httpx::WriteServerError(w, list.status());
    WriteJSON(w, 200, Json(*list));
  }

  void Create(http::ResponseWriter& w, http::Request& r) {
    // The empty name is the sign by which WriteDecoded chooses create over upsert.
    if (!k_.post_takes_name) return Write(w, r, "", true);
    // The client names a perimeter; the name sits beside the settings.
    Json body;
    if (Status st = httpx::DecodeJSON(r, &body); !st.ok()) return httpx::WriteBadRequest(w, st);
    // Works on a copy that is an object in any case, so the loop below is harmless for other
    // bodies; their type is refused after it.
    Json settings = body.is_object() ? body : Json::object();
    std::string name;
    // Takes out the keys that spell "name" in any letter case, since one left behind would be an
    // unknown field to ReadPerimeter. With several spellings the last string visited wins, and a
    // null leaves the name found so far.
    for (auto it = settings.begin(); it != settings.end();) {
      if (text::EqualFold(it.key(), "name")) {
        if (it->is_string())
          name = it->get<std::string>();
        else if (!it->is_null())
          return WriteError(w, 400,
                            "json: cannot decode " + std::string(it->type_name()) +
                                " into field \"name\" of type string");
        // Erasing invalidates the iterator, so the loop goes on from the one erase returns and
        // advances by itself only when nothing was removed.
        it = settings.erase(it);
      } else {
        ++it;
      }
    }
    // A null body is let through with empty settings and then fails on the missing name, as {}
    // does.
    if (!body.is_object() && !body.is_null())
      return WriteError(w, 400,
                        "json: cannot decode " + std::string(body.type_name()) + " into an object");
    if (text::TrimSpace(name).empty()) return WriteError(w, 400, "name is required");
    // The flag is true, so the answer is 201 and the event ".created" even if the perimeter
    // existed. In that case the event also carries the state before.
    WriteDecoded(w, r, text::TrimSpace(name), settings, true);
  }

 private:
  db::Store& db() { return *s_.store().db; }

  void GetItem(http::ResponseWriter& w, const std::string& name) {
    auto rec = k_.get(db(), name);
    if (!rec.ok()) return httpx::WriteServerError(w, rec.status());
    // The outer Result tells a failed read from a successful one, the inner optional tells whether
    // the policy exists. Hence the two checks and the double dereference below.
    if (!*rec) return WriteError(w, 404, k_.noun + " not found");
    WriteJSON(w, 200, **rec);
  }

  void Write(http::ResponseWriter& w, http::Request& r, const std::string& name, bool post) {
    Json body;
    if (Status st = httpx::DecodeJSON(r, &body); !st.ok()) return httpx::WriteBadRequest(w, st);
    WriteDecoded(w, r, name, body, post);
  }

  // POST without a name creates under a name made from the label; otherwise the named policy is
  // created or updated.
  void WriteDecoded(http::ResponseWriter& w, http::Request& r, const std::string& name,
                    const Json& body, bool post) {
    // The limits on the name and on the texts of the body are checked before any read or write, so
    // an oversized request leaves no trace in the store.
    Status bounded = text::CheckTextBytes("name", name);
    if (bounded.ok()) bounded = json::CheckTextBounds(body, "");
    if (!bounded.ok()) return httpx::WriteBadRequest(w, bounded);
    // Must be read before the write, which replaces the old values. It stays empty for a new
    // policy, and the event then has no changes_before.
    std::optional<Json> before;
    if (!name.empty()) {
      auto old = k_.get(db(), name);
      if (old.ok()) before = *old;
    }
    auto stored = name.empty() ? k_.create(db(), body) : k_.upsert(db(), name, body);
    if (!stored.ok()) return httpx::WriteBadRequest(w, stored.status());
    // Taken from the stored record, not the argument, which is empty on create: the label "Ночной
    // режим" yields the name "nochnoy_rezhim" only once stored.
    const std::string stored_name = RecordText(*stored, "name");
    const std::string label = AuditLabel(*stored, stored_name);
    journalapi::EventInput ev;
    ev.type_code = k_.code + (post ? ".created" : ".updated");
    ev.summary = (post ? k_.created : k_.updated) + (k_.post_takes_name ? stored_name : label);
    ev.refs.push_back({k_.code, k_.code, stored_name, k_.post_takes_name ? stored_name : label});
    if (before) ev.changes_before = *before;
    ev.changes_after = *stored;
    // By now the change is stored, so a failed journal record cannot undo it. The status is held
    // back until the notification is out, and only then turned into the answer; returning earlier
    // would leave subscribers unaware of a change that took place.
    Status audited = s_.AppendAudit(&r, std::move(ev));
    s_.PublishPermChange(k_.change_type, Json{{"name", stored_name}});
    if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
    WriteJSON(w, post ? 201 : 200, *stored);
  }

  void Delete(http::ResponseWriter& w, http::Request& r, const std::string& name) {
    // Read first because the deleted record supplies the label and the changes_before of the
    // event.
    auto old = k_.get(db(), name);
    if (!old.ok()) return httpx::WriteServerError(w, old.status());
    // Deleting what does not exist is not a deletion: nothing is journaled or announced.
    if (!*old) return WriteError(w, 404, k_.noun + " not found");
    auto changed = ExecPermMutation(db(), k_.delete_sql, {name});
    if (!changed.ok()) return httpx::WriteServerError(w, changed.status());
    // The policy was there at the read above, but something else removed it before the delete ran.
    // It counts as not found, so one deletion is not journaled twice.
    if (*changed == 0) return WriteError(w, 404, k_.noun + " not found");
    const std::string label = AuditLabel(*old, name);
    journalapi::EventInput ev;
    ev.type_code = k_.code + ".deleted";
    // A condition "night" labelled "Night" is shown as "night", while a quota rule "obed" labelled
    // "Обед" is shown by its label.
    ev.summary = k_.deleted + (k_.delete_summary_names_path ? name : label);
    ev.refs.push_back({k_.code, k_.code, name, label});
    ev.changes_before = **old;
    Status audited = s_.AppendAudit(&r, std::move(ev));
    // The "removed" mark sets this notification apart from that of a write, which has the same
    // type and carries the name alone.
    s_.PublishPermChange(k_.change_type, Json{{"name", name}, {"removed", true}});
    if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
    WriteJSON(w, 200, Json{{"status", "ok"}});
  }

  Server& s_;
  PolicyKind k_;
};

// A body that is an array of {<key>: name}; null is an empty array.
Result<std::vector<std::string>> DecodeNameItems(http::Request& r, const char* key) {
  Json body;
  ACS_RETURN_IF_ERROR(httpx::DecodeJSON(r, &body));
  std::vector<std::string> out;
  // An empty list is a valid request: it clears the memberships or routes.
  if (body.is_null()) return out;
  if (!body.is_array()) {
    return InvalidArgumentError("json: cannot decode " + std::string(body.type_name()) +
                                " into an array");
  }
  for (const auto& item : body) {
    std::string name;
    json::ObjectReader rd(item, json::kStrict);
    rd.Str(key, &name);
    ACS_RETURN_IF_ERROR(rd.Finish());
    // A blank name is not refused here. It becomes "", which the normalizing in the callers drops.
    out.push_back(text::TrimSpace(name));
  }
  return out;
}

Json NameItems(const std::vector<std::string>& names, const char* key) {
  // Starts as an explicit array, so an empty list is sent as [] and not as null.
  Json out = Json::array();
  for (const auto& n : names) out.push_back(Json{{key, n}});
  return out;
}

template <typename Dto>
std::map<std::string, std::string> LabelMap(const Result<std::vector<Dto>>& list) {
  std::map<std::string, std::string> out;
  // Labels only decorate the journal record of a change already stored, so a failed list gives an
  // empty map instead of an error.
  if (!list.ok()) return out;
  for (const auto& d : *list) out[d.name] = d.label;
  return out;
}

}  // namespace

void RegisterPolicyRoutes(Server& s, http::Mux& mux) {
  for (PolicyKind& k : PolicyKinds()) {
    // The three handlers share this object through their captured pointers, which keep it alive
    // after the temporary list of kinds is gone.
    auto routes = std::make_shared<PolicyRoutes>(s, k);
    http::RouteOptions collection;
    // Lets "/api/v1/conditions/" reach the collection handlers; otherwise the item pattern below
    // would take it and refuse the empty name.
    collection.trailing_slash = true;
    mux.Handle(
        "GET " + k.base,
        [routes](http::ResponseWriter& w, http::Request& r) { routes->List(w, r); }, collection);
    mux.Handle(
        "POST " + k.base,
        [routes](http::ResponseWriter& w, http::Request& r) { routes->Create(w, r); }, collection);
    // Registered without a method, so ServeItem sees them all and can refuse a bad name before a
    // wrong method.
    mux.Handle(k.base + "/",
               [routes](http::ResponseWriter& w, http::Request& r) { routes->ServeItem(w, r); });
  }
}

// Reads the zones of a person, or with `replace` swaps the whole set for the one in the body;
// zones left out are removed.
void Server::HandlePersonPresenceZones(http::ResponseWriter& w, http::Request& r, int64_t id,
                                       bool replace) {
  auto current = ListPersonPresenceZones(*store_.db, id);
  if (!current.ok()) return WriteStoreError(w, current.status());
  if (!replace) return WriteJSON(w, 200, NameItems(*current, "zone"));
  auto items = DecodeNameItems(r, "zone");
  if (!items.ok()) return httpx::WriteBadRequest(w, items.status());
  const auto before = NormalizedStringSet(*current);
  const auto after = NormalizedStringSet(*items);
  // Compared after normalizing, so order, repeats and blank names make no difference. An equal set
  // answers ok without a write, a journal record or a notification.
  if (before == after) return WriteJSON(w, 200, Json{{"status", "ok"}});
  if (Status st = ReplacePersonPresenceZones(*store_.db, id, after); !st.ok())
    return httpx::WriteBadRequest(w, st);
  // Preset with the id so that the event can still point to the person if the read below gives
  // nothing.
  PersonDTO person;
  person.person_id = id;
  if (auto p = GetPerson(*store_.db, id); p.ok() && *p) person = **p;
  const auto labels = LabelMap(ListPresenceZones(*store_.db));
  journalapi::EventInput ev;
  ev.type_code = "person.presence_zones.updated";
  ev.summary = "Изменены зоны учёта присутствия персоны: " + PersonAuditLabel(person);
  ev.refs.push_back(PersonAuditRef(id, person));
  ev.link_sets.push_back({"presence_zones", NameLinkRefs("presence_zone", before, labels),
                          NameLinkRefs("presence_zone", after, labels)});
  Status audited = AppendAudit(&r, std::move(ev));
  PublishPermChange("person_presence_change", Json{{"personId", id}, {"zones", Json(after)}});
  if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
  WriteJSON(w, 200, Json{{"status", "ok"}});
}

// Follows the same steps as the presence zones above, for the routes of a pass.
void Server::HandlePassRoutes(http::ResponseWriter& w, http::Request& r, int64_t id, bool replace) {
  auto current = ListPassRouteLinks(*store_.db, id);
  if (!current.ok()) return WriteStoreError(w, current.status());
  if (!replace) return WriteJSON(w, 200, NameItems(*current, "route"));
  auto items = DecodeNameItems(r, "route");
  if (!items.ok()) return httpx::WriteBadRequest(w, items.status());
  const auto before = NormalizedStringSet(*current);
  const auto after = NormalizedStringSet(*items);
  // Also decides the answer for an unknown pass: its current set is empty, so a PUT of [] to pass
  // 99 is ok, while one naming a route goes on to the store and gets "not found".
  if (before == after) return WriteJSON(w, 200, Json{{"status", "ok"}});
  // The store refuses unknown routes and passes still in the request state, before anything is
  // journaled or announced.
  if (Status st = ReplacePassRouteLinks(*store_.db, id, after); !st.ok())
    return httpx::WriteBadRequest(w, st);
  PassDTO pass;
  pass.pass_id = id;
  if (auto p = GetPass(*store_.db, id); p.ok() && *p) pass = **p;
  const auto labels = LabelMap(ListRoutes(*store_.db));
  journalapi::EventInput ev;
  ev.type_code = "pass.routes.updated";
  ev.summary = "Изменены маршруты пропуска: " + PassAuditLabel(pass);
  ev.refs.push_back(PassAuditRef(id, pass));
  ev.link_sets.push_back({"routes", RouteLinkRefs(before, labels), RouteLinkRefs(after, labels)});
  Status audited = AppendAudit(&r, std::move(ev));
  // Carries the full new set, not the difference, so a receiver can replace what it holds.
  PublishPermChange("pass_routes_change", Json{{"passId", id}, {"routes", Json(after)}});
  if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
  WriteJSON(w, 200, Json{{"status", "ok"}});
}

}  // namespace acs::permapi
