// The permissions API of the back end: one Server shared by every handler, its router, and the
// helpers every handler of the API uses (store-error replies, id parsing from paths, three-state
// patch members, journal labels and references, permission change notifications, the lazy
// stale-reference cleanup).
//
// Routes (paths as the router sees them, after the host stripped "/api/perm"):
//   /health, /schema
//   /api/v1/behavior/perm-version, /api/v1/behavior/perm-slice (GET)
//   /api/v1/pass-tag-options (GET)
//   /api/v1/conditions[/], /api/v1/perimeters[/], /api/v1/quota-rules[/],
//   /api/v1/presence-zones[/], /api/v1/routes[/] and their items
//   /api/v1/persons[/], /api/v1/persons/import[/] (POST), /api/v1/persons/{id},
//   /api/v1/persons/{id}/auth-factors/pin,
//   /api/v1/persons/{id}/presence-zones
//   /api/v1/identifiers[/], /api/v1/identifiers/{id}, /api/v1/identifiers/{id}/reissue
//   /api/v1/passes[/], /api/v1/passes/{id},
//   /api/v1/passes/{id}/identifiers|access-objects|tags|routes
//   /api/v1/pass-templates[/], /api/v1/pass-templates/{id}
//   /api/v1/identifier-templates[/], /api/v1/identifier-templates/{id}
//   /api/v1/ui/passes (GET), /api/v1/lifecycle-settings (GET, PUT)
//   /api/v1/behavior/ao-sessions[/] (GET),
//   /api/v1/behavior/ao-sessions/{accessObjectId} (PUT, DELETE)
//
// Life cycle: the host constructs the Server, calls the setters, then serves Handler(). Fields are
// written only before serving; afterwards the Server is used from many threads at once. The
// mutable state is the lazy cleanup's (one background run at a time, at most one start per 45 s)
// and the lifecycle purge's (one run at a time), each guarded by its own mutex. The lifecycle
// scheduler, when started, is one thread that sleeps on the host's stop token. The destructor stops
// the scheduler and waits for a running cleanup. Hooks left unset are skipped.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/http/mux.h"
#include "common/http/request.h"
#include "common/http/response.h"
#include "common/json/json.h"
#include "common/mqtt/mqtt.h"
#include "common/status/status.h"
#include "common/sync/cancel.h"
#include "common/sync/mutex.h"
#include "svc_back/internal/accessruntime/store.h"
#include "svc_back/internal/journalapi/event_input.h"
#include "svc_back/internal/permapi/lifecycle.h"
#include "svc_back/internal/permapi/person_fields.h"
#include "svc_back/internal/permapi/store.h"
#include "svc_back/internal/permapi/templates.h"

namespace acs::permapi {

// Sets the process's allocator to keep freed memory for reuse: every slice GET makes and drops
// some hundred megabytes at 100k persons (its rows, then its text), and memory handed back to the
// system comes back as fresh pages, each one faulted in again, which took more time than the
// build itself. Blocks up to 32 MiB (the most the allocator takes) come from its heaps instead of
// a mapping of their own, and free memory is given back only beyond 512 MiB. Called once at the
// start of a program that serves the slice.
void KeepFreedMemoryForReuse();

struct PermSlice;

using PublishFn =
    std::function<Status(const std::string& topic, const std::string& payload, bool retained)>;
using ActorResolver = std::function<journalapi::Actor(const http::Request&)>;

// The calling operator's level ranks per permission area ("read" 1, "issue_tpl" 2, "add" 3,
// "full" 4; 0 when the operator holds nothing in the area). `known` is false when no operator is
// logged in (service token, or a host without operators): then no rank rule refuses.
struct PrincipalRanks {
  bool known = false;
  std::function<int(std::string_view area)> rank;
};
using PrincipalRanksResolver = std::function<PrincipalRanks(const http::Request&)>;

// Purge of the live access state (occupancy, overlays, presence, counters, holds) that the access
// runtime keeps about a person or pass deleted here. Implemented by the host over the runtime's
// store; called synchronously after the deletion committed.
class RuntimeCleanup {
 public:
  virtual ~RuntimeCleanup() = default;
  virtual Status PurgePassRuntime(int64_t pass_id) = 0;
  virtual Status PurgePersonRuntime(int64_t person_id) = 0;
};

// The access runtime's sessions as the permissions API reaches them. A put or delete is one
// atomic step of the store (see accessruntime::Store::PutAOSession); `before` receives the open
// session of the same type as that step found it (nullopt when none was open).
class AOSessionStore {
 public:
  virtual ~AOSessionStore() = default;
  virtual Status DeleteAOSession(const std::string& serial, int64_t ao_id,
                                 const std::string& session_type,
                                 std::optional<accessruntime::AOSessionRecord>* before) = 0;
  virtual Result<std::optional<accessruntime::AOSessionRecord>> GetAOSession(
      const std::string& serial, int64_t ao_id, const std::string& session_type) = 0;
  virtual Result<std::vector<accessruntime::AOSessionRecord>> ListAOSessions(
      const std::string& serial) = 0;
  virtual Result<accessruntime::AOSessionRecord> PutAOSession(
      accessruntime::AOSessionRecord rec,
      std::optional<accessruntime::AOSessionRecord>* before) = 0;
};

// Over the access runtime's store (which must outlive it); its writes are never tied to a request.
class RuntimeAOSessionStore : public AOSessionStore {
 public:
  explicit RuntimeAOSessionStore(accessruntime::Store* store);
  Status DeleteAOSession(const std::string& serial, int64_t ao_id, const std::string& session_type,
                         std::optional<accessruntime::AOSessionRecord>* before) override;
  Result<std::optional<accessruntime::AOSessionRecord>> GetAOSession(
      const std::string& serial, int64_t ao_id, const std::string& session_type) override;
  Result<std::vector<accessruntime::AOSessionRecord>> ListAOSessions(
      const std::string& serial) override;
  Result<accessruntime::AOSessionRecord> PutAOSession(
      accessruntime::AOSessionRecord rec,
      std::optional<accessruntime::AOSessionRecord>* before) override;

 private:
  accessruntime::Store* store_;
};

class Server {
 public:
  // `store.db` must stay open while the Server is used; `store.hw` and `mqtt` may be null.
  Server(Store store, std::string db_path, std::string migrations_dir,
         std::string controller_serial, std::shared_ptr<mqtt::Client> mqtt);
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Setters, called by the host before serving.
  void SetAuditAppender(journalapi::EventAppender* appender) { audit_ = appender; }
  void SetAuditActorResolver(ActorResolver fn) { audit_actor_ = std::move(fn); }
  void SetMQTTPublishFn(PublishFn fn) { mqtt_publish_fn_ = std::move(fn); }
  void SetPrincipalRanksResolver(PrincipalRanksResolver fn) { principal_ranks_ = std::move(fn); }
  void SetRuntimeCleanup(RuntimeCleanup* rc) { runtime_cleanup_ = rc; }
  // Without a session store the session routes answer 503.
  void SetAOSessionStore(AOSessionStore* store) { ao_sessions_ = store; }
  void SetBuildInfo(std::string version, std::string git_sha) {
    build_version_ = std::move(version);
    git_sha_ = std::move(git_sha);
  }
  // The cost of the PIN verifiers this server writes (the default cost unless set).
  void SetPinHashing(const kdf::Argon2Params& params) { pin_hashing_ = params; }
  // The router of the API, and its patterns. The person and pass collections ("/api/v1/persons",
  // "/api/v1/passes") are registered by the layer that serves them; until then only the paths
  // below them are routed.
  http::Handler Handler();
  std::vector<std::string> RoutePatterns();

  // Runs the stale-reference cleanup for the own controller now and announces removed links
  // ("pass_list_change", reason "sync_cleanup"). Handed to the hardware API.
  Status CleanupStaleRefsNow();
  // Starts a background cleanup unless one runs or the last one started less than 45 s ago.
  void ScheduleLazyCleanup();
  // Waits until no background cleanup runs (tests).
  void WaitForLazyCleanupForTest();

  // The lifecycle purge: a first run `first_run` after the start (15 s unless set), then one every
  // `interval` (1 h), until `stop` is cancelled or StopLifecycleScheduler is called; a run in
  // progress blocks another. Does nothing without a permissions store or when started already.
  void SetLifecycleTimings(std::chrono::milliseconds first_run, std::chrono::milliseconds interval);
  void StartLifecycleScheduler(const CancelToken& stop);
  void StopLifecycleScheduler();
  // One run at `now`: the enabled purges, each removal journaled as the back end's scheduler, the
  // removals announced. A row already gone is skipped, a row that cannot be deleted is logged and
  // left for the next run; the error is that of a list that could not be read.
  Result<LifecyclePurgeStats> RunLifecyclePurge(std::chrono::system_clock::time_point now);
  void RunLifecyclePurgeGuarded();

  // Publishes "FEMO/perm_change/<serial>/<type>" with the back end's envelope. Without MQTT nothing
  // happens. A failure is logged here and goes no further: the change is stored and journaled, and
  // a lost notice only delays the subscribers until their next full reload.
  void PublishPermChange(const std::string& change_type, const Json& payload);
  // Completes and journals the record of a committed change (controller serial, source, actor,
  // operator reference); the append never rides on the request's cancellation. A failure is
  // returned: the handler then answers httpx::WriteAuditFailure (the change stays stored).
  Status AppendAudit(const http::Request* r, journalapi::EventInput ev);

  // The caller's rank in a permission area and whether the caller is known; (4, false) without a
  // resolver or a logged-in operator.
  std::pair<int, bool> AreaRank(const http::Request& r, std::string_view area) const;
  // Purges the runtime state of a deleted person (and of the passes it held) or pass; failures are
  // logged only.
  void PurgeRuntimeForPerson(int64_t person_id, const std::vector<int64_t>& pass_ids);
  void PurgeRuntimeForPass(int64_t pass_id);

  const Store& store() const { return store_; }
  const std::string& serial() const { return serial_; }

 private:
  std::shared_ptr<http::Mux> BuildRouter();
  void HandleHealth(http::ResponseWriter& w, http::Request& r);
  void HandleSchema(http::ResponseWriter& w, http::Request& r);
  void HandlePermVersion(http::ResponseWriter& w, http::Request& r);
  void HandlePermSlice(http::ResponseWriter& w, http::Request& r);
  void HandlePassTagOptions(http::ResponseWriter& w, http::Request& r);
  void RegisterPersonRoutes(http::Mux& mux);
  void HandlePinFactorRead(http::ResponseWriter& w, http::Request& r, int64_t id);
  void HandlePinFactorSet(http::ResponseWriter& w, http::Request& r, int64_t id);
  void HandlePinFactorReset(http::ResponseWriter& w, http::Request& r, int64_t id);
  void WritePinFactorStatus(http::ResponseWriter& w, int64_t person_id);
  // A person's presence zones: read, or (`replace`) replaced by the body's.
  void HandlePersonPresenceZones(http::ResponseWriter& w, http::Request& r, int64_t id,
                                 bool replace);
  void HandlePassRoutes(http::ResponseWriter& w, http::Request& r, int64_t id, bool replace);
  void RunCleanup(const char* reason);
  // Persons and identifiers (person_routes.cpp, identifier_routes.cpp).
  void HandlePersonList(http::ResponseWriter& w, http::Request& r);
  void HandlePersonCreate(http::ResponseWriter& w, http::Request& r);
  void WritePersonList(http::ResponseWriter& w);
  void HandlePersonRead(http::ResponseWriter& w, http::Request& r, int64_t id);
  void HandlePersonUpdate(http::ResponseWriter& w, http::Request& r, int64_t id);
  void HandlePersonDelete(http::ResponseWriter& w, http::Request& r, int64_t id);
  void RegisterIdentifierRoutes(http::Mux& mux);
  void HandleIdentifierList(http::ResponseWriter& w, http::Request& r);
  void HandleIdentifierCreate(http::ResponseWriter& w, http::Request& r);
  void HandleIdentifierRead(http::ResponseWriter& w, http::Request& r, int64_t id);
  void HandleIdentifierUpdate(http::ResponseWriter& w, http::Request& r, int64_t id);
  void HandleIdentifierDelete(http::ResponseWriter& w, http::Request& r, int64_t id);
  void HandleIdentifierReissue(http::ResponseWriter& w, http::Request& r, int64_t id);
  // Passes and their links (pass_routes.cpp).
  void RegisterPassRoutes(http::Mux& mux);
  void HandlePassList(http::ResponseWriter& w, http::Request& r);
  void HandlePassCreate(http::ResponseWriter& w, http::Request& r);
  void HandlePassRead(http::ResponseWriter& w, http::Request& r, int64_t id);
  void HandlePassUpdate(http::ResponseWriter& w, http::Request& r, int64_t id);
  void HandlePassDelete(http::ResponseWriter& w, http::Request& r, int64_t id);
  // The link lists of a pass: read, or (`replace`) replaced by the body's.
  void HandlePassIdentifiers(http::ResponseWriter& w, http::Request& r, int64_t id, bool replace);
  void HandlePassAccessObjects(http::ResponseWriter& w, http::Request& r, int64_t id, bool replace);
  void HandlePassTags(http::ResponseWriter& w, http::Request& r, int64_t id, bool replace);
  std::vector<journalapi::ChangeValueLabel> PassChangeLabels(const std::optional<PassDTO>& before,
                                                             const std::optional<PassDTO>& after);
  // Journals a link change of a pass: the summary completed with the pass's label, its reference
  // first and, when asked, its owner's.
  Status AuditPassLinks(http::Request& r, int64_t pass_id, journalapi::EventInput ev,
                        bool owner_ref);

  // The pass list read model (uipasses.cpp), the lifecycle settings and purges (lifecycle.cpp),
  // access-object sessions (ao_sessions.cpp).
  void HandleUIPasses(http::ResponseWriter& w, http::Request& r);
  void HandleLifecycleSettingsRead(http::ResponseWriter& w, http::Request& r);
  void HandleLifecycleSettingsUpdate(http::ResponseWriter& w, http::Request& r);
  void RegisterAOSessionRoutes(http::Mux& mux);
  bool AOSessionsAvailable(http::ResponseWriter& w);
  void HandleAOSessionList(http::ResponseWriter& w, http::Request& r);
  void HandleAOSessionPut(http::ResponseWriter& w, http::Request& r);
  void HandleAOSessionDelete(http::ResponseWriter& w, http::Request& r);
  Status PurgeExpiredPasses(const LifecycleSettings& settings,
                            std::chrono::system_clock::time_point now, LifecyclePurgeStats* stats);
  Status PurgeStalePersons(const LifecycleSettings& settings,
                           std::chrono::system_clock::time_point now, LifecyclePurgeStats* stats);
  void AppendLifecycleAudit(journalapi::EventInput ev);
  // Custom person field definitions and field templates (person_field_routes.cpp).
  // The saved records of the person fields: definitions, field templates, search and import
  // templates (common/httpjson/saved_resource.h).
  void RegisterSavedRecordRoutes(http::Mux& mux);
  void RegisterPersonFieldSearchRoute(http::Mux& mux);
  void HandlePersonFieldSearch(http::ResponseWriter& w, http::Request& r);
  // The bulk person import (person_import_routes.cpp).
  void HandlePersonsImport(http::ResponseWriter& w, http::Request& r);
  void HandlePersonCustomFieldsRead(http::ResponseWriter& w, http::Request& r, int64_t person_id);
  void HandlePersonCustomFields(http::ResponseWriter& w, http::Request& r, int64_t person_id);
  void HandlePersonCustomFieldsOutsideTemplate(http::ResponseWriter& w, http::Request& r,
                                               int64_t person_id);
  Status AuditPersonCustomFields(http::Request& r, int64_t person_id,
                                 const std::optional<PersonCustomFieldsDTO>& before,
                                 const PersonCustomFieldsDTO& after, bool cleanup);
  // Pass and identifier templates (template_routes.cpp).
  void RegisterTemplateRoutes(http::Mux& mux);
  Status AuditPassTemplate(http::Request& r, const char* type, const char* summary,
                           const std::optional<PassTemplateDTO>& before,
                           const std::optional<PassTemplateDTO>& after);
  Status AuditIdentifierTemplate(http::Request& r, const char* type, const char* summary,
                                 const std::optional<IdentifierTemplateDTO>& before,
                                 const std::optional<IdentifierTemplateDTO>& after);

  Store store_;
  std::string db_path_;
  std::string migrations_dir_;
  std::string serial_;
  std::shared_ptr<mqtt::Client> mqtt_;
  PublishFn mqtt_publish_fn_;
  journalapi::EventAppender* audit_ = nullptr;
  ActorResolver audit_actor_;
  PrincipalRanksResolver principal_ranks_;
  RuntimeCleanup* runtime_cleanup_ = nullptr;
  AOSessionStore* ao_sessions_ = nullptr;
  std::string build_version_, git_sha_;
  kdf::Argon2Params pin_hashing_;

  Mutex cleanup_mu_;
  bool cleanup_running_ GUARDED_BY(cleanup_mu_) = false;
  std::optional<std::chrono::steady_clock::time_point> cleanup_last_started_
      GUARDED_BY(cleanup_mu_);
  std::thread cleanup_thread_ GUARDED_BY(cleanup_mu_);

  Mutex lifecycle_mu_;
  bool lifecycle_running_ GUARDED_BY(lifecycle_mu_) = false;
  std::chrono::milliseconds lifecycle_first_run_{15000};
  std::chrono::milliseconds lifecycle_interval_{3600000};
  std::unique_ptr<CancelSource> lifecycle_stop_;
  std::thread lifecycle_thread_;

  // The slice the last GET built, kept for the room of its rows and text: the next GET builds
  // into it (HandlePermSlice), a GET that finds it taken builds its own.
  Mutex slice_room_mu_;
  std::unique_ptr<PermSlice> slice_room_ GUARDED_BY(slice_room_mu_);
};

// ---- helpers shared by the handlers ----

// Nothing for OK; kNotFound → 404 {"error":"not found"}; kAlreadyExists → 409 with the message;
// a refused value or state (kInvalidArgument, kFailedPrecondition) → 400 with the message; any
// other error is the server's (store down, corrupt, broken invariant): logged, 500.
void WriteStoreError(http::ResponseWriter& w, const Status& st);
// The answer of a read of one item: 200 with the item, 404 "not found" when `item` is null, 500
// with the message when the read failed.
void WriteReadItem(http::ResponseWriter& w, const Status& read, const Json* item);
template <typename T, typename ToJsonFn>
void WriteItemOr404(http::ResponseWriter& w, const Result<std::optional<T>>& item,
                    ToJsonFn to_json) {
  if (!item.ok()) return WriteReadItem(w, item.status(), nullptr);
  if (!*item) return WriteReadItem(w, Status::Ok(), nullptr);
  const Json j = to_json(**item);
  WriteReadItem(w, Status::Ok(), &j);
}
// 405 {"error":"method not allowed"}.
void WriteMethodNotAllowed(http::ResponseWriter& w);
// The id after `prefix` ("/api/v1/persons/12/" → 12); a further segment: not found; not decimal:
// the parse error.
Result<int64_t> LastPathInt64(std::string_view path, std::string_view prefix);
// Three-state members read from a decoded body (the member absent, null, or a value of the right
// JSON kind; another kind fails with the decoder's message).
Status ReadPatchString(const Json& body, std::string_view key, PatchString* out);
Status ReadPatchInt64(const Json& body, std::string_view key, PatchInt64* out);

// Journal labels and references.
std::string PersonAuditLabel(const PersonDTO& p);
journalapi::Ref PersonAuditRef(int64_t id, const PersonDTO& p);
std::string PassAuditLabel(const PassDTO& p);
journalapi::Ref PassAuditRef(int64_t id, const PassDTO& p);
std::string IdentifierAuditLabel(const IdentifierDTO& d);
journalapi::Ref IdentifierAuditRef(int64_t id, const IdentifierDTO& d);
// Whether an identifier is a PIN (type "pin" in any case, blanks around): its code never leaves
// the back end.
bool IsPinIdentifier(const IdentifierDTO& d);
// The identifier as answered and journaled: a PIN's code left out.
Json IdentifierPublicJson(const IdentifierDTO& d);
// The person's reference, labelled with the stored person when found; empty (dropped by the
// journal) for an id below 1.
journalapi::Ref PersonRefByID(const Store& s, int64_t id);
// {"personId", id, label} for each positive owner before and after, without repeats.
std::vector<journalapi::ChangeValueLabel> PersonIdChangeLabels(
    const Store& s, std::string_view field, std::optional<int64_t> before,
    std::optional<int64_t> after, std::vector<journalapi::ChangeValueLabel> into = {});
// The trimmed query parameter `controllerSerial`, or `own` when it is blank.
std::string ControllerSerialParam(const http::Request& r, const std::string& own);
// A JSON list of ids.
Json IdJsonArray(const std::vector<int64_t>& ids);
// The person's field template as a labelled value of a person's change record.
std::vector<journalapi::ChangeValueLabel> PersonChangeLabels(const std::optional<PersonDTO>& before,
                                                             const std::optional<PersonDTO>& after);
// Reads the optional object member `props` of a request body into `out` and finishes the reader:
// the reader's error, or "props must be an object".
Status FinishWithProps(json::ObjectReader& rd, std::optional<Json>* out);
// The optional `personId` query filter of the list routes: none when blank, else a decimal id;
// anything else fails with "invalid personId".
Result<std::optional<int64_t>> PersonIdQuery(const http::Request& r);
// A list answer: JSON null when empty.
template <typename T>
Json JsonListOrNull(const std::vector<T>& v) {
  if (v.empty()) return Json();
  Json a = Json::array();
  for (const auto& x : v) a.push_back(x.ToJson());
  return a;
}
// The trimmed name of the controller's access object, or "объект доступа" (no such row, a blank
// name, a failed lookup).
std::string AccessObjectLabel(const Store& s, const std::string& serial, int64_t id);
// {"access_object", id, label} for each positive id.
std::vector<journalapi::LinkRef> AccessObjectLinkRefs(const Store& s, const std::string& serial,
                                                      const std::vector<int64_t>& ids);
// Link references {type, trimmed name, label from the map or the name}; blank names skipped.
std::vector<journalapi::LinkRef> NameLinkRefs(std::string_view type,
                                              const std::vector<std::string>& names,
                                              const std::map<std::string, std::string>& labels);
std::vector<journalapi::LinkRef> RouteLinkRefs(const std::vector<std::string>& names,
                                               const std::map<std::string, std::string>& labels);

}  // namespace acs::permapi
