// HTTP routes of passes and their links: the collection, one pass, and the identifier,
// access-object and tag links of a pass, with the operator-rank rules, journal events and
// notifications.
#include <algorithm>
#include <chrono>

#include "common/http/mux.h"
#include "common/httpjson/httpjson.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/httpx/httpx.h"
#include "svc_back/internal/permapi/server.h"
#include "svc_back/internal/permapi/templates.h"

namespace acs::permapi {
namespace {

using httpx::WriteError;
using httpx::WriteJSON;

// The area whose operator rank the handlers below ask AreaRank for.
constexpr std::string_view kPassesArea = "iam.passes";
// A known rank below this one may create passes only from a template that allows limited issue.
constexpr int kRankAdd = 3;
// A known rank below this one may update a pass only to issue a request, and may bind identifiers
// only to a pass that has none.
constexpr int kRankFull = 4;

// Starts from an explicit array so that an empty list is sent as [] and not as null.
Json IdArray(const std::vector<int64_t>& ids) {
  Json a = Json::array();
  for (int64_t id : ids) a.push_back(id);
  return a;
}

// Both members are present in each message, one of them empty: creation fills the added list,
// deletion the removed one.
Json PassListChange(const std::vector<int64_t>& added, const std::vector<int64_t>& removed) {
  return Json{{"addedPassIds", IdArray(added)}, {"removedPassIds", IdArray(removed)}};
}

// Reads the members of a creation body; `template_id` and `identifier_ids` are the issue members.
Status ReadPassCreate(const Json& body, PassCreate* in, int64_t* template_id,
                      std::vector<int64_t>* identifier_ids) {
  json::ObjectReader rd(body, json::kStrict);
  // These are read into optionals first so that an absent member can be told from a zero or an
  // empty string before defaults are applied below.
  std::optional<int64_t> client_id, person, tpl;
  std::optional<std::string> state, mode;
  rd.OptInt("passId", &client_id);
  rd.OptInt("personId", &person);
  rd.OptStr("state", &state);
  rd.OptStr("number", &in->number);
  rd.OptStr("validFrom", &in->valid_from);
  rd.OptStr("validTo", &in->valid_to);
  rd.OptStr("timeMode", &mode);
  rd.OptBool("ignoreTime", &in->ignore_time);
  rd.OptInt("quota", &in->quota);
  rd.OptInt("remainingUses", &in->remaining_uses);
  rd.OptInt("escortHostPersonId", &in->escort_host_person_id);
  rd.OptInt("templateId", &tpl);
  Json ids;
  bool has_ids = false;
  // Taken raw, with a presence flag, because the element types are checked by hand further down.
  rd.Raw("identifierIds", &ids, &has_ids);
  // Runs before the list is examined, so an error from the reader is returned ahead of one about
  // identifierIds.
  ACS_RETURN_IF_ERROR(FinishWithProps(rd, &in->props));
  if (has_ids) {
    if (!ids.is_array())
      return InvalidArgumentError("json: cannot decode identifierIds: expected a list of integers");
    for (const auto& v : ids) {
      // One bad element refuses the whole body. Elements before it have already been appended, so
      // the output must not be used after an error.
      if (!v.is_number_integer())
        return InvalidArgumentError(
            "json: cannot decode identifierIds: expected a list of integers");
      identifier_ids->push_back(v.get<int64_t>());
    }
  }
  // Only the presence of passId is passed on; its value is dropped here.
  in->pass_id_present = client_id.has_value();
  // Absent members become 0 or an empty string. The same holds for the template id, where the
  // create handler takes 0 to mean that no template was named.
  in->person_id = person.value_or(0);
  in->state = state.value_or("");
  in->time_mode = mode.value_or("");
  *template_id = tpl.value_or(0);
  return Status::Ok();
}

// Reads the body twice: the patch members go through the ReadPatch helpers straight from the JSON,
// the rest through the strict reader.
Status ReadPassUpdate(const Json& body, PassUpdate* in) {
  for (auto [key, patch] :
       {std::pair{"number", &in->number}, std::pair{"validFrom", &in->valid_from},
        std::pair{"validTo", &in->valid_to}}) {
    ACS_RETURN_IF_ERROR(ReadPatchString(body, key, patch));
  }
  for (auto [key, patch] :
       {std::pair{"quota", &in->quota}, std::pair{"remainingUses", &in->remaining_uses},
        std::pair{"escortHostPersonId", &in->escort_host_person_id}}) {
    ACS_RETURN_IF_ERROR(ReadPatchInt64(body, key, patch));
  }
  json::ObjectReader rd(body, json::kStrict);
  Json ignored;
  // The patch members are asked for again and discarded, so that the strict reader has met them
  // before FinishWithProps runs. A patch member added to the loops above must be added here too.
  for (const char* k :
       {"number", "validFrom", "validTo", "quota", "remainingUses", "escortHostPersonId"}) {
    rd.Raw(k, &ignored);
  }
  rd.OptInt("personId", &in->person_id);
  rd.OptStr("state", &in->state);
  rd.OptStr("timeMode", &in->time_mode);
  rd.OptBool("ignoreTime", &in->ignore_time);
  return FinishWithProps(rd, &in->props);
}

// A JSON list of objects, each read by `read`; the decoder's message on any other shape.
template <typename T, typename ReadFn>
Status ReadLinkList(const Json& body, std::vector<T>* out, ReadFn read) {
  // An empty array is accepted and leaves the output empty, which the handlers take as a pass with
  // no links of that kind.
  if (!body.is_array())
    return InvalidArgumentError("json: cannot decode " + std::string(body.type_name()) +
                                " into a list");
  for (const auto& item : body) {
    json::ObjectReader rd(item, json::kStrict);
    T link;
    // The callback's status is held back until the reader has finished, so a reader error about
    // the item is reported before the callback's own complaint.
    Status shaped = read(rd, link);
    ACS_RETURN_IF_ERROR(rd.Finish());
    ACS_RETURN_IF_ERROR(shaped);
    out->push_back(std::move(link));
  }
  return Status::Ok();
}

// Labels are best effort. When the lookup fails or finds nothing, the reference is still made from
// a record that holds just the id, so the journal entry does not depend on the identifier still
// existing.
std::vector<journalapi::LinkRef> IdentifierLinkRefs(const Store& s,
                                                    const std::vector<int64_t>& ids) {
  std::vector<journalapi::LinkRef> out;
  for (int64_t id : ids) {
    if (id < 1) continue;
    IdentifierDTO d;
    d.identifier_id = id;
    if (s.db) {
      auto found = GetIdentifier(*s.db, id);
      if (found.ok() && *found) d = **found;
    }
    out.push_back({"identifier", std::to_string(id), IdentifierAuditLabel(d)});
  }
  return out;
}

std::vector<journalapi::LinkRef> TagLinkRefs(const std::vector<std::string>& tags) {
  return NameLinkRefs("tag", tags, {});
}

// Tag → canonical classes of the links that have any.
Json TagAccessClassesAuditMap(const std::vector<PassTagLink>& links) {
  // Tags without classes are left out, so the result may be an empty object. Keys are trimmed, and
  // if two links share a trimmed tag the later one wins.
  Json m = Json::object();
  for (const auto& l : links) {
    if (l.access_classes.empty()) continue;
    Json c = Json::object();
    for (const auto& [k, v] : l.access_classes) c[k] = v;
    m[text::TrimSpace(l.tag)] = std::move(c);
  }
  return m;
}

// Used to compare stored and requested classes. A tag without classes has no entry, so this map
// alone does not show that a tag was added or removed; TagNames covers that.
std::map<std::string, AccessClasses> ClassesByTag(const std::vector<PassTagLink>& links) {
  std::map<std::string, AccessClasses> out;
  for (const auto& l : links) {
    if (!l.access_classes.empty()) out[text::TrimSpace(l.tag)] = l.access_classes;
  }
  return out;
}

// Both sides of a comparison go through the same normalization, so they are compared in one form.
std::vector<std::string> TagNames(const std::vector<PassTagLink>& links) {
  std::vector<std::string> out;
  for (const auto& l : links) out.push_back(l.tag);
  return NormalizedStringSet(out);
}

}  // namespace

// Binds the paths to two shapes of handler: plain ones for the collection and ones that receive
// the pass id, already taken from the path. The link lists add a flag that tells reading from
// replacing.
void Server::RegisterPassRoutes(http::Mux& mux) {
  auto bind = [this](auto fn) { return http::BindHandler(this, fn); };
  auto with_id = [this](void (Server::*fn)(http::ResponseWriter&, http::Request&, int64_t)) {
    return [this, fn](http::ResponseWriter& w, http::Request& r) {
      (this->*fn)(w, r, r.PathInt("id"));
    };
  };
  static const std::string kBase = "/api/v1/passes";
  // Every path below the passes that names no pass, or no link list of one, is this answer.
  const http::Handler refuse = httpjson::ErrorAnswer(400, "invalid passId");
  http::RouteOptions collection;
  // The item options are copied from these, so the trailing-slash setting has to be made before
  // the copy.
  collection.trailing_slash = true;
  http::RouteOptions item = collection;
  // The id parameter gets the same refusal as the catch-all path, so a malformed id and an unknown
  // path share one answer.
  item.params.emplace("id", http::Int64Param(refuse));
  mux.Handle("GET " + kBase, bind(&Server::HandlePassList), collection);
  mux.Handle("POST " + kBase, bind(&Server::HandlePassCreate), collection);
  mux.Handle("GET " + kBase + "/{id}", with_id(&Server::HandlePassRead), item);
  mux.Handle("PUT " + kBase + "/{id}", with_id(&Server::HandlePassUpdate), item);
  mux.Handle("DELETE " + kBase + "/{id}", with_id(&Server::HandlePassDelete), item);
  // The link lists of a pass: read (GET) and replaced (PUT).
  using LinkHandler = void (Server::*)(http::ResponseWriter&, http::Request&, int64_t, bool);
  static const std::pair<const char*, LinkHandler> kLinks[] = {
      {"/identifiers", &Server::HandlePassIdentifiers},
      {"/access-objects", &Server::HandlePassAccessObjects},
      {"/tags", &Server::HandlePassTags},
      {"/routes", &Server::HandlePassRoutes},
  };
  for (const auto& [tail, fn] : kLinks) {
    // Each list gets two routes to one handler: false registers GET and true registers PUT.
    for (bool replace : {false, true}) {
      // The closure holds its own copies of the member pointer and the flag, as it is called long
      // after the loop variables are gone.
      mux.Handle((replace ? "PUT " : "GET ") + kBase + "/{id}" + tail,
                 [this, fn = fn, replace](http::ResponseWriter& w, http::Request& r) {
                   (this->*fn)(w, r, r.PathInt("id"), replace);
                 },
                 item);
    }
  }
  mux.Handle(kBase + "/", refuse);
}

// A bad person id in the query is the caller's mistake and answers 400; a failed read of the store
// is answered as a server error.
void Server::HandlePassList(http::ResponseWriter& w, http::Request& r) {
  auto owner = PersonIdQuery(r);
  if (!owner.ok()) return httpx::WriteBadRequest(w, owner.status());
  auto list = ListPasses(*store_.db, *owner);
  if (!list.ok()) return httpx::WriteServerError(w, list.status());
  WriteJSON(w, 200, JsonListOrNull(*list));
}

// Goes from body to rank, template, projection and identifier checks before anything is written.
// Then the pass is issued, read back, journaled and announced, and the answer is sent last.
void Server::HandlePassCreate(http::ResponseWriter& w, http::Request& r) {
  Json body;
  if (Status st = httpx::DecodeJSON(r, &body); !st.ok()) return httpx::WriteBadRequest(w, st);
  PassCreate in;
  int64_t template_id = 0;
  std::vector<int64_t> identifier_ids;
  if (Status st = ReadPassCreate(body, &in, &template_id, &identifier_ids); !st.ok()) {
    return httpx::WriteBadRequest(w, st);
  }
  auto [rank, known] = AreaRank(r, kPassesArea);
  // Rank 2 is limited, rank 3 is not. A request for which no rank is known is not limited either.
  const bool limited = known && rank < kRankAdd;
  std::optional<PassTemplateDTO> tpl;
  // Zero and negative ids count as no template, so a limited operator who sends one gets the 403
  // below.
  if (template_id > 0) {
    auto found = GetPassTemplate(*store_.db, template_id);
    if (!found.ok()) return WriteStoreError(w, found.status());
    // Answers 400 and not 404, because the missing thing is named in the body and is not the
    // resource in the path.
    if (!*found) return WriteError(w, 400, "шаблон доступа не найден");
    tpl = std::move(*found);
  }
  // Has to come before the next check, which reads the template without testing that there is one.
  if (limited && !tpl) {
    return WriteError(w, 403,
                      "уровень «выдача по шаблону»: укажите шаблон доступа с флагом ограниченной "
                      "выдачи (templateId)");
  }
  if (limited && !tpl->limited_issue_allowed) {
    return WriteError(w, 403, "шаблон доступа не разрешён для ограниченной выдачи");
  }
  // Starts as the request itself. Without a template it stays so, and the pass gets no access
  // objects or tags here.
  PassIssue issue;
  issue.pass = in;
  issue.identifier_ids = identifier_ids;
  // The projection combines the request with the template, using today's local date, and its
  // result replaces the requested pass. Access objects and tags come from the template alone.
  if (tpl) {
    auto projected =
        ResolveTemplateProjection(LocalDate(std::chrono::system_clock::now()), in, *tpl);
    if (!projected.ok()) {
      // For a limited operator, departing from the template is a matter of rights and gives 403.
      // The same departure by others, or a different error, is a bad request.
      return WriteError(w, limited && IsIssueDeviation(projected.status()) ? 403 : 400,
                        projected.status().message());
    }
    issue.pass = std::move(*projected);
    issue.access_objects = TemplateAccessObjectLinks(*tpl);
    issue.tags = TemplateTagLinks(*tpl);
  }
  // Passes are numbered by no one at creation.
  issue.pass.number.reset();
  // Keeps the first occurrence of each positive id in the order sent: 5, 0, 5, 3 becomes 5, 3.
  // This list is used for the check and the notification, while the issue itself carries the list
  // as it was sent.
  std::vector<int64_t> wanted;
  for (int64_t id : identifier_ids) {
    if (id > 0 && std::find(wanted.begin(), wanted.end(), id) == wanted.end()) wanted.push_back(id);
  }
  // Uses the person of the pass after projection, which is the one the pass will be issued to.
  if (Status st = ValidateIssueIdentifiers(store_, issue.pass.person_id, wanted); !st.ok()) {
    return WriteStoreError(w, st);
  }
  // The pass, its identifiers' owners and all its links are one transaction: a refusal leaves
  // nothing behind.
  auto id = IssuePass(store_, issue, serial_);
  if (!id.ok()) return WriteStoreError(w, id.status());
  // Read back so that the journal and the answer show the stored values and not the requested
  // ones.
  auto created = GetPass(*store_.db, *id);
  // The pass has already been issued at this point, so this 500 does not mean that nothing was
  // created.
  if (!created.ok() || !*created) {
    return WriteError(w, 500,
                      created.ok() ? "pass vanished after create" : created.status().message());
  }
  const PassDTO& p = **created;
  journalapi::EventInput ev;
  // Taken from the stored state, since the template or the store may have had a say in it.
  const bool request = p.state == "request";
  ev.type_code = request ? "pass.requested" : "pass.created";
  ev.summary = (request ? "Создана заявка на пропуск: " : "Создан пропуск: ") + PassAuditLabel(p);
  ev.refs = {PassAuditRef(*id, p), PersonRefByID(store_, p.person_id)};
  if (tpl) {
    ev.refs.push_back(
        {"pass_template", "pass_template", std::to_string(tpl->template_id), tpl->name});
    // Records whether the template was used under the limited rank, which cannot be told later
    // from the pass alone.
    ev.context = Json{
        {"templateId", tpl->template_id}, {"templateName", tpl->name}, {"limitedIssue", limited}};
  }
  ev.changes_after = p.ToJson();
  ev.change_labels = PassChangeLabels(std::nullopt, p);
  // The result is kept and not acted on yet: the pass exists whatever the journal says, so
  // subscribers are told first and a journal failure is answered after that.
  Status audited = AppendAudit(&r, std::move(ev));
  PublishPermChange("pass_list_change", PassListChange({*id}, {}));
  PublishPermChange("pass_item_change", Json{{"passId", *id}});
  // Access objects and tags are filled only from a template, so without one there is nothing to
  // announce about them.
  if (tpl) {
    std::vector<int64_t> ao_ids;
    for (const auto& l : issue.access_objects) ao_ids.push_back(l.access_object_id);
    std::vector<std::string> tags;
    for (const auto& l : issue.tags) tags.push_back(l.tag);
    PublishPermChange(
        "pass_access_objects_change",
        Json{{"passId", *id}, {"accessObjectIds", IdArray(NormalizedInt64Set(ao_ids))}});
    PublishPermChange("pass_tags_change",
                      Json{{"passId", *id}, {"tags", NormalizedStringSet(tags)}});
  }
  if (!wanted.empty()) {
    PublishPermChange("pass_identifiers_change",
                      Json{{"passId", *id}, {"identifierIds", IdArray(wanted)}});
  }
  if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
  WriteJSON(w, 201, p.ToJson());
}

// Gives readable labels for the two members that hold person ids. An empty side stands for a pass
// that does not exist on that side: before on creation, after on deletion.
std::vector<journalapi::ChangeValueLabel> Server::PassChangeLabels(
    const std::optional<PassDTO>& before, const std::optional<PassDTO>& after) {
  auto labels = PersonIdChangeLabels(store_, "personId",
                                     before ? std::optional(before->person_id) : std::nullopt,
                                     after ? std::optional(after->person_id) : std::nullopt);
  // The labels gathered for personId are handed over and extended, so both members end up in one
  // list.
  return PersonIdChangeLabels(
      store_, "escortHostPersonId", before ? before->escort_host_person_id : std::nullopt,
      after ? after->escort_host_person_id : std::nullopt, std::move(labels));
}

void Server::HandlePassRead(http::ResponseWriter& w, http::Request& r, int64_t id) {
  WriteItemOr404(w, GetPass(*store_.db, id), [](const PassDTO& p) { return p.ToJson(); });
}

void Server::HandlePassUpdate(http::ResponseWriter& w, http::Request& r, int64_t id) {
  Json body;
  if (Status st = httpx::DecodeJSON(r, &body); !st.ok()) return httpx::WriteBadRequest(w, st);
  PassUpdate in;
  if (Status st = ReadPassUpdate(body, &in); !st.ok()) return httpx::WriteBadRequest(w, st);
  // A failed read is not answered here. The earlier state just stays empty, so the update cannot
  // count as issuing a request, and a known rank below full is refused.
  auto stored = GetPass(*store_.db, id);
  const std::optional<PassDTO> before = stored.ok() ? *stored : std::nullopt;
  // Issuing means that the stored state is "request" and the body asks for "active", ignoring
  // outer spaces. It must be worked out before the update, which overwrites the stored state.
  const bool issue =
      before && before->state == "request" && in.state && text::TrimSpace(*in.state) == "active";
  auto [rank, known] = AreaRank(r, kPassesArea);
  // With rank 3, moving a request to active passes, while changing the dates of an active pass
  // gives 403.
  if (known && rank < kRankFull && !issue) {
    return WriteError(w, 403,
                      "уровень «добавление»: доступен только выпуск пропуска по заявке; "
                      "изменение пропусков требует "
                      "полного уровня");
  }
  if (Status st = UpdatePass(*store_.db, id, in); !st.ok()) return WriteStoreError(w, st);
  auto after = GetPass(*store_.db, id);
  if (!after.ok() || !*after) {
    return WriteError(w, 500, after.ok() ? "pass vanished after update" : after.status().message());
  }
  const PassDTO& p = **after;
  journalapi::EventInput ev;
  // Relies on the flag computed before the update, as the new state alone cannot tell an issued
  // request from an ordinary edit.
  ev.type_code = issue ? "pass.request_issued" : "pass.updated";
  ev.summary = (issue ? "Пропуск выпущен по заявке: " : "Изменён пропуск: ") + PassAuditLabel(p);
  ev.refs = {PassAuditRef(id, p), PersonRefByID(store_, p.person_id)};
  // Left out when the earlier state could not be read, so the journal does not show made-up old
  // values.
  if (before) ev.changes_before = before->ToJson();
  ev.changes_after = p.ToJson();
  ev.change_labels = PassChangeLabels(before, p);
  // As on creation, the update is announced even if the journal entry fails, and the failure is
  // answered afterwards.
  Status audited = AppendAudit(&r, std::move(ev));
  PublishPermChange("pass_item_change", Json{{"passId", id}});
  if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
  WriteJSON(w, 200, p.ToJson());
}

void Server::HandlePassDelete(http::ResponseWriter& w, http::Request& r, int64_t id) {
  // Read before deletion because the label, the owner and the old values for the journal are gone
  // once the row is.
  auto stored = GetPass(*store_.db, id);
  PassDTO p;
  // With the id set, the label and reference can still be built when the pass was not found or
  // could not be read.
  p.pass_id = id;
  const bool found = stored.ok() && *stored;
  if (found) p = **stored;
  const journalapi::Ref owner = PersonRefByID(store_, p.person_id);
  if (Status st = DeletePass(*store_.db, id); !st.ok()) return WriteStoreError(w, st);
  // Runs only after the row is gone, so a refused deletion leaves the runtime state of the pass as
  // it was.
  PurgeRuntimeForPass(id);
  // Deleting a pass still in the request state is journaled as a rejected request, not as a
  // deleted pass.
  const bool request = p.state == "request";
  journalapi::EventInput ev;
  ev.type_code = request ? "pass.request_rejected" : "pass.deleted";
  ev.summary = (request ? "Заявка на пропуск отклонена: " : "Удалён пропуск: ") + PassAuditLabel(p);
  ev.refs = {PassAuditRef(id, p), owner};
  if (found) ev.changes_before = p.ToJson();
  ev.change_labels = PassChangeLabels(found ? std::optional(p) : std::nullopt, std::nullopt);
  Status audited = AppendAudit(&r, std::move(ev));
  PublishPermChange("pass_list_change", PassListChange({}, {id}));
  if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
  WriteJSON(w, 200, Json{{"status", "ok"}});
}

// ---- links ----

Status Server::AuditPassLinks(http::Request& r, int64_t pass_id, journalapi::EventInput ev,
                              bool owner_ref) {
  // Falls back to a record with just the id, so a failed read does not stop the journal entry for
  // links that have already been replaced.
  PassDTO p;
  p.pass_id = pass_id;
  auto stored = GetPass(*store_.db, pass_id);
  if (stored.ok() && *stored) p = **stored;
  // The label is appended directly, so the caller's summary must end with its own colon and space.
  ev.summary += PassAuditLabel(p);
  // The pass goes in front of any references that the caller has already added.
  ev.refs.insert(ev.refs.begin(), PassAuditRef(pass_id, p));
  if (owner_ref) ev.refs.push_back(PersonRefByID(store_, p.person_id));
  return AppendAudit(&r, std::move(ev));
}

void Server::HandlePassIdentifiers(http::ResponseWriter& w, http::Request& r, int64_t id,
                                   bool replace) {
  // Serves both methods: it is the answer to GET and the earlier side of the comparison for PUT.
  auto current = ListPassIdentifierLinks(*store_.db, id);
  if (!current.ok()) return WriteStoreError(w, current.status());
  if (!replace) {
    Json a = Json::array();
    for (int64_t v : *current) a.push_back(Json{{"identifierId", v}});
    return WriteJSON(w, 200, a);
  }
  Json body;
  if (Status st = httpx::DecodeJSON(r, &body); !st.ok()) return httpx::WriteBadRequest(w, st);
  std::vector<int64_t> given;
  // The callback makes no check of its own; ReadLinkList finishes the reader for each item and
  // returns its error.
  Status read = ReadLinkList(body, &given, [](json::ObjectReader& rd, int64_t& v) {
    rd.Int("identifierId", &v);
    return Status::Ok();
  });
  if (!read.ok()) return httpx::WriteBadRequest(w, read);
  const std::vector<int64_t> before = NormalizedInt64Set(*current),
                             after = NormalizedInt64Set(given);
  // Comes before the rank check, so sending the same set again succeeds at any rank and leaves no
  // journal entry or notification.
  if (before == after) return WriteJSON(w, 200, Json{{"status", "ok"}});
  auto [rank, known] = AreaRank(r, kPassesArea);
  // Rank 3 may fill an empty list, such as none to 7. Going from 7 to 7 and 9, or clearing the
  // list, needs the full rank.
  if (known && rank < kRankFull && !before.empty()) {
    return WriteError(
        w, 403, "изменение привязки идентификаторов выданного пропуска требует полного уровня");
  }
  if (Status st = ReplacePassIdentifierLinks(*store_.db, id, after); !st.ok())
    return WriteStoreError(w, st);
  journalapi::EventInput ev;
  ev.type_code = "pass.identifiers.updated";
  ev.summary = "Изменена привязка пропуска к идентификаторам: ";
  ev.link_sets.push_back(
      {"identifiers", IdentifierLinkRefs(store_, before), IdentifierLinkRefs(store_, after)});
  // Passes true to add the owner of the pass to the references; the other two link lists do not.
  Status audited = AuditPassLinks(r, id, std::move(ev), true);
  PublishPermChange("pass_identifiers_change",
                    Json{{"passId", id}, {"identifierIds", IdArray(after)}});
  if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
  WriteJSON(w, 200, Json{{"status", "ok"}});
}

void Server::HandlePassAccessObjects(http::ResponseWriter& w, http::Request& r, int64_t id,
                                     bool replace) {
  if (!replace) {
    // Reading also triggers the lazy cleanup, and the listing below is the one that returns valid
    // links.
    ScheduleLazyCleanup();
    auto valid = ListValidPassAccessObjectLinks(store_, id, serial_);
    if (!valid.ok()) return WriteStoreError(w, valid.status());
    auto scopes = ListPassAccessObjectScopes(*store_.db, id);
    if (!scopes.ok()) return WriteStoreError(w, scopes.status());
    Json a = Json::array();
    for (int64_t v : *valid) {
      Json link = Json{{"accessObjectId", v}};
      auto it = scopes->find(v);
      // The components member is sent only for a link with a narrowed scope; its absence means the
      // whole object.
      if (it != scopes->end() && !it->second.empty()) link["components"] = it->second;
      a.push_back(std::move(link));
    }
    return WriteJSON(w, 200, a);
  }
  // PUT compares with the plain stored links and not with the valid ones GET lists, so a stored
  // link that GET leaves out still counts as present.
  auto before_ids = ListPassAccessObjectLinks(*store_.db, id);
  if (!before_ids.ok()) return WriteStoreError(w, before_ids.status());
  auto before_scopes = ListPassAccessObjectScopes(*store_.db, id);
  if (!before_scopes.ok()) return WriteStoreError(w, before_scopes.status());
  Json body;
  if (Status st = httpx::DecodeJSON(r, &body); !st.ok()) return httpx::WriteBadRequest(w, st);
  std::vector<PassAccessObjectLink> given;
  Status read = ReadLinkList(body, &given, [](json::ObjectReader& rd, PassAccessObjectLink& l) {
    rd.Int("accessObjectId", &l.access_object_id);
    Json comps;
    bool has = false;
    rd.Raw("components", &comps, &has);
    if (!has) return Status::Ok();
    // A scope that cannot be read is refused: dropping it would grant the whole object.
    const Status bad = InvalidArgumentError(
        "json: cannot decode components: expected a list of component numbers");
    if (!comps.is_array()) return bad;
    for (const auto& c : comps) {
      // The type is tested first because the value is read as an integer right after it. Component
      // 0 is accepted, negative numbers are not.
      if (!c.is_number_integer() || c.get<int64_t>() < 0) return bad;
      l.components.push_back(c.get<int64_t>());
    }
    return Status::Ok();
  });
  if (!read.ok()) return httpx::WriteBadRequest(w, read);
  // Duplicates are settled once, and the ids, the scopes and the stored links are all taken from
  // this one list so that they agree.
  const auto links = UniquePassAccessObjectLinks(given);
  std::vector<int64_t> after_ids;
  std::map<int64_t, std::vector<int64_t>> after_scopes;
  for (const auto& l : links) {
    after_ids.push_back(l.access_object_id);
    if (!l.components.empty()) after_scopes[l.access_object_id] = l.components;
  }
  after_ids = NormalizedInt64Set(after_ids);
  const std::vector<int64_t> before = NormalizedInt64Set(*before_ids);
  // Both parts must match, so a change of components on the same objects counts as a change. It
  // stands before the refusal below so that repeating the stored list is not an error.
  if (before == after_ids && *before_scopes == after_scopes)
    return WriteJSON(w, 200, Json{{"status", "ok"}});
  // The list can be filled once. From empty to object 4 is stored; from 4 to 4 and 5, or back to
  // empty, is refused whatever the operator's rank.
  if (!before.empty()) {
    return WriteError(w, 400,
                      "пропуск — документ: объекты доступа неизменяемы, выдайте новый пропуск");
  }
  // Takes the full links and not just the ids, as the components have to be stored with them.
  if (Status st = ReplacePassAccessObjectLinks(store_, id, links, serial_); !st.ok())
    return WriteStoreError(w, st);
  journalapi::EventInput ev;
  ev.type_code = "pass.access_objects.updated";
  ev.summary = "Изменён список объектов доступа у пропуска: ";
  // The earlier list is empty whenever this point is reached, so the entry shows each object as
  // added.
  ev.link_sets.push_back({"access_objects", AccessObjectLinkRefs(store_, serial_, before),
                          AccessObjectLinkRefs(store_, serial_, after_ids)});
  // Link references name objects only, so the component scopes go into the context.
  ev.context = Json{{"beforeAccessObjectScopes", ComponentScopeAuditMap(*before_scopes)},
                    {"afterAccessObjectScopes", ComponentScopeAuditMap(after_scopes)}};
  Status audited = AuditPassLinks(r, id, std::move(ev), false);
  PublishPermChange("pass_access_objects_change",
                    Json{{"passId", id}, {"accessObjectIds", IdArray(after_ids)}});
  if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
  WriteJSON(w, 200, Json{{"status", "ok"}});
}

void Server::HandlePassTags(http::ResponseWriter& w, http::Request& r, int64_t id, bool replace) {
  auto link_json = [](const PassTagLink& l) {
    Json j = Json{{"tag", l.tag}};
    // Left out when empty, so a tag without the member reads as one with no class restriction.
    if (!l.access_classes.empty()) {
      Json c = Json::object();
      for (const auto& [k, v] : l.access_classes) c[k] = v;
      j["accessClasses"] = std::move(c);
    }
    return j;
  };
  if (!replace) {
    ScheduleLazyCleanup();
    auto valid = ListValidPassTagLinksFull(store_, id, serial_);
    if (!valid.ok()) return WriteStoreError(w, valid.status());
    Json a = Json::array();
    for (const auto& l : *valid) a.push_back(link_json(l));
    return WriteJSON(w, 200, a);
  }
  auto current = ListPassTagLinksFull(*store_.db, id);
  if (!current.ok()) return WriteStoreError(w, current.status());
  Json body;
  if (Status st = httpx::DecodeJSON(r, &body); !st.ok()) return httpx::WriteBadRequest(w, st);
  std::vector<PassTagLink> given;
  Status read = ReadLinkList(body, &given, [](json::ObjectReader& rd, PassTagLink& l) {
    rd.Str("tag", &l.tag);
    Json classes;
    bool has = false;
    rd.Raw("accessClasses", &classes, &has);
    if (!has) return Status::Ok();
    // Classes that cannot be read are refused: dropping them would leave the tag unrestricted.
    const Status bad = InvalidArgumentError(
        "json: cannot decode accessClasses: expected an object from access-object type to access "
        "class");
    if (!classes.is_object()) return bad;
    for (const auto& [k, v] : classes.items()) {
      // A single value that is not a string refuses the whole body; nothing has been written yet.
      if (!v.is_string()) return bad;
      l.access_classes[k] = v.get<std::string>();
    }
    return Status::Ok();
  });
  if (!read.ok()) return httpx::WriteBadRequest(w, read);
  // Loaded once for the whole list, after the body has been read, so a malformed body is answered
  // without touching this data.
  auto sides = LoadAccessObjectSideDomains(store_.hw.get());
  if (!sides.ok()) return WriteStoreError(w, sides.status());
  // Classes and tags are brought to their canonical form before duplicates are removed and the
  // lists compared. Otherwise a repeat of the stored list in another spelling would look like a
  // change and be refused.
  for (auto& l : given) {
    auto norm = NormalizeTagAccessClasses(*sides, l.access_classes);
    if (!norm.ok()) return httpx::WriteBadRequest(w, norm.status());
    l.tag = text::TrimSpace(l.tag);
    l.access_classes = *norm;
  }
  const auto links = UniquePassTagLinks(given);
  const auto before = TagNames(*current), after = TagNames(links);
  // The names alone are not enough: the same tags with other classes are a change, and on a pass
  // that already has tags it is refused below.
  if (before == after && ClassesByTag(*current) == ClassesByTag(links))
    return WriteJSON(w, 200, Json{{"status", "ok"}});
  // As with access objects, tags can be set only while the pass has none, and no rank lifts this.
  if (!before.empty())
    return WriteError(w, 400,
                      "пропуск — документ: теги доступа неизменяемы, выдайте новый пропуск");
  if (Status st = ReplacePassTagLinks(store_, id, links, serial_); !st.ok())
    return WriteStoreError(w, st);
  journalapi::EventInput ev;
  ev.type_code = "pass.tags.updated";
  ev.summary = "Изменены теги пропуска: ";
  ev.link_sets.push_back({"tags", TagLinkRefs(before), TagLinkRefs(after)});
  // The link sets carry tag names only, so the classes are recorded here.
  ev.context = Json{{"tagAccessClasses", TagAccessClassesAuditMap(links)}};
  Status audited = AuditPassLinks(r, id, std::move(ev), false);
  PublishPermChange(
      "pass_tags_change",
      Json{{"passId", id}, {"tags", after}, {"tagAccessClasses", TagAccessClassesAuditMap(links)}});
  // By now the tags are stored and announced, so this answer reports only the missing journal
  // entry.
  if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
  WriteJSON(w, 200, Json{{"status", "ok"}});
}

}  // namespace acs::permapi
