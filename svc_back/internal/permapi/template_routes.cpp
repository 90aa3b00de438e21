// HTTP routes of pass templates and identifier templates: the collection (list, create) and one
// template (read, replace, delete), with their journal events. Templates grant nothing until a
// pass is issued from one, so they announce no permission change.
#include "common/text/text.h"
#include "svc_back/internal/httpx/httpx.h"
#include "svc_back/internal/permapi/server.h"
#include "svc_back/internal/permapi/templates.h"

namespace acs::permapi {
namespace {

using httpx::WriteError;
using httpx::WriteJSON;

constexpr std::string_view kPassTemplatesPath = "/api/v1/pass-templates";
constexpr std::string_view kIdentifierTemplatesPath = "/api/v1/identifier-templates";

// The id of "<collection>/<id>[/]": a decimal above 0; anything else is none.
std::optional<int64_t> TemplatePathID(std::string_view path, std::string_view collection) {
  if (path.substr(0, collection.size()) == collection) path.remove_prefix(collection.size());
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path.find('/') != std::string_view::npos) return std::nullopt;
  for (char c : path) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto id = text::ParseInt64(path);
  if (!id.ok() || *id < 1) return std::nullopt;
  return *id;
}

bool IsCollection(std::string_view path, std::string_view collection) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path == collection;
}

template <typename T>
Json ListJson(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& x : v) a.push_back(x.ToJson());
  return a;
}

std::map<int64_t, std::vector<int64_t>> Scopes(const PassTemplateDTO& t) {
  std::map<int64_t, std::vector<int64_t>> out;
  for (const auto& l : t.access_objects) {
    if (!l.components.empty()) out[l.access_object_id] = l.components;
  }
  return out;
}

std::vector<int64_t> LinkIDs(const PassTemplateDTO& t) {
  std::vector<int64_t> out;
  for (const auto& l : t.access_objects) out.push_back(l.access_object_id);
  return out;
}

}  // namespace

Status Server::AuditPassTemplate(http::Request& r, const char* type, const char* summary,
                                 const std::optional<PassTemplateDTO>& before,
                                 const std::optional<PassTemplateDTO>& after) {
  const PassTemplateDTO& named = after ? *after : *before;
  journal::EventInput ev;
  ev.type_code = type;
  ev.summary = summary + named.name;
  ev.refs.push_back(
      {"pass_template", "pass_template", std::to_string(named.template_id), named.name});
  if (before) ev.changes_before = before->ToJson(false);
  if (after) ev.changes_after = after->ToJson(false);
  ev.link_sets.push_back({"access_objects",
                          before ? AccessObjectLinkRefs(store_, serial_, LinkIDs(*before))
                                 : std::vector<journal::LinkRef>{},
                          after ? AccessObjectLinkRefs(store_, serial_, LinkIDs(*after))
                                : std::vector<journal::LinkRef>{}});
  Json ctx = Json::object();
  if (before && !Scopes(*before).empty())
    ctx["beforeAccessObjectScopes"] = ComponentScopeAuditMap(Scopes(*before));
  if (after && !Scopes(*after).empty())
    ctx["afterAccessObjectScopes"] = ComponentScopeAuditMap(Scopes(*after));
  if (!ctx.empty()) ev.context = std::move(ctx);
  return AppendAudit(&r, std::move(ev));
}

void Server::HandlePassTemplates(http::ResponseWriter& w, http::Request& r) {
  if (IsCollection(r.path, kPassTemplatesPath)) {
    if (r.method == "GET") {
      auto list = ListPassTemplates(*store_.db);
      if (!list.ok()) return WriteStoreError(w, list.status());
      return WriteJSON(w, 200, ListJson(*list));
    }
    if (r.method != "POST") return WriteMethodNotAllowed(w);
    Json body;
    if (Status st = httpx::DecodeJSON(r, &body); !st.ok()) return WriteError(w, 400, st.message());
    PassTemplateInput in;
    if (Status st = ReadPassTemplateInput(body, &in); !st.ok())
      return WriteError(w, 400, st.message());
    if (in.limited_issue_allowed.value_or(false)) {
      auto [rank, known] = AreaRank(r, "iam.templates");
      if (known && rank < 4) {
        return WriteError(w, 403,
                          "флаг «разрешён для ограниченной выдачи» устанавливается только с полным "
                          "уровнем прав на "
                          "шаблоны");
      }
    }
    auto saved = SavePassTemplate(store_, serial_, 0, in);
    if (!saved.ok()) return WriteStoreError(w, saved.status());
    Status audited = AuditPassTemplate(r, "pass_template.created",
                                       "Создан шаблон доступа: ", std::nullopt, *saved);
    if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
    return WriteJSON(w, 201, saved->ToJson());
  }
  const auto id = TemplatePathID(r.path, kPassTemplatesPath);
  if (!id) return WriteError(w, 404, "not found");
  if (r.method == "GET") {
    return WriteItemOr404(w, GetPassTemplate(*store_.db, *id),
                          [](const PassTemplateDTO& t) { return t.ToJson(); });
  }
  if (r.method == "PUT") {
    Json body;
    if (Status st = httpx::DecodeJSON(r, &body); !st.ok()) return WriteError(w, 400, st.message());
    PassTemplateInput in;
    if (Status st = ReadPassTemplateInput(body, &in); !st.ok())
      return WriteError(w, 400, st.message());
    auto stored = GetPassTemplate(*store_.db, *id);
    const std::optional<PassTemplateDTO> before = stored.ok() ? *stored : std::nullopt;
    auto saved = SavePassTemplate(store_, serial_, *id, in);
    if (!saved.ok()) return WriteStoreError(w, saved.status());
    Status audited =
        AuditPassTemplate(r, "pass_template.updated", "Изменён шаблон доступа: ", before, *saved);
    if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
    return WriteJSON(w, 200, saved->ToJson());
  }
  if (r.method == "DELETE") {
    auto stored = GetPassTemplate(*store_.db, *id);
    const std::optional<PassTemplateDTO> before = stored.ok() ? *stored : std::nullopt;
    if (Status st = DeletePassTemplate(*store_.db, *id); !st.ok()) return WriteStoreError(w, st);
    Status audited = Status::Ok();
    if (before)
      audited = AuditPassTemplate(r, "pass_template.deleted", "Удалён шаблон доступа: ", before,
                                  std::nullopt);
    if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
    return WriteJSON(w, 200, Json{{"status", "ok"}});
  }
  WriteMethodNotAllowed(w);
}

Status Server::AuditIdentifierTemplate(http::Request& r, const char* type, const char* summary,
                                       const std::optional<IdentifierTemplateDTO>& before,
                                       const std::optional<IdentifierTemplateDTO>& after) {
  const IdentifierTemplateDTO& named = after ? *after : *before;
  journal::EventInput ev;
  ev.type_code = type;
  ev.summary = summary + named.name;
  ev.refs.push_back({"identifier_template", "identifier_template",
                     std::to_string(named.template_id), named.name});
  if (before) ev.changes_before = before->ToJson();
  if (after) ev.changes_after = after->ToJson();
  return AppendAudit(&r, std::move(ev));
}

void Server::HandleIdentifierTemplates(http::ResponseWriter& w, http::Request& r) {
  if (IsCollection(r.path, kIdentifierTemplatesPath)) {
    if (r.method == "GET") {
      auto list = ListIdentifierTemplates(*store_.db);
      if (!list.ok()) return WriteStoreError(w, list.status());
      return WriteJSON(w, 200, ListJson(*list));
    }
    if (r.method != "POST") return WriteMethodNotAllowed(w);
    Json body;
    if (Status st = httpx::DecodeJSON(r, &body); !st.ok()) return WriteError(w, 400, st.message());
    IdentifierTemplateInput in;
    if (Status st = ReadIdentifierTemplateInput(body, &in); !st.ok())
      return WriteError(w, 400, st.message());
    auto saved = SaveIdentifierTemplate(*store_.db, 0, in);
    if (!saved.ok()) return WriteStoreError(w, saved.status());
    Status audited = AuditIdentifierTemplate(
        r, "identifier_template.created", "Создан шаблон идентификатора: ", std::nullopt, *saved);
    if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
    return WriteJSON(w, 201, saved->ToJson());
  }
  const auto id = TemplatePathID(r.path, kIdentifierTemplatesPath);
  if (!id) return WriteError(w, 404, "not found");
  if (r.method == "GET") {
    return WriteItemOr404(w, GetIdentifierTemplate(*store_.db, *id),
                          [](const IdentifierTemplateDTO& t) { return t.ToJson(); });
  }
  if (r.method == "PUT") {
    Json body;
    if (Status st = httpx::DecodeJSON(r, &body); !st.ok()) return WriteError(w, 400, st.message());
    IdentifierTemplateInput in;
    if (Status st = ReadIdentifierTemplateInput(body, &in); !st.ok())
      return WriteError(w, 400, st.message());
    auto stored = GetIdentifierTemplate(*store_.db, *id);
    const std::optional<IdentifierTemplateDTO> before = stored.ok() ? *stored : std::nullopt;
    auto saved = SaveIdentifierTemplate(*store_.db, *id, in);
    if (!saved.ok()) return WriteStoreError(w, saved.status());
    Status audited = AuditIdentifierTemplate(r, "identifier_template.updated",
                                             "Изменён шаблон идентификатора: ", before, *saved);
    if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
    return WriteJSON(w, 200, saved->ToJson());
  }
  if (r.method == "DELETE") {
    auto stored = GetIdentifierTemplate(*store_.db, *id);
    const std::optional<IdentifierTemplateDTO> before = stored.ok() ? *stored : std::nullopt;
    if (Status st = DeleteIdentifierTemplate(*store_.db, *id); !st.ok())
      return WriteStoreError(w, st);
    Status audited = Status::Ok();
    if (before) {
      audited = AuditIdentifierTemplate(r, "identifier_template.deleted",
                                        "Удалён шаблон идентификатора: ", before, std::nullopt);
    }
    if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
    return WriteJSON(w, 200, Json{{"status", "ok"}});
  }
  WriteMethodNotAllowed(w);
}

}  // namespace acs::permapi
