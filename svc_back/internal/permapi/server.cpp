// The permissions API server: router, shared helpers, the behaviour routes, the PIN factor route,
// audit, notifications and the stale-reference cleanup.
#include "svc_back/internal/permapi/server.h"

#include <malloc.h>

#include "common/http/mux.h"
#include "common/httpjson/httpjson.h"
#include "common/log/log.h"
#include "common/mqtt/envelope.h"
#include "common/mqtt/topics.h"
#include "common/text/text.h"
#include "svc_back/internal/httpx/httpx.h"
#include "svc_back/internal/permapi/slice.h"

namespace acs::permapi {

// Allocations below 32 MiB (32 << 20 bytes) come from the heap instead of getting a mapping of
// their own, and free memory at the heap's top goes back to the system only once it passes 512
// MiB. A large block that is freed can so be handed out again without new page faults. Setting
// either value also turns off glibc's own adjustment of the mmap threshold.
void KeepFreedMemoryForReuse() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
}

using httpx::WriteError;
using httpx::WriteJSON;

Server::Server(Store store, std::string db_path, std::string migrations_dir,
               std::string controller_serial, std::shared_ptr<mqtt::Client> mqtt)
    : store_(std::move(store)),
      db_path_(std::move(db_path)),
      migrations_dir_(std::move(migrations_dir)),
      serial_(std::move(controller_serial)),
      mqtt_(std::move(mqtt)) {}

// The scheduler is stopped first, then the last cleanup run is waited for. Its lambda holds a
// plain `this` and uses the store, the serial and the mutex, so no member may go away while it
// runs. A std::thread destroyed while still joinable would also end the process.
Server::~Server() {
  StopLifecycleScheduler();
  // The cleanup thread takes cleanup_mu_ as it ends, so it is joined outside the mutex.
  std::thread cleanup;
  {
    MutexLock lock(cleanup_mu_);
    cleanup = std::move(cleanup_thread_);
  }
  if (cleanup.joinable()) cleanup.join();
}

// Registers the policy routes (policy_routes.cpp).
void RegisterPolicyRoutes(Server& s, http::Mux& mux);

// Builds a router just to list it, so the patterns come from the same registration code that
// Handler() serves.
std::vector<std::string> Server::RoutePatterns() { return BuildRouter()->Patterns(); }

// Each call builds a router of its own. The bound handlers hold a plain `this`, so the Server has
// to outlive the handler returned here.
http::Handler Server::Handler() { return http::SharedMuxHandler(BuildRouter()); }

std::shared_ptr<http::Mux> Server::BuildRouter() {
  auto mux = std::make_shared<http::Mux>();
  mux->SetMethodNotAllowed(httpjson::MethodNotAllowedAnswer());
  auto bind = [this](auto fn) { return http::BindHandler(this, fn); };
  mux->Handle("/health", bind(&Server::HandleHealth));
  mux->Handle("/schema", bind(&Server::HandleSchema));
  const http::RouteOptions exact;  // the path without a trailing "/"
  mux->Handle("GET /api/v1/behavior/perm-version", bind(&Server::HandlePermVersion), exact);
  // The pattern names no method, so the handler itself answers 405 to anything but GET.
  mux->Handle("/api/v1/behavior/perm-slice", bind(&Server::HandlePermSlice));
  mux->Handle("GET /api/v1/pass-tag-options", bind(&Server::HandlePassTagOptions), exact);
  RegisterPersonRoutes(*mux);
  RegisterIdentifierRoutes(*mux);
  RegisterPassRoutes(*mux);
  RegisterTemplateRoutes(*mux);
  RegisterAOSessionRoutes(*mux);
  RegisterSavedRecordRoutes(*mux);
  RegisterPersonFieldSearchRoute(*mux);
  mux->Handle("GET /api/v1/ui/passes", bind(&Server::HandleUIPasses), exact);
  mux->Handle("GET /api/v1/lifecycle-settings", bind(&Server::HandleLifecycleSettingsRead), exact);
  mux->Handle("PUT /api/v1/lifecycle-settings", bind(&Server::HandleLifecycleSettingsUpdate),
              exact);
  RegisterPolicyRoutes(*this, *mux);
  return mux;
}

// ---- helpers ----

void WriteStoreError(http::ResponseWriter& w, const Status& st) {
  // Nothing is written for an ok status, so a caller still owes the reply on success. The kinds
  // are tested from the most specific on: 404 with a fixed text, 409 and 400 for what the client
  // can correct, and whatever is left is logged and answered as a server error.
  if (st.ok()) return;
  if (IsNotFound(st)) return WriteError(w, 404, "not found");
  if (st.code() == StatusCode::kAlreadyExists) return WriteError(w, 409, st.message());
  if (st.code() == StatusCode::kInvalidArgument || st.code() == StatusCode::kFailedPrecondition) {
    return httpx::WriteBadRequest(w, st);
  }
  Logf("permapi: store error: %s", st.message().c_str());
  httpx::WriteServerError(w, st);
}

// The status is tested before the item, so a failed read is not taken for a missing one: only a
// read that succeeded with a null item gives 404. Unlike WriteStoreError, any failed status ends
// as a server error here.
void WriteReadItem(http::ResponseWriter& w, const Status& read, const Json* item) {
  if (!read.ok()) {
    Logf("permapi: store error: %s", read.message().c_str());
    return httpx::WriteServerError(w, read);
  }
  if (item == nullptr) return WriteError(w, 404, "not found");
  WriteJSON(w, 200, *item);
}

// A blank parameter counts as absent: "  " gives the server's own serial, " A1 " gives "A1".
std::string ControllerSerialParam(const http::Request& r, const std::string& own) {
  std::string s = text::TrimSpace(r.Query("controllerSerial"));
  return s.empty() ? own : s;
}

// Starting from an array makes an empty list come out as [] and not as null.
Json IdJsonArray(const std::vector<int64_t>& ids) {
  Json a = Json::array();
  for (int64_t id : ids) a.push_back(id);
  return a;
}

// Labels the field template on both sides of a change, each id once: 3 before and 5 after give two
// labels, 3 on both sides gives one. A created or deleted person has only one side, and the other
// is passed over.
std::vector<journalapi::ChangeValueLabel> PersonChangeLabels(
    const std::optional<PersonDTO>& before, const std::optional<PersonDTO>& after) {
  std::vector<journalapi::ChangeValueLabel> out;
  for (const auto* p : {&before, &after}) {
    // The order of the tests matters: the person has to be present before its template is looked
    // at, and the template before its value is read.
    if (!*p || !(*p)->person_field_template_id || *(*p)->person_field_template_id < 1) continue;
    const int64_t id = *(*p)->person_field_template_id;
    bool seen = false;
    for (const auto& l : out) seen = seen || l.value == id;
    if (!seen)
      out.push_back(
          {"personFieldTemplateId", id, Sprintf("шаблон полей %lld", static_cast<long long>(id))});
  }
  return out;
}

void WriteMethodNotAllowed(http::ResponseWriter& w) { WriteError(w, 405, "method not allowed"); }

// With prefix "/api/v1/items", the path "/api/v1/items/42/" becomes "/42/", then "42", and gives
// 42. An empty rest or one with an inner slash, such as "42/x", is not found, while a single
// segment that is no number gives the parser's error. A path without the prefix is not refused for
// that; it is judged whole.
Result<int64_t> LastPathInt64(std::string_view path, std::string_view prefix) {
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path.find('/') != std::string_view::npos) return ErrNotFound();
  return text::ParseInt64(path);
}

namespace {

// The member of `body` named `key` in any letter case (the last one wins), or nullptr.
const Json* FindMember(const Json& body, std::string_view key) {
  // A body that is no object is treated as lacking the member, so the ReadPatch functions return
  // ok for it with nothing set.
  if (!body.is_object()) return nullptr;
  // The result points into `body` and is good only as long as the body lives unchanged.
  const Json* found = nullptr;
  for (const auto& [k, v] : body.items()) {
    if (text::EqualFold(k, key)) found = &v;
  }
  return found;
}

// The field is reported in the caller's spelling, not the body's: a number sent as "NAME" and read
// as "name" is named "name" in the message.
Status KindError(std::string_view key, const Json& v, std::string_view want) {
  return InvalidArgumentError("json: cannot decode " + std::string(v.type_name()) + " into field " +
                              text::Quote(key) + " of type " + std::string(want));
}

}  // namespace

// Keeps three cases apart: an absent or blank parameter is an ok result holding no id, text that
// does not parse is an error, and anything else is the id. Zero and negative ids pass, so a caller
// that needs a real person must check the range.
Result<std::optional<int64_t>> PersonIdQuery(const http::Request& r) {
  const std::string q = text::TrimSpace(r.Query("personId"));
  if (q.empty()) return std::optional<int64_t>();
  auto v = text::ParseInt64(q);
  if (!v.ok()) return InvalidArgumentError("invalid personId");
  return std::optional<int64_t>(*v);
}

// Ends the reading of a body whose other fields the caller has already taken from `rd`. `*out` is
// assigned only after every check has passed, and stays as it was when props is absent, which lets
// the caller tell "not sent" from an empty object.
Status FinishWithProps(json::ObjectReader& rd, std::optional<Json>* out) {
  Json props;
  bool has = false;
  rd.Raw("props", &props, &has);
  ACS_RETURN_IF_ERROR(rd.Finish());
  if (!has) return Status::Ok();
  if (!props.is_object()) return InvalidArgumentError("props must be an object");
  *out = std::move(props);
  return Status::Ok();
}

// A patch has three states: a missing member leaves `set` false, an explicit null gives `set`
// without `valid`, and a string gives both with the value. On a wrong kind `set` is already true
// when the error returns, so `*out` counts only after an ok status.
Status ReadPatchString(const Json& body, std::string_view key, PatchString* out) {
  const Json* v = FindMember(body, key);
  if (v == nullptr) return Status::Ok();
  out->set = true;
  if (v->is_null()) return Status::Ok();
  if (!v->is_string()) return KindError(key, *v, "string");
  out->valid = true;
  out->value = v->get<std::string>();
  return Status::Ok();
}

// The same three states as ReadPatchString. Only JSON integers pass: 5 is taken, while 5.0 and "5"
// are refused.
Status ReadPatchInt64(const Json& body, std::string_view key, PatchInt64* out) {
  const Json* v = FindMember(body, key);
  if (v == nullptr) return Status::Ok();
  out->set = true;
  if (v->is_null()) return Status::Ok();
  if (!v->is_number_integer()) return KindError(key, *v, "int64");
  out->valid = true;
  out->value = v->get<int64_t>();
  return Status::Ok();
}

// A person with a blank display name is labelled by id, so the label is not empty: id 7 gives
// "персона 7".
std::string PersonAuditLabel(const PersonDTO& p) {
  std::string n = text::TrimSpace(p.display_name);
  return n.empty() ? Sprintf("персона %lld", static_cast<long long>(p.person_id)) : n;
}

// The id is put into a copy before the label is made, because the label may fall back on it. A
// person whose own person_id is still 0 is so labelled with `id`, and the caller's object stays
// unchanged.
journalapi::Ref PersonAuditRef(int64_t id, const PersonDTO& p) {
  PersonDTO labelled = p;
  labelled.person_id = id;
  return {"person", "person", std::to_string(id), PersonAuditLabel(labelled)};
}

// A pass with no number and one with a blank number are treated alike: both are labelled by
// pass_id.
std::string PassAuditLabel(const PassDTO& p) {
  std::string n = p.number ? text::TrimSpace(*p.number) : "";
  return n.empty() ? Sprintf("пропуск %lld", static_cast<long long>(p.pass_id)) : n;
}

// As for persons, `id` replaces the pass's own id before the label is made.
journalapi::Ref PassAuditRef(int64_t id, const PassDTO& p) {
  PassDTO labelled = p;
  labelled.pass_id = id;
  return {"pass", "pass", std::to_string(id), PassAuditLabel(labelled)};
}

// Case and outer spaces are ignored, so " PIN " counts too. IdentifierPublicJson and
// IdentifierAuditLabel rely on this test to keep the code of a PIN out of replies and the journal,
// so narrowing it would let such codes through.
bool IsPinIdentifier(const IdentifierDTO& d) {
  return text::ToLower(text::TrimSpace(d.type)) == "pin";
}

// The code is removed from the finished JSON, so the other fields of a PIN identifier are still
// shown.
Json IdentifierPublicJson(const IdentifierDTO& d) {
  Json j = d.ToJson();
  if (IsPinIdentifier(d)) j.erase("code");
  return j;
}

// The lookup only improves the label and reports no error: with no database, a failed read or an
// unknown person, the reference still carries the id and a label such as "персона 9". An id below
// 1 gives an empty reference.
journalapi::Ref PersonRefByID(const Store& s, int64_t id) {
  if (id < 1) return {};
  PersonDTO p;
  p.person_id = id;
  if (s.db) {
    auto found = GetPerson(*s.db, id);
    if (found.ok() && *found) p = **found;
  }
  return PersonAuditRef(id, p);
}

// `into` is taken by value and returned, so calls for several fields can be chained into one list.
// A label is repeated only per field: the same person under two fields gets an entry for each,
// while 4 before and 4 after in one field give a single entry.
std::vector<journalapi::ChangeValueLabel> PersonIdChangeLabels(
    const Store& s, std::string_view field, std::optional<int64_t> before,
    std::optional<int64_t> after, std::vector<journalapi::ChangeValueLabel> into) {
  for (const auto& id : {before, after}) {
    if (!id || *id < 1) continue;
    bool seen = false;
    for (const auto& l : into) seen = seen || (l.field == field && l.value == *id);
    // Tested before PersonRefByID, which saves a database read for an id already labelled.
    if (seen) continue;
    into.push_back({std::string(field), *id, PersonRefByID(s, *id).label});
  }
  return into;
}

std::string IdentifierAuditLabel(const IdentifierDTO& d) {
  const std::string fallback =
      Sprintf("идентификатор %lld", static_cast<long long>(d.identifier_id));
  // Has to come before the code is read: a PIN is labelled by its id alone, so its code does not
  // reach the journal.
  if (IsPinIdentifier(d)) return fallback;
  std::string code = text::TrimSpace(d.code);
  return code.empty() ? fallback : code;
}

journalapi::Ref IdentifierAuditRef(int64_t id, const IdentifierDTO& d) {
  IdentifierDTO labelled = d;
  labelled.identifier_id = id;
  return {"identifier", "identifier", std::to_string(id), IdentifierAuditLabel(labelled)};
}

// The name is searched by id and controller serial together, so an object of another controller
// with the same id does not match. A missing hardware store, a failed query, an absent row and a
// null or blank name all end in the generic label, without a log line.
std::string AccessObjectLabel(const Store& s, const std::string& serial, int64_t id) {
  if (s.hw && id > 0) {
    auto row = s.hw->QueryRow(
        "SELECT name FROM access_objects WHERE access_object_id=? AND controller_serial=?;",
        {id, serial});
    if (row.ok() && *row && !(*row)->IsNull(0)) {
      std::string name = text::TrimSpace((*row)->Text(0));
      if (!name.empty()) return name;
    }
  }
  return "объект доступа";
}

// Ids below 1 are dropped, while order and duplicates are kept. Each remaining id costs one query,
// so a long list means as many reads.
std::vector<journalapi::LinkRef> AccessObjectLinkRefs(const Store& s, const std::string& serial,
                                                      const std::vector<int64_t>& ids) {
  std::vector<journalapi::LinkRef> out;
  for (int64_t id : ids) {
    if (id > 0)
      out.push_back({"access_object", std::to_string(id), AccessObjectLabel(s, serial, id)});
  }
  return out;
}

// Labels are looked up by the trimmed name: " north " with the label "North gate" under "north"
// gives id "north" and label "North gate". A missing or blank label falls back to the name, blank
// names are dropped, and duplicates stay.
std::vector<journalapi::LinkRef> NameLinkRefs(std::string_view type,
                                              const std::vector<std::string>& names,
                                              const std::map<std::string, std::string>& labels) {
  std::vector<journalapi::LinkRef> out;
  for (const auto& n : names) {
    std::string name = text::TrimSpace(n);
    if (name.empty()) continue;
    auto it = labels.find(name);
    std::string label = it == labels.end() ? "" : text::TrimSpace(it->second);
    out.push_back({std::string(type), name, label.empty() ? name : label});
  }
  return out;
}

std::vector<journalapi::LinkRef> RouteLinkRefs(const std::vector<std::string>& names,
                                               const std::map<std::string, std::string>& labels) {
  return NameLinkRefs("route", names, labels);
}

// ---- operator ranks and runtime purge ----

std::pair<int, bool> Server::AreaRank(const http::Request& r, std::string_view area) const {
  // The second member tells whether the rank was really looked up. Without a rank source or a
  // known principal the rank is a fixed 4 and the flag is false, so a caller must read the flag
  // before relying on the number.
  if (!principal_ranks_) return {4, false};
  PrincipalRanks pr = principal_ranks_(r);
  if (!pr.known || !pr.rank) return {4, false};
  return {pr.rank(area), true};
}

// Best effort: a failure is logged and not returned, and a failed purge of the person does not
// keep the passes from being purged.
void Server::PurgeRuntimeForPerson(int64_t person_id, const std::vector<int64_t>& pass_ids) {
  if (runtime_cleanup_ == nullptr) return;
  if (Status st = runtime_cleanup_->PurgePersonRuntime(person_id); !st.ok()) {
    Logf("permapi: runtime purge for person %lld failed: %s", static_cast<long long>(person_id),
         st.message().c_str());
  }
  for (int64_t pass_id : pass_ids) PurgeRuntimeForPass(pass_id);
}

void Server::PurgeRuntimeForPass(int64_t pass_id) {
  if (runtime_cleanup_ == nullptr) return;
  if (Status st = runtime_cleanup_->PurgePassRuntime(pass_id); !st.ok()) {
    Logf("permapi: runtime purge for pass %lld failed: %s", static_cast<long long>(pass_id),
         st.message().c_str());
  }
}

// ---- audit and notifications ----

Status Server::AppendAudit(const http::Request* r, journalapi::EventInput ev) {
  // With no journal set, an event counts as written, so callers need no test of their own.
  if (audit_ == nullptr) return Status::Ok();
  // From here on only blank fields are filled in; what the caller has set stays. An event raised
  // outside a request comes with a null `r` and gets neither a topic nor an actor from here.
  if (text::TrimSpace(ev.controller_serial).empty()) ev.controller_serial = serial_;
  if (text::TrimSpace(ev.source.service).empty()) ev.source.service = "svc_back";
  if (text::TrimSpace(ev.source.kind).empty()) ev.source.kind = "http";
  if (text::TrimSpace(ev.source.topic).empty() && r != nullptr) ev.source.topic = "api:" + r->path;
  if (ev.actor.type.empty() && audit_actor_ && r != nullptr) ev.actor = audit_actor_(*r);
  // Comes after the actor is filled in, so that an operator taken from the request is also added
  // to the references.
  if (ev.actor.type == "operator" && !text::TrimSpace(ev.actor.id).empty()) {
    ev.refs.push_back(journalapi::Ref{"operator", "operator", ev.actor.id, ev.actor.label});
  }
  // A committed change is journaled even when the client has gone away.
  CancelToken background;
  return audit_->AppendEvent(background, std::move(ev));
}

// Returns nothing because the change it announces should not fail on account of the broker: a
// publishing error is only logged. A publish function, when set, takes precedence over the client,
// and with neither the call does nothing.
void Server::PublishPermChange(const std::string& change_type, const Json& payload) {
  if (!mqtt_publish_fn_ && !mqtt_) return;
  const std::string topic = mqtt::topics::PermChange(serial_, change_type);
  const std::string body = mqtt::BackendEnvelope(serial_, payload);
  Status st = mqtt_publish_fn_ ? mqtt_publish_fn_(topic, body, false)
                               : mqtt::Publish(mqtt_, topic, body, false);
  if (!st.ok())
    Logf("perm_change publish error topic=%s err=%s", topic.c_str(), st.message().c_str());
}

// ---- stale-reference cleanup ----

void Server::RunCleanup(const char* reason) {
  // Errors are logged here because on the background thread there is no caller to hand them to.
  auto stats = CleanupStalePermissionRefs(store_, serial_);
  if (!stats.ok()) {
    Logf("permapi: %s failed: %s",
         std::string_view(reason) == "lazy_cleanup" ? "lazy cleanup" : "cleanup",
         stats.status().message().c_str());
    return;
  }
  // Subscribers are told only when links were removed; a run that found nothing stale stays
  // silent.
  if (stats->pass_access_object_links_removed + stats->pass_tag_links_removed > 0) {
    Json payload = Json::object();
    payload["reason"] = reason;
    payload["stats"] = stats->ToJson();
    PublishPermChange("pass_list_change", payload);
  }
}

// Does the same work on the caller's thread and returns the error instead of logging it. It
// neither reads nor sets the lazy run's mark and start time, so the 45-second gap does not hold it
// back.
Status Server::CleanupStaleRefsNow() {
  auto stats = CleanupStalePermissionRefs(store_, serial_);
  if (!stats.ok()) return stats.status();
  if (stats->pass_access_object_links_removed + stats->pass_tag_links_removed > 0) {
    Json payload = Json::object();
    payload["reason"] = "sync_cleanup";
    payload["stats"] = stats->ToJson();
    PublishPermChange("pass_list_change", payload);
  }
  return Status::Ok();
}

// Called while serving requests, so it only starts a thread and returns. At most one lazy run is
// active, and starts are at least 45 seconds apart, counted from the previous start: after a run
// from 0 s to 3 s, a call at 30 s does nothing and one at 45 s starts the next.
void Server::ScheduleLazyCleanup() {
  if (!store_.db || !store_.hw) return;
  MutexLock lock(cleanup_mu_);
  const auto now = std::chrono::steady_clock::now();
  if (cleanup_running_) return;
  if (cleanup_last_started_ && now - *cleanup_last_started_ < std::chrono::seconds(45)) return;
  // Both marks are set under the mutex before the thread exists, so a second request arriving now
  // already sees a run in progress.
  cleanup_running_ = true;
  cleanup_last_started_ = now;
  // The previous run has ended (it cleared the running mark); collect its thread.
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
  // The old thread had to be joined first, as assigning over a joinable std::thread ends the
  // process. That join cannot deadlock under the mutex: the running mark was seen cleared, and the
  // old thread clears it as its last step before letting the mutex go.
  cleanup_thread_ = std::thread([this] {
    RunCleanup("lazy_cleanup");
    // Locked only after the work is done, so requests that call ScheduleLazyCleanup do not wait
    // for the cleanup itself.
    MutexLock done(cleanup_mu_);
    cleanup_running_ = false;
  });
}

// The thread is moved out under the mutex and joined outside it, since it needs the mutex to
// finish. With no run to wait for, the call returns at once. The 45-second gap still applies
// afterwards.
void Server::WaitForLazyCleanupForTest() {
  std::thread t;
  {
    MutexLock lock(cleanup_mu_);
    t = std::move(cleanup_thread_);
  }
  if (t.joinable()) t.join();
}

// ---- handlers ----

void Server::HandleHealth(http::ResponseWriter& w, http::Request&) {
  // No query is made, so "ok" says that the server answers and nothing about the state of the
  // database.
  Json j = Json::object();
  j["status"] = "ok";
  if (!build_version_.empty()) j["buildVersion"] = build_version_;
  if (!git_sha_.empty()) j["gitSha"] = git_sha_;
  j["databasePath"] = db_path_;
  WriteJSON(w, 200, j);
}

void Server::HandleSchema(http::ResponseWriter& w, http::Request&) {
  Json tables = Json::array();
  // The rows are gathered before anything is written, so a query that fails halfway can still be
  // answered with a proper error.
  Status st =
      store_.db->Query("SELECT name, sql FROM sqlite_master WHERE type='table' ORDER BY name;", {},
                       [&](const db::Row& r) {
                         Json t = Json::object();
                         t["name"] = r.Text(0);
                         t["sql"] = r.Text(1);
                         tables.push_back(std::move(t));
                         return Status::Ok();
                       });
  if (!st.ok()) return httpx::WriteServerError(w, st);
  Json j = Json::object();
  j["tables"] = std::move(tables);
  WriteJSON(w, 200, j);
}

// The serial is only echoed back: the version is read from the database without it, and so is the
// same for any controllerSerial.
void Server::HandlePermVersion(http::ResponseWriter& w, http::Request& r) {
  const std::string serial = ControllerSerialParam(r, serial_);
  auto v = CurrentPermVersion(*store_.db);
  if (!v.ok()) return WriteStoreError(w, v.status());
  Json j = Json::object();
  j["schema"] = "permVersion.v1";
  j["controllerSerial"] = serial;
  j["version"] = *v;
  WriteJSON(w, 200, j);
}

void Server::HandlePermSlice(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return WriteMethodNotAllowed(w);
  // Runs in the background, so this reply may be built before the cleanup has removed anything.
  ScheduleLazyCleanup();
  // Built into the room of the slice a GET before left (its rows and text built anew), which
  // keeps the memory of a large slice in use from GET to GET; a GET meanwhile builds its own.
  std::unique_ptr<PermSlice> slice;
  {
    // The mutex covers only the move out of the slot, not the build or the writing. A GET that
    // finds the slot empty does not wait but allocates its own slice.
    MutexLock lock(slice_room_mu_);
    slice = std::move(slice_room_);
  }
  if (!slice) slice = std::make_unique<PermSlice>();
  Status built = BuildPermSliceInto(store_, ControllerSerialParam(r, serial_),
                                    std::chrono::system_clock::now(), slice.get());
  if (built.ok()) {
    // It carries PIN verifiers and credential codes and is never logged.
    w.headers().Set("Content-Type", "application/json; charset=utf-8");
    // The text written once by the build: the reply's own head, then the kept body as it is,
    // with its length declared so that the reader can take room for it at once.
    const std::string head = PermSliceReplyHead(*slice);
    // The 1 is the closing newline. With a head of 40 bytes and pieces of 100 and 60, the length
    // is 40 + 1 + 160 = 201. Whatever is written below has to add up to exactly this, so a change
    // to the output must be made in both places.
    size_t length = head.size() + 1;
    ForEachPermSliceBodyPiece(*slice, [&](std::string_view piece) {
      length += piece.size();
      return true;
    });
    w.headers().Set("Content-Length", std::to_string(length));
    w.WriteHeader(200);
    // The result of each Write is passed on, so the first failed one ends the walk over the pieces
    // and the newline is left out.
    if (w.Write(head) &&
        ForEachPermSliceBodyPiece(*slice, [&](std::string_view piece) { return w.Write(piece); }))
      w.Write("\n");
  }
  {
    // Given back only after the writing, because the pieces are read from the slice. A slice whose
    // build failed is kept as well, for its memory. When another GET has already refilled the
    // slot, this slice is freed on return.
    MutexLock lock(slice_room_mu_);
    if (!slice_room_) slice_room_ = std::move(slice);
  }
  // No header has been set on this path, so the error can still choose its own status and body.
  if (!built.ok()) WriteStoreError(w, built);
}

// Uses the server's own serial; a controllerSerial in the query is not read here.
void Server::HandlePassTagOptions(http::ResponseWriter& w, http::Request& r) {
  ScheduleLazyCleanup();
  auto opts = ListPassTagOptions(store_, serial_, 20);
  if (!opts.ok()) return WriteStoreError(w, opts.status());
  WriteJSON(w, 200, opts->ToJson());
}

namespace {

// The refusal of a path below the persons that names no route, or whose person id its route
// refuses: a zones path names no person, then a PIN path is refused as one, any other path names
// no person.
std::string PersonPathError(std::string_view path) {
  std::string_view trimmed = path;
  // Only one closing slash is taken off: "/api/v1/persons/abc/presence-zones/" is still known as a
  // zones path and gives "invalid personId", while "/api/v1/persons/abc/auth-factors/pin" gives
  // the auth-factors text. The zones test comes first and so decides for a path that holds both.
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.ends_with("/presence-zones")) return "invalid personId";
  if (path.find("/auth-factors") != std::string_view::npos) {
    return "invalid persons/auth-factors path";
  }
  return "invalid personId";
}

// Answers 400 and not 404, for a bad id and for an unknown path below the persons alike.
void RefusePersonPath(http::ResponseWriter& w, http::Request& r) {
  WriteError(w, 400, PersonPathError(r.path));
}

}  // namespace

void Server::RegisterPersonRoutes(http::Mux& mux) {
  auto bind = [this](auto fn) { return http::BindHandler(this, fn); };
  // Adapts handlers that take the person id as a third argument. The id is parsed by the route's
  // "id" parameter, so routes using this need options that declare it, as `item` and `fields` do.
  auto with_id = [this](void (Server::*fn)(http::ResponseWriter&, http::Request&, int64_t)) {
    return [this, fn](http::ResponseWriter& w, http::Request& r) {
      (this->*fn)(w, r, r.PathInt("id"));
    };
  };
  static const std::string kBase = "/api/v1/persons";
  http::RouteOptions collection;
  collection.trailing_slash = true;
  http::RouteOptions item = collection;
  item.params.emplace("id", http::Int64Param(&RefusePersonPath));
  // The custom fields are a person's from id 1 on.
  http::RouteOptions fields = collection;
  // Stricter than parsing alone: 0 and negative ids are refused before the handler runs, and `*n`
  // is written only for an accepted id.
  fields.params.emplace("id", http::ParamType{[](std::string_view s, int64_t* n) {
                                                auto v = text::ParseInt64(s);
                                                if (!v.ok() || *v < 1) return false;
                                                *n = *v;
                                                return true;
                                              },
                                              &RefusePersonPath});
  mux.Handle("GET " + kBase, bind(&Server::HandlePersonList), collection);
  mux.Handle("POST " + kBase, bind(&Server::HandlePersonCreate), collection);
  mux.Handle("POST " + kBase + "/import", bind(&Server::HandlePersonsImport), collection);
  mux.Handle("GET " + kBase + "/{id}", with_id(&Server::HandlePersonRead), item);
  mux.Handle("PUT " + kBase + "/{id}", with_id(&Server::HandlePersonUpdate), item);
  mux.Handle("DELETE " + kBase + "/{id}", with_id(&Server::HandlePersonDelete), item);
  // GET and PUT share one handler, and `replace` tells it which of the two was asked for.
  for (bool replace : {false, true}) {
    mux.Handle((replace ? "PUT " : "GET ") + kBase + "/{id}/presence-zones",
               [this, replace](http::ResponseWriter& w, http::Request& r) {
                 HandlePersonPresenceZones(w, r, r.PathInt("id"), replace);
               },
               item);
  }
  const std::string pin = kBase + "/{id}/auth-factors/pin";
  mux.Handle("GET " + pin, with_id(&Server::HandlePinFactorRead), item);
  mux.Handle("PUT " + pin, with_id(&Server::HandlePinFactorSet), item);
  mux.Handle("DELETE " + pin, with_id(&Server::HandlePinFactorReset), item);
  mux.Handle("GET " + kBase + "/{id}/custom-fields", with_id(&Server::HandlePersonCustomFieldsRead),
             fields);
  mux.Handle("PUT " + kBase + "/{id}/custom-fields", with_id(&Server::HandlePersonCustomFields),
             fields);
  mux.Handle("DELETE " + kBase + "/{id}/custom-fields/out-of-template",
             with_id(&Server::HandlePersonCustomFieldsOutsideTemplate), fields);
  // Takes the paths below the persons that fit none of the routes above, with any method.
  mux.Handle(kBase + "/", &RefusePersonPath);
}

// ---- PIN factor ----

void Server::WritePinFactorStatus(http::ResponseWriter& w, int64_t person_id) {
  // A missing row is a normal answer: hasPin false, status "none" and no updatedAt. The person is
  // not looked up, so an unknown id gets the same reply. Only the status and time of the factor
  // are copied out, not its hash.
  auto row = GetPersonAuthFactor(*store_.db, person_id, "pin");
  if (!row.ok()) return httpx::WriteServerError(w, row.status());
  Json j = Json::object();
  j["personId"] = person_id;
  j["factorType"] = "pin";
  j["hasPin"] = row->has_value();
  j["status"] = *row ? (*row)->status : "none";
  if (*row) j["updatedAt"] = (*row)->updated_at;
  WriteJSON(w, 200, j);
}

void Server::HandlePinFactorRead(http::ResponseWriter& w, http::Request& r, int64_t id) {
  WritePinFactorStatus(w, id);
}

// The checks go from cheap to costly: body, PIN rules, person, and only then the hash. After the
// PIN is stored come the journal, the announcement and a reply read back from the database.
void Server::HandlePinFactorSet(http::ResponseWriter& w, http::Request& r, int64_t id) {
  Json body;
  if (Status st = httpx::DecodeJSON(r, &body); !st.ok()) return httpx::WriteBadRequest(w, st);
  std::string pin;
  json::ObjectReader rd(body, json::kStrict);
  rd.Str("pin", &pin);
  if (Status st = rd.Finish(); !st.ok()) return httpx::WriteBadRequest(w, st);
  if (Status st = ValidatePIN(pin); !st.ok()) return httpx::WriteBadRequest(w, st);
  // The person is looked up before the derivation (64 MiB at the default cost), so requests for
  // unknown persons cost nothing; derivations share the process-wide bound with operator
  // passwords.
  auto person = GetPerson(*store_.db, id);
  if (!person.ok()) return WriteStoreError(w, person.status());
  if (!*person) return WriteStoreError(w, ErrNotFound());
  // Hash and stored length both come from the trimmed text, so " 1234 " is kept as "1234" with
  // length 4.
  const std::string trimmed = text::TrimSpace(pin);
  auto hash = HashPIN(trimmed, pin_hashing_);
  if (!hash.ok()) return httpx::WriteServerError(w, hash.status());
  if (Status st = SetPersonAuthFactor(*store_.db, id, "pin", *hash,
                                      static_cast<int64_t>(trimmed.size()), "active");
      !st.ok()) {
    return WriteStoreError(w, st);
  }
  journalapi::EventInput ev;
  ev.type_code = "person.pin.set";
  // The event names the person and the factor's status; neither the PIN nor its length goes into
  // the journal.
  ev.summary = "Установлен PIN: " + PersonAuditLabel(**person);
  ev.refs.push_back(PersonAuditRef(id, **person));
  ev.context = Json{{"factorType", "pin"}, {"status", "active"}};
  Status audited = AppendAudit(&r, std::move(ev));
  // Published before the journal's result is looked at: the PIN is already stored, so subscribers
  // must hear of it even when the journal fails. The client then gets the audit failure, but the
  // new PIN stays in force.
  PublishPermChange("person_item_change", Json{{"personId", id}});
  if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
  return WritePinFactorStatus(w, id);
}

void Server::HandlePinFactorReset(http::ResponseWriter& w, http::Request& r, int64_t id) {
  auto deleted = DeletePersonAuthFactor(*store_.db, id, "pin");
  if (!deleted.ok()) return WriteStoreError(w, deleted.status());
  // Nothing is journaled or announced when there was no PIN to delete, so repeating the request is
  // harmless and again answers "none".
  if (*deleted) {
    auto person = GetPerson(*store_.db, id);
    PersonDTO p;
    p.person_id = id;
    // A failed lookup does not stop the reset, which has already happened; the event then names
    // the person by id.
    if (person.ok() && *person) p = **person;
    journalapi::EventInput ev;
    ev.type_code = "person.pin.reset";
    ev.summary = "Сброшен PIN: " + PersonAuditLabel(p);
    ev.refs.push_back(PersonAuditRef(id, p));
    ev.context = Json{{"factorType", "pin"}};
    Status audited = AppendAudit(&r, std::move(ev));
    PublishPermChange("person_item_change", Json{{"personId", id}});
    // As when setting a PIN, the journal's failure is reported only after the change was
    // announced, and the deletion is not undone.
    if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
  }
  return WritePinFactorStatus(w, id);
}

}  // namespace acs::permapi
