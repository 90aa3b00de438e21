// HTTP routes of custom person field definitions and field templates: the collection (list,
// create) and one item (read, replace, delete), each change journaled. Custom fields are not in
// the permission slice, so these routes announce no permission change.
#include <functional>

#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/httpx/httpx.h"
#include "svc_back/internal/permapi/person_fields.h"
#include "svc_back/internal/permapi/server.h"

namespace acs::permapi {
namespace {

using httpx::WriteError;
using httpx::WriteJSON;

constexpr std::string_view kDefinitionsPath = "/api/v1/person-field-definitions";
constexpr std::string_view kTemplatesPath = "/api/v1/person-field-templates";

bool IsCollectionPath(std::string_view path, std::string_view collection) {
  return path == collection || (path.size() == collection.size() + 1 &&
                                path.starts_with(collection) && path.back() == '/');
}

template <typename T>
Json ListJson(const std::vector<T>& v) {
  Json a = Json::array();
  for (const T& x : v) a.push_back(x.ToJson());
  return a;
}

// One link reference per definition of the template, in its order, labelled with the
// definition's name ("поле <id>" when it is gone).
std::vector<journal::LinkRef> FieldLinkRefs(db::Store& s,
                                            const std::optional<PersonFieldTemplateDTO>& t) {
  std::vector<journal::LinkRef> out;
  if (!t) return out;
  for (const PersonFieldTemplateItemDTO& f : t->fields) {
    std::string label = f.name;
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
  for (const PersonFieldValueDTO& v : f.values) fields[v.field_name] = v.value;
  Json j = Json::object();
  j["fields"] = std::move(fields);
  if (f.template_id) j["templateId"] = *f.template_id;
  return j;
}

// The field templates before and after, each labelled with its name ("шаблон полей <id>" when
// gone); one label when both are the same.
std::vector<journal::ChangeValueLabel> CustomFieldsChangeLabels(db::Store& s,
                                                                std::optional<int64_t> before,
                                                                std::optional<int64_t> after) {
  std::vector<journal::ChangeValueLabel> out;
  for (std::optional<int64_t> id : {before, after}) {
    if (!id || *id < 1) continue;
    bool seen = false;
    for (const auto& l : out) seen = seen || l.value == *id;
    if (seen) continue;
    auto t = GetPersonFieldTemplate(s, *id);
    const std::string label =
        t.ok() && *t ? (*t)->name : Sprintf("шаблон полей %lld", static_cast<long long>(*id));
    out.push_back({"templateId", *id, label});
  }
  return out;
}

}  // namespace

Status Server::AuditPersonCustomFields(http::Request& r, int64_t person_id,
                                       const std::optional<PersonCustomFieldsDTO>& before,
                                       const PersonCustomFieldsDTO& after, bool cleanup) {
  journal::EventInput ev;
  ev.type_code = "person.fields.updated";
  journal::Ref ref = PersonRefByID(store_, person_id);
  ev.summary = "Изменены дополнительные поля персоны: " + ref.label;
  ev.refs.push_back(std::move(ref));
  if (before) ev.changes_before = CustomFieldsImage(*before);
  ev.changes_after = CustomFieldsImage(after);
  ev.change_labels = CustomFieldsChangeLabels(
      *store_.db, before ? before->template_id : std::nullopt, after.template_id);
  if (cleanup) ev.context = Json{{"operation", "deleteOutOfTemplate"}};
  return AppendAudit(&r, std::move(ev));
}

void Server::HandlePersonCustomFields(http::ResponseWriter& w, http::Request& r,
                                      int64_t person_id) {
  db::Store& s = *store_.db;
  if (r.method == "GET") {
    auto got = GetPersonCustomFields(s, person_id);
    if (!got.ok()) return WriteStoreError(w, got.status());
    return WriteJSON(w, 200, got->ToJson());
  }
  if (r.method != "PUT") return WriteMethodNotAllowed(w);
  Json body;
  if (Status st = httpx::DecodeJSON(r, &body); !st.ok()) return WriteError(w, 400, st.message());
  PersonCustomFieldsUpdate update;
  if (Status st = ReadPersonCustomFieldsUpdate(body, &update); !st.ok())
    return WriteError(w, 400, st.message());
  auto read = GetPersonCustomFields(s, person_id);
  const std::optional<PersonCustomFieldsDTO> before =
      read.ok() ? std::optional(*read) : std::nullopt;
  std::vector<PersonFieldIssue> issues;
  auto after = UpdatePersonCustomFields(s, person_id, update, &issues);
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
  if (Status st = AuditPersonCustomFields(r, person_id, before, *after, false); !st.ok()) {
    return httpx::WriteAuditFailure(w, st);
  }
  WriteJSON(w, 200, after->ToJson());
}

void Server::HandlePersonCustomFieldsOutsideTemplate(http::ResponseWriter& w, http::Request& r,
                                                     int64_t person_id) {
  if (r.method != "DELETE") return WriteMethodNotAllowed(w);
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

// A resource of saved records under one collection path: list and create on the collection, read,
// replace and delete on an item, each change journaled with the record before and after.
template <typename DTO>
struct SavedResource {
  std::string_view collection;
  // The item's id from the path, or the answer to a path that names none.
  std::function<std::optional<int64_t>(std::string_view path, http::ResponseWriter& w)> item_id;
  std::function<Result<std::vector<DTO>>()> list;
  std::function<Result<std::optional<DTO>>(int64_t id)> get;
  // Creates (id 0) or replaces from the decoded body; a body the record does not read fails with
  // kInvalidArgument and its message, before anything is stored.
  std::function<Result<DTO>(int64_t id, const Json& body)> save;
  std::function<Status(int64_t id)> remove;
  std::function<Status(const char* type, const char* summary, const std::optional<DTO>& before,
                       const std::optional<DTO>& after)>
      audit;
  const char* type_prefix;  // "person_field" gives "person_field.created" and so on
  const char* created_summary;
  const char* updated_summary;
  const char* deleted_summary;
};

template <typename DTO>
void ServeSavedResource(http::ResponseWriter& w, http::Request& r, const SavedResource<DTO>& res) {
  const std::string prefix = res.type_prefix;
  auto journaled = [&](const char* what, const char* summary, const std::optional<DTO>& before,
                       const std::optional<DTO>& after) {
    return res.audit((prefix + what).c_str(), summary, before, after);
  };
  auto body = [&](Json* out) { return httpx::DecodeJSON(r, out); };
  if (IsCollectionPath(r.path, res.collection)) {
    if (r.method == "GET") {
      auto list = res.list();
      if (!list.ok()) return WriteStoreError(w, list.status());
      return WriteJSON(w, 200, ListJson(*list));
    }
    if (r.method != "POST") return WriteMethodNotAllowed(w);
    Json in;
    if (Status st = body(&in); !st.ok()) return WriteError(w, 400, st.message());
    auto saved = res.save(0, in);
    if (!saved.ok()) return WriteStoreError(w, saved.status());
    if (Status st = journaled(".created", res.created_summary, std::nullopt, *saved); !st.ok()) {
      return httpx::WriteAuditFailure(w, st);
    }
    return WriteJSON(w, 201, saved->ToJson());
  }
  const std::optional<int64_t> id = res.item_id(r.path, w);
  if (!id) return;
  if (r.method == "GET") {
    return WriteItemOr404(w, res.get(*id), [](const DTO& d) { return d.ToJson(); });
  }
  if (r.method == "PUT") {
    Json in;
    if (Status st = body(&in); !st.ok()) return WriteError(w, 400, st.message());
    auto read = res.get(*id);
    const std::optional<DTO> before = read.ok() ? *read : std::nullopt;
    auto saved = res.save(*id, in);
    if (!saved.ok()) return WriteStoreError(w, saved.status());
    if (Status st = journaled(".updated", res.updated_summary, before, *saved); !st.ok()) {
      return httpx::WriteAuditFailure(w, st);
    }
    return WriteJSON(w, 200, saved->ToJson());
  }
  if (r.method == "DELETE") {
    auto read = res.get(*id);
    const std::optional<DTO> before = read.ok() ? *read : std::nullopt;
    if (Status st = res.remove(*id); !st.ok()) return WriteStoreError(w, st);
    if (before) {
      if (Status st = journaled(".deleted", res.deleted_summary, before, std::nullopt); !st.ok()) {
        return httpx::WriteAuditFailure(w, st);
      }
    }
    return WriteJSON(w, 200, Json{{"status", "ok"}});
  }
  WriteMethodNotAllowed(w);
}

// The id of "<collection>/<id>[/]" as a signed decimal (zero and negative ids are then simply not
// found); anything else answers 400 with `invalid`.
std::function<std::optional<int64_t>(std::string_view, http::ResponseWriter&)> DecimalItemID(
    std::string_view collection, std::string invalid) {
  return [collection, invalid = std::move(invalid)](
             std::string_view path, http::ResponseWriter& w) -> std::optional<int64_t> {
    auto id = LastPathInt64(path, collection);
    if (!id.ok()) {
      WriteError(w, 400, invalid);
      return std::nullopt;
    }
    return *id;
  };
}

}  // namespace

void Server::HandlePersonFieldDefinitions(http::ResponseWriter& w, http::Request& r) {
  db::Store& s = *store_.db;
  SavedResource<PersonFieldDefinitionDTO> res;
  res.collection = kDefinitionsPath;
  res.item_id = DecimalItemID(kDefinitionsPath, "invalid fieldDefinitionId");
  res.list = [&]() -> Result<std::vector<PersonFieldDefinitionDTO>> {
    std::vector<PersonFieldDefinitionDTO> out;
    ACS_RETURN_IF_ERROR(s.Read([&](db::Conn& c) -> Status {
      ACS_ASSIGN_OR_RETURN(out, ListPersonFieldDefinitions(c));
      return Status::Ok();
    }));
    return out;
  };
  res.get = [&](int64_t id) { return GetPersonFieldDefinition(s, id); };
  res.save = [&](int64_t id, const Json& body) -> Result<PersonFieldDefinitionDTO> {
    PersonFieldDefinitionInput in;
    ACS_RETURN_IF_ERROR(ReadPersonFieldDefinitionInput(body, &in));
    return id == 0 ? CreatePersonFieldDefinition(s, in) : UpdatePersonFieldDefinition(s, id, in);
  };
  res.remove = [&](int64_t id) { return DeletePersonFieldDefinition(s, id); };
  res.audit = [&](const char* type, const char* summary,
                  const std::optional<PersonFieldDefinitionDTO>& before,
                  const std::optional<PersonFieldDefinitionDTO>& after) {
    const PersonFieldDefinitionDTO& named = after ? *after : *before;
    journal::EventInput ev;
    ev.type_code = type;
    ev.summary = summary + named.name;
    ev.refs.push_back(
        {"person_field", "person_field", std::to_string(named.field_definition_id), named.name});
    if (before) ev.changes_before = before->ToJson();
    if (after) ev.changes_after = after->ToJson();
    return AppendAudit(&r, std::move(ev));
  };
  res.type_prefix = "person_field";
  res.created_summary = "Создано поле персонала: ";
  res.updated_summary = "Изменено поле персонала: ";
  res.deleted_summary = "Удалено поле персонала: ";
  ServeSavedResource(w, r, res);
}

void Server::HandlePersonFieldTemplates(http::ResponseWriter& w, http::Request& r) {
  db::Store& s = *store_.db;
  SavedResource<PersonFieldTemplateDTO> res;
  res.collection = kTemplatesPath;
  res.item_id = DecimalItemID(kTemplatesPath, "invalid templateId");
  res.list = [&]() -> Result<std::vector<PersonFieldTemplateDTO>> {
    std::vector<PersonFieldTemplateDTO> out;
    ACS_RETURN_IF_ERROR(s.Read([&](db::Conn& c) -> Status {
      ACS_ASSIGN_OR_RETURN(out, ListPersonFieldTemplates(c));
      return Status::Ok();
    }));
    return out;
  };
  res.get = [&](int64_t id) { return GetPersonFieldTemplate(s, id); };
  res.save = [&](int64_t id, const Json& body) -> Result<PersonFieldTemplateDTO> {
    PersonFieldTemplateInput in;
    ACS_RETURN_IF_ERROR(ReadPersonFieldTemplateInput(body, &in));
    // The item route only replaces: id 0 names no template and creates none (a body that fails
    // validation is still answered 400 first).
    if (id == 0 && r.method == "PUT") {
      ACS_RETURN_IF_ERROR(
          s.Read([&](db::Conn& c) { return ValidatePersonFieldTemplateInput(c, in).status(); }));
      return ErrNotFound();
    }
    return SavePersonFieldTemplate(s, id, in);
  };
  res.remove = [&](int64_t id) { return DeletePersonFieldTemplate(s, id); };
  res.audit = [&](const char* type, const char* summary,
                  const std::optional<PersonFieldTemplateDTO>& before,
                  const std::optional<PersonFieldTemplateDTO>& after) {
    const PersonFieldTemplateDTO& named = after ? *after : *before;
    journal::EventInput ev;
    ev.type_code = type;
    ev.summary = summary + named.name;
    ev.refs.push_back({"person_field_template", "person_field_template",
                       std::to_string(named.template_id), named.name});
    if (before) ev.changes_before = before->ToJson(false);
    if (after) ev.changes_after = after->ToJson(false);
    ev.link_sets.push_back({"fields", FieldLinkRefs(s, before), FieldLinkRefs(s, after)});
    return AppendAudit(&r, std::move(ev));
  };
  res.type_prefix = "person_field_template";
  res.created_summary = "Создан шаблон полей персоны: ";
  res.updated_summary = "Изменён шаблон полей персоны: ";
  res.deleted_summary = "Удалён шаблон полей персоны: ";
  ServeSavedResource(w, r, res);
}

}  // namespace acs::permapi

namespace acs::permapi {
namespace {

constexpr std::string_view kSearchPath = "/api/v1/person-field-search";
constexpr std::string_view kSearchTemplatesPath = "/api/v1/person-field-search-templates";

// The id of "<search templates>/<id>[/]": a decimal above 0; anything else is none.
std::optional<int64_t> SearchTemplatePathID(std::string_view path) {
  if (path.starts_with(kSearchTemplatesPath)) path.remove_prefix(kSearchTemplatesPath.size());
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path.find('/') != std::string_view::npos) return std::nullopt;
  auto id = text::ParseInt64(path);
  if (!id.ok() || *id < 1) return std::nullopt;
  return *id;
}

}  // namespace

void Server::HandlePersonFieldSearch(http::ResponseWriter& w, http::Request& r) {
  if (!IsCollectionPath(r.path, kSearchPath)) return WriteError(w, 404, "not found");
  if (r.method != "POST") return WriteMethodNotAllowed(w);
  Json body;
  if (Status st = httpx::DecodeJSON(r, &body); !st.ok()) return WriteError(w, 400, st.message());
  std::vector<PersonFieldSearchCondition> conditions;
  if (Status st = ReadPersonFieldSearchConditions(body, false, nullptr, &conditions); !st.ok()) {
    return WriteError(w, 400, st.message());
  }
  auto ids = SearchPersonsByFields(*store_.db, conditions);
  if (!ids.ok()) return WriteStoreError(w, ids.status());
  WriteJSON(w, 200, Json{{"personIds", *ids}});
}

void Server::HandlePersonFieldSearchTemplates(http::ResponseWriter& w, http::Request& r) {
  db::Store& s = *store_.db;
  SavedResource<PersonFieldSearchTemplateDTO> res;
  res.collection = kSearchTemplatesPath;
  res.item_id = [](std::string_view path, http::ResponseWriter& w) {
    std::optional<int64_t> id = SearchTemplatePathID(path);
    if (!id) WriteError(w, 404, "not found");
    return id;
  };
  res.list = [&] { return ListPersonFieldSearchTemplates(s); };
  res.get = [&](int64_t id) { return GetPersonFieldSearchTemplate(s, id); };
  res.save = [&](int64_t id, const Json& body) -> Result<PersonFieldSearchTemplateDTO> {
    std::string name;
    std::vector<PersonFieldSearchCondition> conditions;
    ACS_RETURN_IF_ERROR(ReadPersonFieldSearchConditions(body, true, &name, &conditions));
    return SavePersonFieldSearchTemplate(s, id, name, conditions);
  };
  res.remove = [&](int64_t id) { return DeletePersonFieldSearchTemplate(s, id); };
  res.audit = [&](const char* type, const char* summary,
                  const std::optional<PersonFieldSearchTemplateDTO>& before,
                  const std::optional<PersonFieldSearchTemplateDTO>& after) {
    const PersonFieldSearchTemplateDTO& named = after ? *after : *before;
    journal::EventInput ev;
    ev.type_code = type;
    ev.summary = summary + named.name;
    ev.refs.push_back({"person_search_template", "person_search_template",
                       std::to_string(named.search_template_id), named.name});
    if (before) ev.changes_before = before->ToJson();
    if (after) ev.changes_after = after->ToJson();
    return AppendAudit(&r, std::move(ev));
  };
  res.type_prefix = "person_search_template";
  res.created_summary = "Создан шаблон поиска персон: ";
  res.updated_summary = "Изменён шаблон поиска персон: ";
  res.deleted_summary = "Удалён шаблон поиска персон: ";
  ServeSavedResource(w, r, res);
}

void Server::HandlePersonImportTemplates(http::ResponseWriter& w, http::Request& r) {
  constexpr std::string_view kImportTemplatesPath = "/api/v1/person-import-templates";
  db::Store& s = *store_.db;
  SavedResource<PersonImportTemplateDTO> res;
  res.collection = kImportTemplatesPath;
  res.item_id = DecimalItemID(kImportTemplatesPath, "invalid templateId");
  res.list = [&] { return ListPersonImportTemplates(s); };
  res.get = [&](int64_t id) { return GetPersonImportTemplate(s, id); };
  res.save = [&](int64_t id, const Json& body) -> Result<PersonImportTemplateDTO> {
    std::string name, settings;
    ACS_RETURN_IF_ERROR(ReadPersonImportTemplateInput(body, &name, &settings));
    // The item route only replaces: id 0 names no template and creates none.
    if (id == 0 && r.method == "PUT") return ErrNotFound();
    return SavePersonImportTemplate(s, id, name, settings);
  };
  res.remove = [&](int64_t id) { return DeletePersonImportTemplate(s, id); };
  res.audit = [&](const char* type, const char* summary,
                  const std::optional<PersonImportTemplateDTO>& before,
                  const std::optional<PersonImportTemplateDTO>& after) {
    const PersonImportTemplateDTO& named = after ? *after : *before;
    journal::EventInput ev;
    ev.type_code = type;
    ev.summary = summary + named.name;
    ev.refs.push_back({"person_import_template", "person_import_template",
                       std::to_string(named.template_id), named.name});
    auto image = [](const PersonImportTemplateDTO& t) {
      return Json{{"name", t.name}, {"settings", t.settings_json}};
    };
    if (before) ev.changes_before = image(*before);
    if (after) ev.changes_after = image(*after);
    return AppendAudit(&r, std::move(ev));
  };
  res.type_prefix = "person_import_template";
  res.created_summary = "Создан шаблон импорта персонала: ";
  res.updated_summary = "Изменён шаблон импорта персонала: ";
  res.deleted_summary = "Удалён шаблон импорта персонала: ";
  ServeSavedResource(w, r, res);
}

}  // namespace acs::permapi
