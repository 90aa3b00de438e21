// HTTP routes of custom person field definitions and field templates: the collection (list,
// create) and one item (read, replace, delete), each change journaled. Custom fields are not in
// the permission slice, so these routes announce no permission change.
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
  return path == collection || (path.size() == collection.size() + 1 && path.starts_with(collection) &&
                                path.back() == '/');
}

template <typename T>
Json ListJson(const std::vector<T>& v) {
  Json a = Json::array();
  for (const T& x : v) a.push_back(x.ToJson());
  return a;
}

// One link reference per definition of the template, in its order, labelled with the
// definition's name ("поле <id>" when it is gone).
std::vector<journal::LinkRef> FieldLinkRefs(db::Store& s, const std::optional<PersonFieldTemplateDTO>& t) {
  std::vector<journal::LinkRef> out;
  if (!t) return out;
  for (const PersonFieldTemplateItemDTO& f : t->fields) {
    std::string label = f.name;
    if (label.empty()) {
      auto def = GetPersonFieldDefinition(s, f.field_definition_id);
      label = def.ok() && *def ? (*def)->name : Sprintf("поле %lld", static_cast<long long>(f.field_definition_id));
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
std::vector<journal::ChangeValueLabel> CustomFieldsChangeLabels(db::Store& s, std::optional<int64_t> before,
                                                                std::optional<int64_t> after) {
  std::vector<journal::ChangeValueLabel> out;
  for (std::optional<int64_t> id : {before, after}) {
    if (!id || *id < 1) continue;
    bool seen = false;
    for (const auto& l : out) seen = seen || l.value == *id;
    if (seen) continue;
    auto t = GetPersonFieldTemplate(s, *id);
    const std::string label = t.ok() && *t ? (*t)->name : Sprintf("шаблон полей %lld", static_cast<long long>(*id));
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
  ev.change_labels = CustomFieldsChangeLabels(*store_.db, before ? before->template_id : std::nullopt, after.template_id);
  if (cleanup) ev.context = Json{{"operation", "deleteOutOfTemplate"}};
  return AppendAudit(&r, std::move(ev));
}

void Server::HandlePersonCustomFields(http::ResponseWriter& w, http::Request& r, int64_t person_id) {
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
  if (Status st = ReadPersonCustomFieldsUpdate(body, &update); !st.ok()) return WriteError(w, 400, st.message());
  auto read = GetPersonCustomFields(s, person_id);
  const std::optional<PersonCustomFieldsDTO> before = read.ok() ? std::optional(*read) : std::nullopt;
  std::vector<PersonFieldIssue> issues;
  auto after = UpdatePersonCustomFields(s, person_id, update, &issues);
  if (!issues.empty()) {
    Json list = Json::array();
    for (const PersonFieldIssue& i : issues) {
      list.push_back(Json{{"fieldDefinitionId", i.field_definition_id}, {"code", i.code}, {"message", i.message}});
    }
    return WriteJSON(w, 400, Json{{"error", std::string(kPersonFieldValidationFailed)},
                                  {"code", "person_field_validation"},
                                  {"fieldErrors", std::move(list)}});
  }
  if (!after.ok()) return WriteStoreError(w, after.status());
  if (Status st = AuditPersonCustomFields(r, person_id, before, *after, false); !st.ok()) {
    return httpx::WriteAuditFailure(w, st);
  }
  WriteJSON(w, 200, after->ToJson());
}

void Server::HandlePersonCustomFieldsOutsideTemplate(http::ResponseWriter& w, http::Request& r, int64_t person_id) {
  if (r.method != "DELETE") return WriteMethodNotAllowed(w);
  db::Store& s = *store_.db;
  auto read = GetPersonCustomFields(s, person_id);
  const std::optional<PersonCustomFieldsDTO> before = read.ok() ? std::optional(*read) : std::nullopt;
  auto after = DeletePersonCustomFieldsOutsideTemplate(s, person_id);
  if (!after.ok()) return WriteStoreError(w, after.status());
  if (Status st = AuditPersonCustomFields(r, person_id, before, *after, true); !st.ok()) {
    return httpx::WriteAuditFailure(w, st);
  }
  WriteJSON(w, 200, after->ToJson());
}

void Server::HandlePersonFieldDefinitions(http::ResponseWriter& w, http::Request& r) {
  db::Store& s = *store_.db;
  auto audit = [&](const char* type, const char* summary, const std::optional<PersonFieldDefinitionDTO>& before,
                   const std::optional<PersonFieldDefinitionDTO>& after) {
    const PersonFieldDefinitionDTO& named = after ? *after : *before;
    journal::EventInput ev;
    ev.type_code = type;
    ev.summary = summary + named.name;
    ev.refs.push_back({"person_field", "person_field", std::to_string(named.field_definition_id), named.name});
    if (before) ev.changes_before = before->ToJson();
    if (after) ev.changes_after = after->ToJson();
    return AppendAudit(&r, std::move(ev));
  };
  auto read_body = [&](PersonFieldDefinitionInput* in) -> Status {
    Json body;
    ACS_RETURN_IF_ERROR(httpx::DecodeJSON(r, &body));
    return ReadPersonFieldDefinitionInput(body, in);
  };

  if (IsCollectionPath(r.path, kDefinitionsPath)) {
    if (r.method == "GET") {
      Result<std::vector<PersonFieldDefinitionDTO>> list = std::vector<PersonFieldDefinitionDTO>{};
      Status st = s.Read([&](db::Conn& c) {
        list = ListPersonFieldDefinitions(c);
        return list.status();
      });
      if (!st.ok()) return WriteStoreError(w, st);
      return WriteJSON(w, 200, ListJson(*list));
    }
    if (r.method != "POST") return WriteMethodNotAllowed(w);
    PersonFieldDefinitionInput in;
    if (Status st = read_body(&in); !st.ok()) return WriteError(w, 400, st.message());
    auto created = CreatePersonFieldDefinition(s, in);
    if (!created.ok()) return WriteStoreError(w, created.status());
    if (Status st = audit("person_field.created", "Создано поле персонала: ", std::nullopt, *created); !st.ok()) {
      return httpx::WriteAuditFailure(w, st);
    }
    return WriteJSON(w, 201, created->ToJson());
  }

  auto id = LastPathInt64(r.path, kDefinitionsPath);
  if (!id.ok()) return WriteError(w, 400, "invalid fieldDefinitionId");
  if (r.method == "GET") {
    return WriteItemOr404(w, GetPersonFieldDefinition(s, *id),
                          [](const PersonFieldDefinitionDTO& d) { return d.ToJson(); });
  }
  if (r.method == "PUT") {
    PersonFieldDefinitionInput in;
    if (Status st = read_body(&in); !st.ok()) return WriteError(w, 400, st.message());
    auto read = GetPersonFieldDefinition(s, *id);
    const std::optional<PersonFieldDefinitionDTO> before = read.ok() ? *read : std::nullopt;
    auto updated = UpdatePersonFieldDefinition(s, *id, in);
    if (!updated.ok()) return WriteStoreError(w, updated.status());
    if (Status st = audit("person_field.updated", "Изменено поле персонала: ", before, *updated); !st.ok()) {
      return httpx::WriteAuditFailure(w, st);
    }
    return WriteJSON(w, 200, updated->ToJson());
  }
  if (r.method == "DELETE") {
    auto read = GetPersonFieldDefinition(s, *id);
    const std::optional<PersonFieldDefinitionDTO> before = read.ok() ? *read : std::nullopt;
    if (Status st = DeletePersonFieldDefinition(s, *id); !st.ok()) return WriteStoreError(w, st);
    if (before) {
      if (Status st = audit("person_field.deleted", "Удалено поле персонала: ", before, std::nullopt); !st.ok()) {
        return httpx::WriteAuditFailure(w, st);
      }
    }
    return WriteJSON(w, 200, Json{{"status", "ok"}});
  }
  WriteMethodNotAllowed(w);
}

void Server::HandlePersonFieldTemplates(http::ResponseWriter& w, http::Request& r) {
  db::Store& s = *store_.db;
  auto audit = [&](const char* type, const char* summary, const std::optional<PersonFieldTemplateDTO>& before,
                   const std::optional<PersonFieldTemplateDTO>& after) {
    const PersonFieldTemplateDTO& named = after ? *after : *before;
    journal::EventInput ev;
    ev.type_code = type;
    ev.summary = summary + named.name;
    ev.refs.push_back({"person_field_template", "person_field_template", std::to_string(named.template_id), named.name});
    if (before) ev.changes_before = before->ToJson(false);
    if (after) ev.changes_after = after->ToJson(false);
    ev.link_sets.push_back({"fields", FieldLinkRefs(s, before), FieldLinkRefs(s, after)});
    return AppendAudit(&r, std::move(ev));
  };
  auto read_body = [&](PersonFieldTemplateInput* in) -> Status {
    Json body;
    ACS_RETURN_IF_ERROR(httpx::DecodeJSON(r, &body));
    return ReadPersonFieldTemplateInput(body, in);
  };

  if (IsCollectionPath(r.path, kTemplatesPath)) {
    if (r.method == "GET") {
      Result<std::vector<PersonFieldTemplateDTO>> list = std::vector<PersonFieldTemplateDTO>{};
      Status st = s.Read([&](db::Conn& c) {
        list = ListPersonFieldTemplates(c);
        return list.status();
      });
      if (!st.ok()) return WriteStoreError(w, st);
      return WriteJSON(w, 200, ListJson(*list));
    }
    if (r.method != "POST") return WriteMethodNotAllowed(w);
    PersonFieldTemplateInput in;
    if (Status st = read_body(&in); !st.ok()) return WriteError(w, 400, st.message());
    auto created = SavePersonFieldTemplate(s, 0, in);
    if (!created.ok()) return WriteStoreError(w, created.status());
    if (Status st = audit("person_field_template.created", "Создан шаблон полей персоны: ", std::nullopt, *created);
        !st.ok()) {
      return httpx::WriteAuditFailure(w, st);
    }
    return WriteJSON(w, 201, created->ToJson());
  }

  auto id = LastPathInt64(r.path, kTemplatesPath);
  if (!id.ok()) return WriteError(w, 400, "invalid templateId");
  if (r.method == "GET") {
    return WriteItemOr404(w, GetPersonFieldTemplate(s, *id),
                          [](const PersonFieldTemplateDTO& t) { return t.ToJson(); });
  }
  if (r.method == "PUT") {
    PersonFieldTemplateInput in;
    if (Status st = read_body(&in); !st.ok()) return WriteError(w, 400, st.message());
    // The item route only replaces: id 0 names no template and creates none (a body that fails
    // validation is still answered 400 first).
    if (*id == 0) {
      Status valid = s.Read([&](db::Conn& c) { return ValidatePersonFieldTemplateInput(c, in).status(); });
      return valid.ok() ? WriteError(w, 404, "not found") : WriteStoreError(w, valid);
    }
    auto read = GetPersonFieldTemplate(s, *id);
    const std::optional<PersonFieldTemplateDTO> before = read.ok() ? *read : std::nullopt;
    auto saved = SavePersonFieldTemplate(s, *id, in);
    if (!saved.ok()) return WriteStoreError(w, saved.status());
    if (Status st = audit("person_field_template.updated", "Изменён шаблон полей персоны: ", before, *saved); !st.ok()) {
      return httpx::WriteAuditFailure(w, st);
    }
    return WriteJSON(w, 200, saved->ToJson());
  }
  if (r.method == "DELETE") {
    auto read = GetPersonFieldTemplate(s, *id);
    const std::optional<PersonFieldTemplateDTO> before = read.ok() ? *read : std::nullopt;
    if (Status st = DeletePersonFieldTemplate(s, *id); !st.ok()) return WriteStoreError(w, st);
    if (before) {
      if (Status st = audit("person_field_template.deleted", "Удалён шаблон полей персоны: ", before, std::nullopt);
          !st.ok()) {
        return httpx::WriteAuditFailure(w, st);
      }
    }
    return WriteJSON(w, 200, Json{{"status", "ok"}});
  }
  WriteMethodNotAllowed(w);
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
  auto audit = [&](const char* type, const char* summary, const std::optional<PersonFieldSearchTemplateDTO>& before,
                   const std::optional<PersonFieldSearchTemplateDTO>& after) {
    const PersonFieldSearchTemplateDTO& named = after ? *after : *before;
    journal::EventInput ev;
    ev.type_code = type;
    ev.summary = summary + named.name;
    ev.refs.push_back({"person_search_template", "person_search_template", std::to_string(named.search_template_id),
                       named.name});
    if (before) ev.changes_before = before->ToJson();
    if (after) ev.changes_after = after->ToJson();
    return AppendAudit(&r, std::move(ev));
  };
  auto read_body = [&](std::string* name, std::vector<PersonFieldSearchCondition>* conditions) -> Status {
    Json body;
    ACS_RETURN_IF_ERROR(httpx::DecodeJSON(r, &body));
    return ReadPersonFieldSearchConditions(body, true, name, conditions);
  };

  if (IsCollectionPath(r.path, kSearchTemplatesPath)) {
    if (r.method == "GET") {
      auto list = ListPersonFieldSearchTemplates(s);
      if (!list.ok()) return WriteStoreError(w, list.status());
      return WriteJSON(w, 200, ListJson(*list));
    }
    if (r.method != "POST") return WriteMethodNotAllowed(w);
    std::string name;
    std::vector<PersonFieldSearchCondition> conditions;
    if (Status st = read_body(&name, &conditions); !st.ok()) return WriteError(w, 400, st.message());
    auto saved = SavePersonFieldSearchTemplate(s, 0, name, conditions);
    if (!saved.ok()) return WriteStoreError(w, saved.status());
    if (Status st = audit("person_search_template.created", "Создан шаблон поиска персон: ", std::nullopt, *saved);
        !st.ok()) {
      return httpx::WriteAuditFailure(w, st);
    }
    return WriteJSON(w, 201, saved->ToJson());
  }
  const std::optional<int64_t> id = SearchTemplatePathID(r.path);
  if (!id) return WriteError(w, 404, "not found");
  if (r.method == "GET") {
    return WriteItemOr404(w, GetPersonFieldSearchTemplate(s, *id),
                          [](const PersonFieldSearchTemplateDTO& t) { return t.ToJson(); });
  }
  if (r.method == "PUT") {
    std::string name;
    std::vector<PersonFieldSearchCondition> conditions;
    if (Status st = read_body(&name, &conditions); !st.ok()) return WriteError(w, 400, st.message());
    auto read = GetPersonFieldSearchTemplate(s, *id);
    const std::optional<PersonFieldSearchTemplateDTO> before = read.ok() ? *read : std::nullopt;
    auto saved = SavePersonFieldSearchTemplate(s, *id, name, conditions);
    if (!saved.ok()) return WriteStoreError(w, saved.status());
    if (Status st = audit("person_search_template.updated", "Изменён шаблон поиска персон: ", before, *saved); !st.ok()) {
      return httpx::WriteAuditFailure(w, st);
    }
    return WriteJSON(w, 200, saved->ToJson());
  }
  if (r.method == "DELETE") {
    auto read = GetPersonFieldSearchTemplate(s, *id);
    const std::optional<PersonFieldSearchTemplateDTO> before = read.ok() ? *read : std::nullopt;
    if (Status st = DeletePersonFieldSearchTemplate(s, *id); !st.ok()) return WriteStoreError(w, st);
    if (before) {
      if (Status st = audit("person_search_template.deleted", "Удалён шаблон поиска персон: ", before, std::nullopt);
          !st.ok()) {
        return httpx::WriteAuditFailure(w, st);
      }
    }
    return WriteJSON(w, 200, Json{{"status", "ok"}});
  }
  WriteMethodNotAllowed(w);
}

}  // namespace acs::permapi

namespace acs::permapi {

void Server::HandlePersonImportTemplates(http::ResponseWriter& w, http::Request& r) {
  constexpr std::string_view kImportTemplatesPath = "/api/v1/person-import-templates";
  db::Store& s = *store_.db;
  auto audit = [&](const char* type, const char* summary, const std::optional<PersonImportTemplateDTO>& before,
                   const std::optional<PersonImportTemplateDTO>& after) {
    const PersonImportTemplateDTO& named = after ? *after : *before;
    journal::EventInput ev;
    ev.type_code = type;
    ev.summary = summary + named.name;
    ev.refs.push_back({"person_import_template", "person_import_template", std::to_string(named.template_id), named.name});
    auto image = [](const PersonImportTemplateDTO& t) { return Json{{"name", t.name}, {"settings", t.settings_json}}; };
    if (before) ev.changes_before = image(*before);
    if (after) ev.changes_after = image(*after);
    return AppendAudit(&r, std::move(ev));
  };
  auto read_body = [&](std::string* name, std::string* settings) -> Status {
    Json body;
    ACS_RETURN_IF_ERROR(httpx::DecodeJSON(r, &body));
    return ReadPersonImportTemplateInput(body, name, settings);
  };

  if (IsCollectionPath(r.path, kImportTemplatesPath)) {
    if (r.method == "GET") {
      auto list = ListPersonImportTemplates(s);
      if (!list.ok()) return WriteStoreError(w, list.status());
      return WriteJSON(w, 200, ListJson(*list));
    }
    if (r.method != "POST") return WriteMethodNotAllowed(w);
    std::string name, settings;
    if (Status st = read_body(&name, &settings); !st.ok()) return WriteError(w, 400, st.message());
    auto saved = SavePersonImportTemplate(s, 0, name, settings);
    if (!saved.ok()) return WriteStoreError(w, saved.status());
    if (Status st = audit("person_import_template.created", "Создан шаблон импорта персонала: ", std::nullopt, *saved);
        !st.ok()) {
      return httpx::WriteAuditFailure(w, st);
    }
    return WriteJSON(w, 201, saved->ToJson());
  }
  auto id = LastPathInt64(r.path, kImportTemplatesPath);
  if (!id.ok()) return WriteError(w, 400, "invalid templateId");
  if (r.method == "GET") {
    return WriteItemOr404(w, GetPersonImportTemplate(s, *id), [](const PersonImportTemplateDTO& t) { return t.ToJson(); });
  }
  if (r.method == "PUT") {
    std::string name, settings;
    if (Status st = read_body(&name, &settings); !st.ok()) return WriteError(w, 400, st.message());
    // The item route only replaces: id 0 names no template and creates none.
    if (*id == 0) return WriteError(w, 404, "not found");
    auto read = GetPersonImportTemplate(s, *id);
    const std::optional<PersonImportTemplateDTO> before = read.ok() ? *read : std::nullopt;
    auto saved = SavePersonImportTemplate(s, *id, name, settings);
    if (!saved.ok()) return WriteStoreError(w, saved.status());
    if (Status st = audit("person_import_template.updated", "Изменён шаблон импорта персонала: ", before, *saved);
        !st.ok()) {
      return httpx::WriteAuditFailure(w, st);
    }
    return WriteJSON(w, 200, saved->ToJson());
  }
  if (r.method == "DELETE") {
    auto read = GetPersonImportTemplate(s, *id);
    const std::optional<PersonImportTemplateDTO> before = read.ok() ? *read : std::nullopt;
    if (Status st = DeletePersonImportTemplate(s, *id); !st.ok()) return WriteStoreError(w, st);
    if (before) {
      if (Status st = audit("person_import_template.deleted", "Удалён шаблон импорта персонала: ", before, std::nullopt);
          !st.ok()) {
        return httpx::WriteAuditFailure(w, st);
      }
    }
    return WriteJSON(w, 200, Json{{"status", "ok"}});
  }
  WriteMethodNotAllowed(w);
}

}  // namespace acs::permapi
