// The permissions API of the back end: one Server shared by every handler, its router, and the
// helpers every handler of the API uses (store-error replies, id parsing from paths, three-state
// patch members, journal labels and references, permission change notifications, the lazy
// stale-reference cleanup).
//
// Routes (paths as the router sees them, after the host stripped "/api/perm"):
//   /health, /schema
//   /api/v1/behavior/perm-version, /api/v1/behavior/perm-slice (GET)
//   /api/v1/pass-tag-options (GET)
//   /api/v1/conditions[/], /api/v1/perimeters[/], /api/v1/quota-rules[/], /api/v1/presence-zones[/],
//   /api/v1/routes[/] and their items
//   /api/v1/persons/{id}/auth-factors/pin, /api/v1/persons/{id}/presence-zones
//   /api/v1/passes/{id}/routes
// The other person and pass paths are left to AddPersonsHandler/AddPassesHandler; until one is
// set they get the router's 404.
//
// Life cycle: the host constructs the Server, calls the setters, then serves Handler(). Fields are
// written only before serving; afterwards the Server is used from many threads at once. The only
// mutable state is the lazy cleanup's (one background run at a time, at most one start per 45 s),
// guarded by its own mutex; the destructor waits for a running cleanup. Hooks left unset are
// skipped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/http/mux.h"
#include "common/http/request.h"
#include "common/http/response.h"
#include "common/json/json.h"
#include "common/mqtt/mqtt.h"
#include "common/status/status.h"
#include "svc_back/internal/journalevent/event_input.h"
#include "svc_back/internal/permapi/store.h"

namespace acs::permapi {

using PublishFn = std::function<Status(const std::string& topic, const std::string& payload, bool retained)>;
using ActorResolver = std::function<journal::Actor(const http::Request&)>;

class Server {
 public:
  // `store.db` must stay open while the Server is used; `store.hw` and `mqtt` may be null.
  Server(Store store, std::string db_path, std::string migrations_dir, std::string controller_serial,
         std::shared_ptr<mqtt::Client> mqtt);
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Setters, called by the host before serving.
  void SetAuditAppender(journal::EventAppender* appender) { audit_ = appender; }
  void SetAuditActorResolver(ActorResolver fn) { audit_actor_ = std::move(fn); }
  void SetMQTTPublishFn(PublishFn fn) { mqtt_publish_fn_ = std::move(fn); }
  void SetBuildInfo(std::string version, std::string git_sha) {
    build_version_ = std::move(version);
    git_sha_ = std::move(git_sha);
  }
  // Handlers of the person and pass paths that the policy and PIN routes do not take.
  void AddPersonsHandler(http::Handler h) { persons_handler_ = std::move(h); }
  void AddPassesHandler(http::Handler h) { passes_handler_ = std::move(h); }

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

  // Publishes "FEMO/perm_change/<serial>/<type>" with the back end's envelope; a failure is logged
  // and returned. Without MQTT nothing happens.
  Status PublishPermChange(const std::string& change_type, const Json& payload);
  // Completes and journals an event (controller serial, source, actor, operator reference); the
  // append never rides on the request's cancellation; failures are logged only.
  void AppendAudit(const http::Request* r, journal::EventInput ev);

  const Store& store() const { return store_; }
  const std::string& serial() const { return serial_; }

 private:
  std::shared_ptr<http::Mux> BuildRouter();
  void HandleHealth(http::ResponseWriter& w, http::Request& r);
  void HandleSchema(http::ResponseWriter& w, http::Request& r);
  void HandlePermVersion(http::ResponseWriter& w, http::Request& r);
  void HandlePermSlice(http::ResponseWriter& w, http::Request& r);
  void HandlePassTagOptions(http::ResponseWriter& w, http::Request& r);
  void HandlePersons(http::ResponseWriter& w, http::Request& r);
  void HandlePasses(http::ResponseWriter& w, http::Request& r);
  void HandlePersonPinFactor(http::ResponseWriter& w, http::Request& r);
  void WritePinFactorStatus(http::ResponseWriter& w, int64_t person_id);
  void HandlePersonPresenceZones(http::ResponseWriter& w, http::Request& r);
  void HandlePassRoutes(http::ResponseWriter& w, http::Request& r);
  void RunCleanup(const char* reason);

  Store store_;
  std::string db_path_;
  std::string migrations_dir_;
  std::string serial_;
  std::shared_ptr<mqtt::Client> mqtt_;
  PublishFn mqtt_publish_fn_;
  journal::EventAppender* audit_ = nullptr;
  ActorResolver audit_actor_;
  std::string build_version_, git_sha_;
  http::Handler persons_handler_, passes_handler_;

  std::mutex cleanup_mu_;
  bool cleanup_running_ = false;
  std::optional<std::chrono::steady_clock::time_point> cleanup_last_started_;
  std::thread cleanup_thread_;
};

// ---- helpers shared by the handlers ----

// Nothing for OK; kNotFound → 404 {"error":"not found"}; kAlreadyExists → 409 with the message;
// any other error → 400 with the message.
void WriteStoreError(http::ResponseWriter& w, const Status& st);
// 405 {"error":"method not allowed"}.
void WriteMethodNotAllowed(http::ResponseWriter& w);
// The id after `prefix` ("/api/v1/persons/12/" → 12); a further segment: not found; not decimal:
// the parse error.
Result<int64_t> LastPathInt64(std::string_view path, std::string_view prefix);
// The id of "<prefix><id>/<tail>[/]"; another shape: not found.
Result<int64_t> NestedID(std::string_view path, std::string_view prefix, std::string_view tail);
Result<int64_t> NestedPersonID(std::string_view path, std::string_view tail);
Result<int64_t> NestedPassID(std::string_view path, std::string_view tail);
Result<int64_t> NestedIdentifierID(std::string_view path, std::string_view tail);
// Three-state members read from a decoded body (the member absent, null, or a value of the right
// JSON kind; another kind fails with the decoder's message).
Status ReadPatchString(const Json& body, std::string_view key, PatchString* out);
Status ReadPatchInt64(const Json& body, std::string_view key, PatchInt64* out);

// Journal labels and references.
std::string PersonAuditLabel(const PersonDTO& p);
journal::Ref PersonAuditRef(int64_t id, const PersonDTO& p);
std::string PassAuditLabel(const PassDTO& p);
journal::Ref PassAuditRef(int64_t id, const PassDTO& p);
std::string IdentifierAuditLabel(const IdentifierDTO& d);
journal::Ref IdentifierAuditRef(int64_t id, const IdentifierDTO& d);
// Link references {type, trimmed name, label from the map or the name}; blank names skipped.
std::vector<journal::LinkRef> NameLinkRefs(std::string_view type, const std::vector<std::string>& names,
                                           const std::map<std::string, std::string>& labels);
std::vector<journal::LinkRef> RouteLinkRefs(const std::vector<std::string>& names,
                                            const std::map<std::string, std::string>& labels);

}  // namespace acs::permapi
