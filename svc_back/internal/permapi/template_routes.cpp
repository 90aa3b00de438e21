// HTTP routes of pass templates and identifier templates: the collection (list, create) and one
// template (read, replace, delete), with their journal events. Templates grant nothing until a
// pass is issued from one, so they announce no permission change.
#include "common/text/text.h"
#include "svc_back/internal/httpx/httpx.h"
#include "svc_back/internal/permapi/perm_resource.h"
#include "svc_back/internal/permapi/server.h"
#include "svc_back/internal/permapi/templates.h"

namespace acs::permapi {
namespace {

using httpx::WriteError;
using httpx::WriteJSON;

constexpr std::string_view kPassTemplatesPath = "/api/v1/pass-templates";
constexpr std::string_view kIdentifierTemplatesPath = "/api/v1/identifier-templates";
// A template that may be issued with limited rights is made only with full rights on templates.
constexpr std::string_view kLimitedIssueRefusal =
    "флаг «разрешён для ограниченной выдачи» устанавливается только с полным уровнем прав на "
    "шаблоны";

// The id of "<collection>/<id>[/]": a decimal above 0; anything else is none.
std::optional<int64_t> TemplatePathID(std::string_view path, std::string_view collection) {
  // With the empty collection that the route parser below passes, this strips nothing and the bare
  // segment is judged as it stands.
  if (path.substr(0, collection.size()) == collection) path.remove_prefix(collection.size());
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Slashes at the ends are already gone here, so "7/" counts as 7, while "7/x" and an empty rest
  // name no template.
  if (path.empty() || path.find('/') != std::string_view::npos) return std::nullopt;
  // Digits are checked before parsing, so signed forms such as "+7" or "-7" are refused whatever
  // the parser itself would accept.
  for (char c : path) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto id = text::ParseInt64(path);
  if (!id.ok() || *id < 1) return std::nullopt;
  return *id;
}

// Maps an access object id to its chosen components. Links without components are left out, so an
// empty map means there is no scope to journal; if an id repeats, its last non-empty list wins.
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

// Needs at least one of before and after: the name and id come from after when it is set and
// otherwise from *before, which is dereferenced unchecked. After a rename the event therefore
// carries the new name.
Status Server::AuditPassTemplate(http::Request& r, const char* type, const char* summary,
                                 const std::optional<PassTemplateDTO>& before,
                                 const std::optional<PassTemplateDTO>& after) {
  const PassTemplateDTO& named = after ? *after : *before;
  journalapi::EventInput ev;
  ev.type_code = type;
  ev.summary = summary + named.name;
  ev.refs.push_back(
      {"pass_template", "pass_template", std::to_string(named.template_id), named.name});
  // ToJson(false) writes accessObjects as null in both snapshots; the links are journalled through
  // the link set below instead of as raw JSON.
  if (before) ev.changes_before = before->ToJson(false);
  if (after) ev.changes_after = after->ToJson(false);
  // A side that is absent gives an empty list, so the set for a new template holds its links on
  // the after side alone.
  ev.link_sets.push_back({"access_objects",
                          before ? AccessObjectLinkRefs(store_, serial_, LinkIDs(*before))
                                 : std::vector<journalapi::LinkRef>{},
                          after ? AccessObjectLinkRefs(store_, serial_, LinkIDs(*after))
                                : std::vector<journalapi::LinkRef>{}});
  // The link set is built from object ids alone, so narrowing object 5 from components {1,2} to
  // {1} leaves it unchanged; the scopes in this context are what show that edit. The context is
  // attached only if one side has scopes.
  Json ctx = Json::object();
  if (before && !Scopes(*before).empty())
    ctx["beforeAccessObjectScopes"] = ComponentScopeAuditMap(Scopes(*before));
  if (after && !Scopes(*after).empty())
    ctx["afterAccessObjectScopes"] = ComponentScopeAuditMap(Scopes(*after));
  if (!ctx.empty()) ev.context = std::move(ctx);
  return AppendAudit(&r, std::move(ev));
}

// Same precondition as for pass templates: before must be set when after is not. An identifier
// template has no links, so its two JSON snapshots hold the whole change.
Status Server::AuditIdentifierTemplate(http::Request& r, const char* type, const char* summary,
                                       const std::optional<IdentifierTemplateDTO>& before,
                                       const std::optional<IdentifierTemplateDTO>& after) {
  const IdentifierTemplateDTO& named = after ? *after : *before;
  journalapi::EventInput ev;
  ev.type_code = type;
  ev.summary = summary + named.name;
  ev.refs.push_back({"identifier_template", "identifier_template",
                     std::to_string(named.template_id), named.name});
  if (before) ev.changes_before = before->ToJson();
  if (after) ev.changes_after = after->ToJson();
  return AppendAudit(&r, std::move(ev));
}

void Server::RegisterTemplateRoutes(http::Mux& mux) {
  // A template id is a decimal above 0; any other item path names none.
  auto template_id = [] {
    // The segment is accepted or refused by TemplatePathID, and *n is written only on success.
    // Since 0 is refused, a path id cannot be mistaken for the 0 that means "create" in the save
    // functions.
    return http::ParamType{[](std::string_view seg, int64_t* n) {
                             auto id = TemplatePathID(seg, "");
                             if (id) *n = *id;
                             return id.has_value();
                           },
                           httpjson::ErrorAnswer(404, "not found")};
  };
  // A body the template does not read is the caller's 400, whatever the reader's code.
  auto unreadable = [](const Status& st) { return InvalidArgumentError(st.message()); };

  auto passes = PermResource<PassTemplateDTO>(
      std::string(kPassTemplatesPath), template_id(), "pass_template",
      {"Создан шаблон доступа: ", "Изменён шаблон доступа: ", "Удалён шаблон доступа: "},
      [this](http::Request& r, journalapi::EventInput ev,
             const std::optional<PassTemplateDTO>& before,
             const std::optional<PassTemplateDTO>& after) {
        // Only the type code and the summary are taken from the event passed in; the method builds
        // its own event, adding the refs, snapshots and links that depend on the template type.
        return AuditPassTemplate(r, ev.type_code.c_str(), ev.summary.c_str(), before, after);
      });
  passes.list = [this] { return ListPassTemplates(*store_.db); };
  passes.get = [this](int64_t id) { return GetPassTemplate(*store_.db, id); };
  // Serves both create and replace: an absent id means create. The body is read in full before
  // rights or the store are consulted.
  passes.save = [this, unreadable](http::Request& r, std::optional<int64_t> id,
                                   const Json& body) -> Result<PassTemplateDTO> {
    PassTemplateInput in;
    if (Status st = ReadPassTemplateInput(body, &in); !st.ok()) return unreadable(st);
    if (!id && in.limited_issue_allowed.value_or(false)) {
      auto [rank, known] = AreaRank(r, "iam.templates");
      if (known && rank < 4) {
        return PermissionDeniedError(std::string(kLimitedIssueRefusal));
      }
    }
    // An absent id becomes 0, which WriteTemplateRow takes as the order to insert.
    return SavePassTemplate(store_, serial_, id.value_or(0), in);
  };
  passes.remove = [this](int64_t id) { return DeletePassTemplate(*store_.db, id); };
  passes.store_error = [](http::ResponseWriter& w, const Status& st) {
    // The refusal made in save is told from other permission errors by its code and exact text, so
    // both places must keep using the same constant. Other statuses go to the common store error
    // answer.
    if (st.code() == StatusCode::kPermissionDenied && st.message() == kLimitedIssueRefusal)
      return WriteError(w, 403, st.message());
    WriteStoreError(w, st);
  };
  // The resource is moved away here, so its callbacks must all be set before this call.
  httpjson::HandleSavedResource(mux, std::move(passes));

  auto identifiers = PermResource<IdentifierTemplateDTO>(
      std::string(kIdentifierTemplatesPath), template_id(), "identifier_template",
      {"Создан шаблон идентификатора: ", "Изменён шаблон идентификатора: ",
       "Удалён шаблон идентификатора: "},
      [this](http::Request& r, journalapi::EventInput ev,
             const std::optional<IdentifierTemplateDTO>& before,
             const std::optional<IdentifierTemplateDTO>& after) {
        return AuditIdentifierTemplate(r, ev.type_code.c_str(), ev.summary.c_str(), before, after);
      });
  identifiers.list = [this] { return ListIdentifierTemplates(*store_.db); };
  identifiers.get = [this](int64_t id) { return GetIdentifierTemplate(*store_.db, id); };
  identifiers.save = [this, unreadable](http::Request&, std::optional<int64_t> id,
                                        const Json& body) -> Result<IdentifierTemplateDTO> {
    IdentifierTemplateInput in;
    if (Status st = ReadIdentifierTemplateInput(body, &in); !st.ok()) return unreadable(st);
    // Needs just the permissions database, unlike pass templates, whose access objects and tags
    // are also checked against the hardware store and serial.
    return SaveIdentifierTemplate(*store_.db, id.value_or(0), in);
  };
  identifiers.remove = [this](int64_t id) { return DeleteIdentifierTemplate(*store_.db, id); };
  httpjson::HandleSavedResource(mux, std::move(identifiers));
}

}  // namespace acs::permapi
