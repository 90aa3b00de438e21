// HTTP routes of custom person field definitions and field templates: the collection (list,
// create) and one item (read, replace, delete), each change journaled. Custom fields are not in
// the permission slice, so these routes announce no permission change.
#include <functional>

#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/httpx/httpx.h"
#include "svc_back/internal/permapi/perm_resource.h"
#include "svc_back/internal/permapi/person_fields.h"
#include "svc_back/internal/permapi/server.h"

namespace acs::permapi {
namespace {

using httpx::WriteError;
using httpx::WriteJSON;

constexpr std::string_view kDefinitionsPath = "/api/v1/person-field-definitions";
constexpr std::string_view kTemplatesPath = "/api/v1/person-field-templates";
constexpr std::string_view kSearchTemplatesPath = "/api/v1/person-field-search-templates";
constexpr std::string_view kImportTemplatesPath = "/api/v1/person-import-templates";

template <typename T>
Json ListJson(const std::vector<T>& v) {
  Json a = Json::array();
  for (const T& x : v) a.push_back(x.ToJson());
  return a;
}

// One link reference per definition of the template, in its order, labelled with the
// definition's name ("поле <id>" when it is gone).
std::vector<journalapi::LinkRef> FieldLinkRefs(db::Store& s,
                                               const std::optional<PersonFieldTemplateDTO>& t) {
  // Journaled as one side of the template's "fields" link set, so the order of the definitions is
  // kept as the template lists them.
  std::vector<journalapi::LinkRef> out;
  // An absent template gives an empty list: a creation is journaled with no links on the before
  // side, a deletion with none on the after side.
  if (!t) return out;
  for (const PersonFieldTemplateItemDTO& f : t->fields) {
    std::string label = f.name;
    // The template read already joins in the definition's name, so the lookup is needed only when
    // that name is empty. A failed read is treated like a missing definition: for id 7 the label
    // becomes "поле 7" and journaling goes on.
    if (label.empty()) {
      auto def = GetPersonFieldDefinition(s, f.field_definition_id);
      label = def.ok() && *def
                  ? (*def)->name
                  : Sprintf("поле %lld", static_cast<long long>(f.field_definition_id));
    }
    out.push_back({"person_field", std::to_string(f.field_definition_id), label});
  }
  return out;
}

// {"fields": {name: value}, "templateId": id when there is one}: a person's values as journaled.
Json CustomFieldsImage(const PersonCustomFieldsDTO& f) {
  Json fields = Json::object();
  // Keyed by the name stored with the value, not by the definition, so a value that has lost its
  // definition id still shows up in the image.
  for (const PersonFieldValueDTO& v : f.values) fields[v.field_name] = v.value;
  Json j = Json::object();
  j["fields"] = std::move(fields);
  // No template is expressed by leaving the member out, not by writing null.
  if (f.template_id) j["templateId"] = *f.template_id;
  return j;
}

// The field templates before and after, each labelled with its name ("шаблон полей <id>" when
// gone); one label when both are the same.
std::vector<journalapi::ChangeValueLabel> CustomFieldsChangeLabels(db::Store& s,
                                                                   std::optional<int64_t> before,
                                                                   std::optional<int64_t> after) {
  std::vector<journalapi::ChangeValueLabel> out;
  // The before side comes first. Templates 3 and 5 give two labels, 3 and 3 give one, absent and 5
  // give one.
  for (std::optional<int64_t> id : {before, after}) {
    // A person without a template has nothing to label on that side.
    if (!id || *id < 1) continue;
    bool seen = false;
    for (const auto& l : out) seen = seen || l.value == *id;
    if (seen) continue;
    // Read errors fall back to the numbered label as well, so a lookup problem cannot stop the
    // event from being built.
    auto t = GetPersonFieldTemplate(s, *id);
    const std::string label =
        t.ok() && *t ? (*t)->name : Sprintf("шаблон полей %lld", static_cast<long long>(*id));
    out.push_back({"templateId", *id, label});
  }
  return out;
}

}  // namespace

// Builds one event from the old and new values and appends it to the journal; both writing
// handlers call it once the store has accepted the change. `before` is absent when the earlier
// read failed, and the event then carries no old image, while `after` is required. The returned
// status is that of the journal alone, which the callers turn into the audit-failure answer.
Status Server::AuditPersonCustomFields(http::Request& r, int64_t person_id,
                                       const std::optional<PersonCustomFieldsDTO>& before,
                                       const PersonCustomFieldsDTO& after, bool cleanup) {
  journalapi::EventInput ev;
  ev.type_code = "person.fields.updated";
  journalapi::Ref ref = PersonRefByID(store_, person_id);
  // The label has to be read before the reference is moved into `refs` on the next line; in the
  // other order it would come from a moved-from string.
  ev.summary = "Изменены дополнительные поля персоны: " + ref.label;
  ev.refs.push_back(std::move(ref));
  if (before) ev.changes_before = CustomFieldsImage(*before);
  ev.changes_after = CustomFieldsImage(after);
  ev.change_labels = CustomFieldsChangeLabels(
      *store_.db, before ? before->template_id : std::nullopt, after.template_id);
  // The cleanup uses the same event type as an ordinary edit, so this context is what tells the
  // two apart in the journal.
  if (cleanup) ev.context = Json{{"operation", "deleteOutOfTemplate"}};
  return AppendAudit(&r, std::move(ev));
}

// A plain read that journals nothing. An unknown person arrives as ErrNotFound from the store
// function and goes out through WriteStoreError like other store failures.
void Server::HandlePersonCustomFieldsRead(http::ResponseWriter& w, http::Request& r,
                                          int64_t person_id) {
  auto got = GetPersonCustomFields(*store_.db, person_id);
  if (!got.ok()) return WriteStoreError(w, got.status());
  WriteJSON(w, 200, got->ToJson());
}

// Sets a person's field template and the values sent with it. The order matters: decode and check
// the body, remember the old state, store, journal, and only then answer with the state read back
// after the update.
void Server::HandlePersonCustomFields(http::ResponseWriter& w, http::Request& r,
                                      int64_t person_id) {
  db::Store& s = *store_.db;
  Json body;
  if (Status st = httpx::DecodeJSON(r, &body); !st.ok()) return httpx::WriteBadRequest(w, st);
  PersonCustomFieldsUpdate update;
  // A body of the wrong shape is answered 400 here, before the store is touched.
  if (Status st = ReadPersonCustomFieldsUpdate(body, &update); !st.ok())
    return httpx::WriteBadRequest(w, st);
  // Has to run before the update, or the journal would show the new state on both sides. A failed
  // read is not answered here: for an unknown person the update itself returns ErrNotFound, and
  // that becomes the answer.
  auto read = GetPersonCustomFields(s, person_id);
  const std::optional<PersonCustomFieldsDTO> before =
      read.ok() ? std::optional(*read) : std::nullopt;
  std::vector<PersonFieldIssue> issues;
  auto after = UpdatePersonCustomFields(s, person_id, update, &issues);
  // Looked at before `after.ok()`: when there are issues the update has returned an error too, and
  // the general store answer would lose the list that tells the client which field failed and why.
  if (!issues.empty()) {
    Json list = Json::array();
    for (const PersonFieldIssue& i : issues) {
      list.push_back(Json{
          {"fieldDefinitionId", i.field_definition_id}, {"code", i.code}, {"message", i.message}});
    }
    return WriteJSON(w, 400,
                     Json{{"error", std::string(kPersonFieldValidationFailed)},
                          {"code", "person_field_validation"},
                          {"fieldErrors", std::move(list)}});
  }
  if (!after.ok()) return WriteStoreError(w, after.status());
  // The update has finished its own transaction by now, so a journal failure changes the answer
  // and not the stored values.
  if (Status st = AuditPersonCustomFields(r, person_id, before, *after, false); !st.ok()) {
    return httpx::WriteAuditFailure(w, st);
  }
  WriteJSON(w, 200, after->ToJson());
}

// Removes the values that do not belong to the person's current template. It takes no body;
// otherwise it follows the same path as the update, with the old state read first, and marks the
// journal event as a cleanup.
void Server::HandlePersonCustomFieldsOutsideTemplate(http::ResponseWriter& w, http::Request& r,
                                                     int64_t person_id) {
  db::Store& s = *store_.db;
  auto read = GetPersonCustomFields(s, person_id);
  const std::optional<PersonCustomFieldsDTO> before =
      read.ok() ? std::optional(*read) : std::nullopt;
  auto after = DeletePersonCustomFieldsOutsideTemplate(s, person_id);
  if (!after.ok()) return WriteStoreError(w, after.status());
  if (Status st = AuditPersonCustomFields(r, person_id, before, *after, true); !st.ok()) {
    return httpx::WriteAuditFailure(w, st);
  }
  WriteJSON(w, 200, after->ToJson());
}

namespace {

// The id of "<collection>/<id>[/]" as a signed decimal (zero and negative ids are then simply not
// found); anything else answers 400 with `invalid`.
http::ParamType DecimalItemID(std::string invalid) {
  return httpjson::Int64Param(std::move(invalid));
}

}  // namespace

// Registers list, create, read, replace and delete for four kinds of record. Each block has the
// same build order: PermResource supplies the answers and the journal wrapper, then list, get,
// save and remove are filled in, and last the finished resource is moved into HandleSavedResource.
// A callback set after that move would never reach the routes.
void Server::RegisterSavedRecordRoutes(http::Mux& mux) {
  // The callbacks below keep a reference to this store, and the journal callbacks keep `this`, so
  // both must outlive the mux that holds the routes.
  db::Store& s = *store_.db;
  auto ref_of = [](const char* type, int64_t id, const std::string& name) {
    return journalapi::Ref{type, type, std::to_string(id), name};
  };

  auto definitions = PermResource<PersonFieldDefinitionDTO>(
      std::string(kDefinitionsPath), DecimalItemID("invalid fieldDefinitionId"), "person_field",
      {"Создано поле персонала: ", "Изменено поле персонала: ", "Удалено поле персонала: "},
      [this, ref_of](http::Request& r, journalapi::EventInput ev,
                     const std::optional<PersonFieldDefinitionDTO>& before,
                     const std::optional<PersonFieldDefinitionDTO>& after) {
        // A creation has no `before` and a deletion has no `after`, so at least one is set. The
        // new state wins, which means a rename is journaled under the new name.
        const PersonFieldDefinitionDTO& named = after ? *after : *before;
        ev.summary += named.name;
        ev.refs.push_back(ref_of("person_field", named.field_definition_id, named.name));
        if (before) ev.changes_before = before->ToJson();
        if (after) ev.changes_after = after->ToJson();
        return AppendAudit(&r, std::move(ev));
      });
  // The return type is spelled out because the error macro returns a Status while the end returns
  // the vector; without it the lambda's return types would not agree.
  definitions.list = [&s]() -> Result<std::vector<PersonFieldDefinitionDTO>> {
    std::vector<PersonFieldDefinitionDTO> out;
    ACS_RETURN_IF_ERROR(s.Read([&](db::Conn& c) -> Status {
      ACS_ASSIGN_OR_RETURN(out, ListPersonFieldDefinitions(c));
      return Status::Ok();
    }));
    return out;
  };
  definitions.get = [&s](int64_t id) { return GetPersonFieldDefinition(s, id); };
  definitions.save = [&s](http::Request&, std::optional<int64_t> id,
                          const Json& body) -> Result<PersonFieldDefinitionDTO> {
    PersonFieldDefinitionInput in;
    ACS_RETURN_IF_ERROR(ReadPersonFieldDefinitionInput(body, &in));
    // An id, even 0 or a negative one, leads to the update, which finds no such row and returns
    // ErrNotFound. Only a request without an id creates a definition.
    return id ? UpdatePersonFieldDefinition(s, *id, in) : CreatePersonFieldDefinition(s, in);
  };
  definitions.remove = [&s](int64_t id) { return DeletePersonFieldDefinition(s, id); };
  httpjson::HandleSavedResource(mux, std::move(definitions));

  auto templates = PermResource<PersonFieldTemplateDTO>(
      std::string(kTemplatesPath), DecimalItemID("invalid templateId"), "person_field_template",
      {"Создан шаблон полей персоны: ", "Изменён шаблон полей персоны: ",
       "Удалён шаблон полей персоны: "},
      [this, &s, ref_of](http::Request& r, journalapi::EventInput ev,
                         const std::optional<PersonFieldTemplateDTO>& before,
                         const std::optional<PersonFieldTemplateDTO>& after) {
        const PersonFieldTemplateDTO& named = after ? *after : *before;
        ev.summary += named.name;
        ev.refs.push_back(ref_of("person_field_template", named.template_id, named.name));
        // The image leaves the fields out (they are written as null) because the link set below
        // records them, with one labelled reference per definition.
        if (before) ev.changes_before = before->ToJson(false);
        if (after) ev.changes_after = after->ToJson(false);
        ev.link_sets.push_back({"fields", FieldLinkRefs(s, before), FieldLinkRefs(s, after)});
        return AppendAudit(&r, std::move(ev));
      });
  templates.list = [&s]() -> Result<std::vector<PersonFieldTemplateDTO>> {
    std::vector<PersonFieldTemplateDTO> out;
    ACS_RETURN_IF_ERROR(s.Read([&](db::Conn& c) -> Status {
      ACS_ASSIGN_OR_RETURN(out, ListPersonFieldTemplates(c));
      return Status::Ok();
    }));
    return out;
  };
  templates.get = [&s](int64_t id) { return GetPersonFieldTemplate(s, id); };
  templates.save = [&s](http::Request&, std::optional<int64_t> id,
                        const Json& body) -> Result<PersonFieldTemplateDTO> {
    PersonFieldTemplateInput in;
    ACS_RETURN_IF_ERROR(ReadPersonFieldTemplateInput(body, &in));
    // The item route only replaces: id 0 names no template and creates none (a body that fails
    // validation is still answered 400 first).
    if (id && *id == 0) {
      ACS_RETURN_IF_ERROR(
          s.Read([&](db::Conn& c) { return ValidatePersonFieldTemplateInput(c, in).status(); }));
      return ErrNotFound();
    }
    // A request without an id becomes 0, which SavePersonFieldTemplate takes as "insert". The
    // check above is what keeps an item path ending in 0 from creating a template.
    return SavePersonFieldTemplate(s, id.value_or(0), in);
  };
  templates.remove = [&s](int64_t id) { return DeletePersonFieldTemplate(s, id); };
  httpjson::HandleSavedResource(mux, std::move(templates));

  // Search templates: an id that is not a decimal above 0 names none.
  http::ParamType search_id{[](std::string_view seg, int64_t* n) {
                              auto id = text::ParseInt64(seg);
                              // "abc", "0" and "-4" all return false and get the 404 below, where
                              // the other resources answer a non-decimal id with 400. Since 0
                              // never passes, the save callback needs no check of its own for it.
                              if (!id.ok() || *id < 1) return false;
                              *n = *id;
                              return true;
                            },
                            httpjson::ErrorAnswer(404, "not found")};
  auto search = PermResource<PersonFieldSearchTemplateDTO>(
      std::string(kSearchTemplatesPath), std::move(search_id), "person_search_template",
      {"Создан шаблон поиска персон: ", "Изменён шаблон поиска персон: ",
       "Удалён шаблон поиска персон: "},
      [this, ref_of](http::Request& r, journalapi::EventInput ev,
                     const std::optional<PersonFieldSearchTemplateDTO>& before,
                     const std::optional<PersonFieldSearchTemplateDTO>& after) {
        const PersonFieldSearchTemplateDTO& named = after ? *after : *before;
        ev.summary += named.name;
        ev.refs.push_back(ref_of("person_search_template", named.search_template_id, named.name));
        if (before) ev.changes_before = before->ToJson();
        if (after) ev.changes_after = after->ToJson();
        return AppendAudit(&r, std::move(ev));
      });
  // Unlike the two lists above, this store function opens its own read, so no wrapper is needed
  // here.
  search.list = [&s] { return ListPersonFieldSearchTemplates(s); };
  search.get = [&s](int64_t id) { return GetPersonFieldSearchTemplate(s, id); };
  search.save = [&s](http::Request&, std::optional<int64_t> id,
                     const Json& body) -> Result<PersonFieldSearchTemplateDTO> {
    std::string name;
    std::vector<PersonFieldSearchCondition> conditions;
    // `true` makes the reader accept a name beside the conditions; the search route uses the same
    // reader with `false` and no name.
    ACS_RETURN_IF_ERROR(ReadPersonFieldSearchConditions(body, true, &name, &conditions));
    return SavePersonFieldSearchTemplate(s, id.value_or(0), name, conditions);
  };
  search.remove = [&s](int64_t id) { return DeletePersonFieldSearchTemplate(s, id); };
  httpjson::HandleSavedResource(mux, std::move(search));

  auto imports = PermResource<PersonImportTemplateDTO>(
      std::string(kImportTemplatesPath), DecimalItemID("invalid templateId"),
      "person_import_template",
      {"Создан шаблон импорта персонала: ", "Изменён шаблон импорта персонала: ",
       "Удалён шаблон импорта персонала: "},
      [this, ref_of](http::Request& r, journalapi::EventInput ev,
                     const std::optional<PersonImportTemplateDTO>& before,
                     const std::optional<PersonImportTemplateDTO>& after) {
        const PersonImportTemplateDTO& named = after ? *after : *before;
        ev.summary += named.name;
        ev.refs.push_back(ref_of("person_import_template", named.template_id, named.name));
        // The journal image holds just the name and the settings as their stored text, so the
        // timestamps do not show up as changes.
        auto image = [](const PersonImportTemplateDTO& t) {
          return Json{{"name", t.name}, {"settings", t.settings_json}};
        };
        if (before) ev.changes_before = image(*before);
        if (after) ev.changes_after = image(*after);
        return AppendAudit(&r, std::move(ev));
      });
  imports.list = [&s] { return ListPersonImportTemplates(s); };
  imports.get = [&s](int64_t id) { return GetPersonImportTemplate(s, id); };
  imports.save = [&s](http::Request&, std::optional<int64_t> id,
                      const Json& body) -> Result<PersonImportTemplateDTO> {
    std::string name, settings;
    ACS_RETURN_IF_ERROR(ReadPersonImportTemplateInput(body, &name, &settings));
    // The item route only replaces: id 0 names no template and creates none.
    if (id && *id == 0) return ErrNotFound();
    // As with field templates, 0 means "insert" to the store function and can come only from a
    // request without an id.
    return SavePersonImportTemplate(s, id.value_or(0), name, settings);
  };
  imports.remove = [&s](int64_t id) { return DeletePersonImportTemplate(s, id); };
  httpjson::HandleSavedResource(mux, std::move(imports));
}

}  // namespace acs::permapi

namespace acs::permapi {
namespace {

// The saved-search path begins with the same letters but goes on with "-templates" in the same
// segment, so the subtree pattern "<path>/" registered below does not cover it.
constexpr std::string_view kSearchPath = "/api/v1/person-field-search";

}  // namespace

// Registers the search itself, which is a POST because the conditions travel in the body, and a
// catch-all that answers 404 for paths below it.
void Server::RegisterPersonFieldSearchRoute(http::Mux& mux) {
  http::RouteOptions search;
  search.trailing_slash = true;
  mux.Handle("POST " + std::string(kSearchPath),
             http::BindHandler(this, &Server::HandlePersonFieldSearch), search);
  // Below the search there is nothing.
  mux.Handle(std::string(kSearchPath) + "/", httpjson::ErrorAnswer(404, "not found"));
}

// Runs a search without saving or journaling anything. The answer lists person ids in ascending
// order, and a search that matches nobody is a 200 with an empty list.
void Server::HandlePersonFieldSearch(http::ResponseWriter& w, http::Request& r) {
  Json body;
  if (Status st = httpx::DecodeJSON(r, &body); !st.ok()) return httpx::WriteBadRequest(w, st);
  std::vector<PersonFieldSearchCondition> conditions;
  // This checks only the shape of the body. Unknown fields, blank values and a wrong number of
  // conditions are found by SearchPersonsByFields and answered through WriteStoreError.
  if (Status st = ReadPersonFieldSearchConditions(body, false, nullptr, &conditions); !st.ok()) {
    return httpx::WriteBadRequest(w, st);
  }
  auto ids = SearchPersonsByFields(*store_.db, conditions);
  if (!ids.ok()) return WriteStoreError(w, ids.status());
  WriteJSON(w, 200, Json{{"personIds", *ids}});
}

}  // namespace acs::permapi
