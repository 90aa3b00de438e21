// The hardware API server: construction, setters, router, health and schema answers, permission
// hooks and catalogue checks, audit completion and the result-waiter maps.
#include "svc_back/internal/hwapi/server.h"

#include "common/http/mux.h"
#include "common/httpjson/httpjson.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/hwapi/reply.h"
#include "svc_back/internal/hwapi/runtime.h"
#include "svc_back/internal/hwapi/store.h"

namespace acs::hwapi {

// The strings and shared pointers are taken by value and moved in, so the Server co-owns the store
// and the MQTT client with the host. Nothing is checked or opened here; the serial is kept exactly
// as given.
Server::Server(std::shared_ptr<db::Store> db, std::string db_path, std::string migrations_dir,
               std::string controller_serial, std::shared_ptr<mqtt::Client> mqtt)
    : db_(std::move(db)),
      db_path_(std::move(db_path)),
      migrations_dir_(std::move(migrations_dir)),
      controller_serial_(std::move(controller_serial)),
      mqtt_(std::move(mqtt)) {}

// The instance id is part of the discovery command topic, so it may not be empty: " 7 " is stored
// as "7" and a blank string falls back to "1".
void Server::SetDiscoverInstanceID(const std::string& id) {
  discover_instance_id_ = text::TrimSpace(id);
  if (discover_instance_id_.empty()) discover_instance_id_ = "1";
}

void Server::SetFirmwareDir(const std::string& dir) { firmware_dir_ = text::TrimSpace(dir); }

Status Server::EnsureMasterController() { return UpsertMasterController(*db_, controller_serial_); }

// The hwapi:: prefix is needed: inside this method the bare name would find the method itself,
// which hides the free function of the same name.
Status Server::UpsertVendorsFromConfig(const std::vector<VendorSeed>& vendors) {
  return hwapi::UpsertVendorsFromConfig(*db_, vendors);
}

// Builds a router only to read its patterns, so the list holds the extra routes added up to this
// call.
std::vector<std::string> Server::RoutePatterns() { return BuildRouter()->Patterns(); }

// The router is built at this moment, so a route passed to AddRoute later does not reach a handler
// already returned. The route lambdas keep a plain `this`, so the Server must outlive the handler.
http::Handler Server::Handler() { return http::SharedMuxHandler(BuildRouter()); }

namespace {

// A path parameter refused with 400 {"error": invalid} unless `valid` holds for its segment (the
// number is the segment read as a signed decimal when it is one, else 0).
http::ParamType CheckedParam(std::string invalid, std::function<bool(std::string_view)> valid) {
  return http::ParamType{[valid = std::move(valid)](std::string_view s, int64_t* n) {
                           // A refused segment leaves *n unwritten.
                           if (!valid(s)) return false;
                           // A segment that is no number still passes here, because `valid` has
                           // already accepted it. "fix-baud", for instance, gives *n = 0, and its
                           // handler reads the text through PathValue instead.
                           auto v = text::ParseInt64(s);
                           *n = v.ok() ? *v : 0;
                           return true;
                         },
                         httpjson::ErrorAnswer(400, std::move(invalid))};
}

// A decimal parameter for which `valid` holds, refused with 400 {"error": invalid}.
http::ParamType IdParam(std::string invalid, bool (*valid)(int64_t)) {
  return CheckedParam(std::move(invalid), [valid](std::string_view s) {
    auto v = text::ParseInt64(s);
    // ok() is tested first because *v may be read only after a successful parse. CheckedParam then
    // parses the segment again to store the number, so an accepted id reaches the handler with its
    // real value and not the fallback 0.
    return v.ok() && valid(*v);
  });
}

http::RouteOptions Options(std::map<std::string, http::ParamType, std::less<>> params,
                           bool trailing_slash) {
  http::RouteOptions o;
  o.params = std::move(params);
  o.trailing_slash = trailing_slash;
  return o;
}

// The answer to a path below a subtree that no route of it names.
http::Handler Refusal(std::string message) {
  return httpjson::ErrorAnswer(400, std::move(message));
}

}  // namespace

// Specific routes are registered group by group, and most groups end with a pattern closed by "/"
// that answers what no route of the group names, usually with a 400 that says what was expected. A
// new route needs no change there unless the text lists the allowed forms.
std::shared_ptr<http::Mux> Server::BuildRouter() {
  auto mux = std::make_shared<http::Mux>();
  mux->SetMethodNotAllowed(httpjson::MethodNotAllowedAnswer());
  auto bind = [this](auto fn) { return http::BindHandler(this, fn); };
  // A handler of one item, called with the path's numeric parameter `name`.
  auto with_id = [this](void (Server::*fn)(http::ResponseWriter&, http::Request&, int64_t),
                        const char* name = "id") -> http::Handler {
    // `name` is copied as a pointer, which holds because callers pass string literals. A name
    // built at run time would dangle once BuildRouter returns.
    return [this, fn, name](http::ResponseWriter& w, http::Request& r) {
      (this->*fn)(w, r, r.PathInt(name));
    };
  };
  const http::RouteOptions collection = Options({}, true);
  // Shared by the device and device-revision routes. The pattern calls the parameter "id", while
  // the refusal text calls it deviceId.
  const http::RouteOptions device =
      Options({{"id", httpjson::Int64Param("invalid deviceId")}}, true);

  // A pattern without a method takes all methods, and the health and schema handlers do not look
  // at the method either.
  mux->Handle("/health", bind(&Server::HandleHealth));
  mux->Handle("/schema", bind(&Server::HandleSchema));

  mux->Handle("GET /api/v1/controllers", bind(&Server::HandleControllerList), collection);
  // {serial} has no check attached in the router, so the handler receives the segment as it came
  // and has to judge it itself.
  mux->Handle("GET /api/v1/controllers/{serial}", bind(&Server::HandleControllerRead));
  mux->Handle("PUT /api/v1/controllers/{serial}", bind(&Server::HandleControllerUpdate));
  mux->Handle("/api/v1/controllers/", Refusal("invalid controllerSerial"));

  mux->Handle("GET /api/v1/lines", bind(&Server::HandleLineList), collection);
  mux->Handle("POST /api/v1/lines", bind(&Server::HandleLineCreate), collection);
  const http::RouteOptions line =
      Options({{"lineNo", httpjson::Int64Param("invalid lineNo")}}, true);
  mux->Handle("GET /api/v1/lines/{serial}/{lineNo}", bind(&Server::HandleLineRead), line);
  mux->Handle("PUT /api/v1/lines/{serial}/{lineNo}", bind(&Server::HandleLineUpdate), line);
  mux->Handle("DELETE /api/v1/lines/{serial}/{lineNo}", bind(&Server::HandleLineDelete), line);
  mux->Handle(
      "POST /api/v1/lines/{serial}/{lineNo}/{action}",
      [this](http::ResponseWriter& w, http::Request& r) {
        // By now lineNo has been parsed and the action is one of the three names accepted below,
        // while the serial is still unchecked text.
        HandleLineAction(w, r, r.PathValue("serial"), r.PathInt("lineNo"), r.PathValue("action"));
      },
      Options({{"lineNo", httpjson::Int64Param("invalid lineNo")},
               {"action", CheckedParam("invalid lines action",
                                       [](std::string_view a) {
                                         // An action outside this list, such as "reboot", gets 400
                                         // "invalid lines action". A new action has to be added
                                         // here, in HandleLineAction and in the refusal text of
                                         // the subtree below.
                                         return a == "fix-baud" || a == "discover" ||
                                                a == "logging";
                                       })}},
              true));
  mux->Handle("/api/v1/lines/",
              Refusal("expected /api/v1/lines/{controllerSerial}/{lineNo}[/fix-baud|/discover|"
                      "/logging]"));

  mux->Handle("GET /api/v1/devices", bind(&Server::HandleDeviceList), collection);
  mux->Handle("POST /api/v1/devices", bind(&Server::HandleDeviceCreate), collection);
  mux->Handle("GET /api/v1/devices/{id}", with_id(&Server::HandleDeviceRead), device);
  mux->Handle("PUT /api/v1/devices/{id}", with_id(&Server::HandleDeviceUpdate), device);
  mux->Handle("DELETE /api/v1/devices/{id}", with_id(&Server::HandleDeviceDelete), device);
  mux->Handle("POST /api/v1/devices/{id}/cmd", with_id(&Server::HandleDeviceCommand), device);
  mux->Handle("POST /api/v1/devices/{id}/change-address",
              with_id(&Server::HandleDeviceChangeAddress), device);
  mux->Handle("GET /api/v1/devices/{id}/components", with_id(&Server::HandleDeviceComponentList),
              device);
  mux->Handle("POST /api/v1/devices/{id}/components", with_id(&Server::HandleDeviceComponentCreate),
              device);
  // Accepting (POST) and resetting (DELETE) a device check the method after the device: a device
  // that is missing or no longer provisional is answered so whatever the method.
  for (bool accept : {true, false}) {
    mux->Handle(
        accept ? "/api/v1/devices/{id}/accept" : "/api/v1/devices/{id}/reset",
        [this, accept](http::ResponseWriter& w, http::Request& r) {
          HandleDeviceAcceptReset(w, r, r.PathInt("id"), accept);
        },
        device);
  }
  // Pairs each path with the operation its handler receives. The table is static, so building a
  // second router reuses it.
  static const std::pair<const char*, DalvOp> kDalvOps[] = {
      {"POST /api/v1/devices/{id}/dalv-juv/read-settings", DalvOp::kReadSettings},
      {"POST /api/v1/devices/{id}/dalv-juv/apply-settings", DalvOp::kApplySettings},
      {"POST /api/v1/devices/{id}/dalv-io-map/read", DalvOp::kReadIOMap},
      {"POST /api/v1/devices/{id}/dalv-io-map/write", DalvOp::kWriteIOMap},
      {"POST /api/v1/devices/{id}/dalv-clear-key", DalvOp::kClearKey},
      {"POST /api/v1/devices/{id}/dalv-factory-reset", DalvOp::kFactoryReset},
  };
  for (const auto& [pattern, op] : kDalvOps) {
    // The lambda copies the operation with `op = op` because `op` is a structured binding, which
    // C++17 does not let a lambda capture by its plain name.
    mux->Handle(
        pattern,
        [this, op = op](http::ResponseWriter& w, http::Request& r) {
          HandleDalvOperation(w, r, r.PathInt("id"), op);
        },
        device);
  }
  mux->Handle("/api/v1/devices/", bind(&Server::HandleDevicePathRefusal));

  mux->Handle("GET /api/v1/device-revision/{id}", with_id(&Server::HandleRevisionRead), device);
  mux->Handle("DELETE /api/v1/device-revision/{id}", with_id(&Server::HandleRevisionDrop), device);
  mux->Handle("POST /api/v1/device-revision/{id}/apply", with_id(&Server::HandleRevisionApplyAll),
              device);
  // with_id passes only the device id; {part} has no check here, so the handler must read it from
  // the path and refuse unknown parts.
  mux->Handle("POST /api/v1/device-revision/{id}/apply/{part}",
              with_id(&Server::HandleRevisionApplyPart), device);
  // A path below a revision that names none of its operations reads or drops the revision.
  mux->Handle("GET /api/v1/device-revision/{id}/{rest...}", with_id(&Server::HandleRevisionRead),
              device);
  mux->Handle("DELETE /api/v1/device-revision/{id}/{rest...}", with_id(&Server::HandleRevisionDrop),
              device);
  mux->Handle("/api/v1/device-revision/", Refusal("deviceId required"));

  // Template ids start at 1, so "0" and "-3" are refused in the router and the handlers see only
  // positive ids.
  const http::RouteOptions equipment_template =
      Options({{"id", IdParam("invalid templateId", [](int64_t id) { return id >= 1; })}}, true);
  mux->Handle("GET /api/v1/equipment-settings-templates",
              bind(&Server::HandleEquipmentTemplateList), collection);
  mux->Handle("POST /api/v1/equipment-settings-templates",
              bind(&Server::HandleEquipmentTemplateCreate), collection);
  mux->Handle("GET /api/v1/equipment-settings-templates/{id}",
              with_id(&Server::HandleEquipmentTemplateRead), equipment_template);
  mux->Handle("PUT /api/v1/equipment-settings-templates/{id}",
              with_id(&Server::HandleEquipmentTemplateUpdate), equipment_template);
  mux->Handle("DELETE /api/v1/equipment-settings-templates/{id}",
              with_id(&Server::HandleEquipmentTemplateDelete), equipment_template);
  mux->Handle("/api/v1/equipment-settings-templates/", Refusal("invalid templateId path"));

  mux->Handle("GET /api/v1/discover/networks", bind(&Server::HandleDiscoverNetworks));
  // `kind` is both the index into kPaths and the operation given to HandleDiscoverOperation: 0
  // starts a discovery, 1 is check-ip, 2 adopt-ip and 3 adopt-batch. Reordering the paths would
  // silently swap operations, and a fifth path needs a higher loop bound.
  for (int kind = 0; kind < 4; ++kind) {
    static const char* const kPaths[] = {
        "POST /api/v1/discover/lines", "POST /api/v1/discover/lines/check-ip",
        "POST /api/v1/discover/lines/adopt-ip", "POST /api/v1/discover/lines/adopt-batch"};
    mux->Handle(kPaths[kind], [this, kind](http::ResponseWriter& w, http::Request& r) {
      HandleDiscoverOperation(w, r, kind);
    });
  }

  mux->Handle("GET /api/v1/firmware", bind(&Server::HandleFirmwareList), collection);
  mux->Handle("POST /api/v1/firmware", bind(&Server::HandleFirmwareUpload), collection);
  // The flag picks the pattern and is also passed to the handler, so the two must agree: false
  // registers the DELETE route, true the GET of the content.
  for (bool content : {false, true}) {
    mux->Handle(
        content ? "GET /api/v1/firmware/{name}/content" : "DELETE /api/v1/firmware/{name}",
        [this, content](http::ResponseWriter& w, http::Request& r) {
          HandleFirmwareFile(w, r, content);
        },
        collection);
  }
  mux->Handle("/api/v1/firmware/", Refusal("invalid firmware path"));
  // Write and cancel share one handler; the last argument is true for a cancel.
  mux->Handle("POST /api/v1/firmware-write", [this](http::ResponseWriter& w, http::Request& r) {
    HandleFirmwareWrite(w, r, false);
  });
  mux->Handle("POST /api/v1/firmware-cancel", [this](http::ResponseWriter& w, http::Request& r) {
    HandleFirmwareWrite(w, r, true);
  });

  // Only 0 is refused as a vendor code. A negative code such as -5 passes, unlike a template id.
  const http::RouteOptions vendor =
      Options({{"code", IdParam("invalid vendorCode", [](int64_t c) { return c != 0; })}}, true);
  mux->Handle("GET /api/v1/vendors", bind(&Server::HandleVendorList), collection);
  mux->Handle("POST /api/v1/vendors", bind(&Server::HandleVendorUpsert), collection);
  // The parameter is called "code" in this pattern, so with_id must be told that name; its default
  // would look up "id".
  mux->Handle("GET /api/v1/vendors/{code}", with_id(&Server::HandleVendorRead, "code"), vendor);
  mux->Handle("POST /api/v1/vendors/{code}/models",
              with_id(&Server::HandleVendorModelUpsert, "code"), vendor);
  mux->Handle("/api/v1/vendors/", [](http::ResponseWriter& w, http::Request& r) {
    // "<code>/<more>": a bad code is named first, as on the routes.
    std::vector<std::string> parts =
        PathSegments(std::string_view(r.path).substr(std::string_view("/api/v1/vendors/").size()));
    auto code = text::ParseInt64(parts[0]);
    // "0/x" and "abc/x" give "invalid vendorCode", while "7/x" gives "invalid vendors path". The
    // parse result is tested first so that *code is read only when there is a value.
    WriteError(w, 400, !code.ok() || *code == 0 ? "invalid vendorCode" : "invalid vendors path");
  });

  mux->Handle("GET /api/v1/osdp/config", bind(&Server::HandleOsdpConfig));
  // Registered without a method, so telling reads from writes is left to the handler.
  mux->Handle("/api/v1/behavior/config", bind(&Server::HandleBehaviorConfig));
  mux->Handle("GET /api/v1/runtime/inventory", bind(&Server::HandleRuntimeInventory));
  mux->Handle("GET /api/v1/runtime/identity", bind(&Server::HandleRuntimeIdentity));
  mux->Handle(
      "POST /api/v1/runtime/services/{serviceId}/command",
      bind(&Server::HandleRuntimeServiceCommand),
      Options({{"serviceId", CheckedParam("invalid serviceId",
                                          [](std::string_view id) {
                                            // The trimming serves the check alone: an id with
                                            // blanks around it is accepted, and the handler has to
                                            // trim it again before use.
                                            return ValidRuntimeServiceID(text::TrimSpace(id));
                                          })}},
              true));
  mux->Handle("/api/v1/runtime/services/",
              Refusal("expected /api/v1/runtime/services/{serviceId}/command"));
  mux->Handle("GET /api/v1/ports", bind(&Server::HandlePorts));
  // Extra routes come after the built-in ones. Pattern and handler are passed from a const entry
  // and so stay in the list, which lets Handler and RoutePatterns each build a full router.
  for (const ExtraRoute& e : extra_routes_) {
    if (e.options) {
      mux->Handle(e.pattern, e.handler, *e.options);
    } else {
      mux->Handle(e.pattern, e.handler);
    }
  }
  return mux;
}

void Server::HandleHealth(http::ResponseWriter& w, http::Request& r) {
  // Builds both the good and the failed answer. Build version and revision are left out when the
  // host did not set them, and "message" appears only with a failure.
  auto answer = [&](int status, int64_t version, int64_t seen, const std::string& message) {
    Json out = Json::object();
    out["status"] = status == 200 ? "ok" : "error";
    if (!build_version_.empty()) out["buildVersion"] = build_version_;
    if (!git_sha_.empty()) out["gitSha"] = git_sha_;
    out["databasePath"] = db_path_;
    out["schemaVersion"] = version;
    out["migrationsSeen"] = seen;
    if (!message.empty()) out["message"] = message;
    WriteJSON(w, status, out);
  };
  // The database is asked first and the migrations directory second; the first failure ends the
  // check. Both numbers are then reported as 0, even if the schema version had already been read.
  auto version = db::CurrentVersion(*db_);
  if (!version.ok()) return answer(500, 0, 0, version.status().message());
  auto migrations = db::LoadMigrations(migrations_dir_);
  if (!migrations.ok()) return answer(500, 0, 0, migrations.status().message());
  // The two numbers are reported side by side and not compared: version 12 with 14 migrations seen
  // still answers 200 "ok".
  answer(200, *version, static_cast<int64_t>(migrations->size()), "");
}

void Server::HandleSchema(http::ResponseWriter& w, http::Request& r) {
  Json out = Json::array();
  Status st =
      db_->Query("SELECT version, name, applied_at FROM schema_migrations ORDER BY version;", {},
                 [&](const db::Row& row) {
                   Json e = Json::object();
                   e["version"] = row.Int(0);
                   e["name"] = row.Text(1);
                   e["appliedAt"] = row.Text(2);
                   out.push_back(std::move(e));
                   return Status::Ok();
                 });
  // Rows gathered before a failure are thrown away; the client gets the error and no partial list.
  if (!st.ok()) return WriteServerError(w, st);
  // With no migration rows the body is null, not an empty array, so clients must accept both
  // forms.
  WriteJSON(w, 200, out.empty() ? Json(nullptr) : out);
}

// Returns nothing, so a caller cannot learn that the hook failed; the log line is the only trace,
// and the request goes on.
void Server::BumpPermVersion() {
  if (!perm_version_bumper_) return;
  Status st = perm_version_bumper_();
  if (!st.ok()) Logf("hwapi: perm-version bump failed: %s", st.message().c_str());
}

void Server::CleanPermStaleRefs() {
  if (!perm_stale_refs_cleaner_) return;
  Status st = perm_stale_refs_cleaner_();
  if (!st.ok()) Logf("hwapi: perm stale refs cleanup failed: %s", st.message().c_str());
}

namespace {

// Turns the tags into catalogue names with `extract`, asks `checker` which of them are missing and
// refuses the whole set if there are some. Without a checker all tags are accepted.
Status CheckCatalog(const CatalogChecker& checker, const std::vector<std::string>& tags,
                    std::string (*extract)(std::string_view), const char* message) {
  if (!checker) return Status::Ok();
  std::vector<std::string> names;
  for (const auto& t : tags) {
    std::string n = extract(t);
    // A tag from which `extract` gets no name is passed over, so tags of other kinds may be mixed
    // in.
    if (!n.empty()) names.push_back(n);
  }
  // With no names to look up the checker is not called, so a failing catalogue cannot block such a
  // request.
  if (names.empty()) return Status::Ok();
  // A failure of the checker itself is returned with its own status, which keeps it apart from the
  // invalid-argument error for missing names.
  ACS_ASSIGN_OR_RETURN(auto missing, checker(names));
  if (missing.empty()) return Status::Ok();
  std::string joined;
  // Missing names "A" and "B" are joined as "A, B" and appended to the message, which already ends
  // with a colon and a space.
  for (size_t i = 0; i < missing.size(); ++i) joined += (i ? ", " : "") + missing[i];
  return InvalidArgumentError(std::string(message) + joined);
}

}  // namespace

Status Server::ValidateAccessObjectRouteCatalog(const std::vector<std::string>& tags) {
  return CheckCatalog(route_catalog_checker_, tags, &AccessObjectRouteNameFromTag,
                      "маршрут не найден в каталоге: ");
}

Status Server::ValidateAccessObjectPresenceCatalog(const std::vector<std::string>& tags) {
  return CheckCatalog(presence_zone_catalog_checker_, tags, &AccessObjectPresenceZoneNameFromTag,
                      "зона учёта присутствия не найдена в каталоге: ");
}

Status Server::AppendChangeAudit(const http::Request* r, journalapi::EventInput ev) {
  // Without a journal the change counts as recorded, so handlers go on to answer success.
  if (audit_ == nullptr) return Status::Ok();
  // Only blank members are filled in, so values set by the caller win. With a null `r` the topic
  // and the actor stay as given, while service and kind still get their defaults.
  if (text::TrimSpace(ev.source.service).empty()) ev.source.service = "svc_back";
  if (text::TrimSpace(ev.source.kind).empty()) ev.source.kind = "http";
  // A request for /api/v1/lines is recorded with the topic "api:/api/v1/lines".
  if (text::TrimSpace(ev.source.topic).empty() && r != nullptr) ev.source.topic = "api:" + r->path;
  if (ev.actor.type.empty() && audit_actor_ && r != nullptr) ev.actor = audit_actor_(*r);
  // Runs after the resolver, so the reference is added both for an operator named by the caller
  // and for one found from the request. An operator without an id gets none.
  if (ev.actor.type == "operator" && !text::TrimSpace(ev.actor.id).empty()) {
    ev.refs.push_back(journalapi::Ref{"operator", "operator", ev.actor.id, ev.actor.label});
  }
  // The change is committed: its record is written even when the client has gone or the server
  // is stopping, so the request's token is not used.
  return audit_->AppendEvent(CancelToken(), std::move(ev));
}

namespace {

// Hands a result to the waiter registered under the id. The map's lock and the waiter's lock are
// taken one after the other and never together, so a slow waiter does not hold up the map.
void Offer(Server::Waiters& waiters, const std::string& id, const Json& result) {
  std::string key = text::TrimSpace(id);
  if (key.empty()) return;
  std::shared_ptr<Server::Waiter> w;
  {
    MutexLock lock(waiters.mu);
    auto it = waiters.by_id.find(key);
    if (it == waiters.by_id.end()) return;
    // The copied shared_ptr keeps the waiter alive if its owner unregisters it between the two
    // locks.
    w = it->second;
  }
  std::function<void()> notify;
  {
    MutexLock lock(w->mu);
    // With the default capacity of 1 the first result stays and a second one for the same id is
    // dropped.
    if (w->results.size() >= w->capacity) return;  // full: dropped
    w->results.push_back(result);
    // The callback is copied under the lock but called after it is released, so it may lock the
    // waiter itself without deadlocking.
    notify = w->notify;
  }
  w->arrived.NotifyAll();
  if (notify) notify();
}

}  // namespace

namespace {

void Register(Server::Waiters& waiters, const std::string& id, std::shared_ptr<Server::Waiter> w) {
  MutexLock lock(waiters.mu);
  // Keys are trimmed here, in Unregister and in Offer alike, so " t1 " and "t1" name the same
  // entry. An older waiter under the key is replaced: its holder keeps the object but receives no
  // further results.
  waiters.by_id[text::TrimSpace(id)] = std::move(w);
}

// Removes the entry of `id`; with `own`, only when it is that waiter.
void Unregister(Server::Waiters& waiters, const std::string& id,
                const Server::Waiter* own = nullptr) {
  MutexLock lock(waiters.mu);
  auto it = waiters.by_id.find(text::TrimSpace(id));
  if (it == waiters.by_id.end()) return;
  // If request A registers "t1" and request B then replaces it, A's cleanup stops here and B still
  // gets its result.
  if (own != nullptr && it->second.get() != own) return;
  waiters.by_id.erase(it);
}

}  // namespace

void Server::RegisterCmdWaiter(const std::string& trace_id, std::shared_ptr<Waiter> w) {
  Register(cmd_res_waiters_, trace_id, std::move(w));
}
void Server::UnregisterCmdWaiter(const std::string& trace_id) {
  Unregister(cmd_res_waiters_, trace_id);
}
std::shared_ptr<Server::Waiter> Server::RegisterCmdResultWaiter(const std::string& trace_id) {
  auto w = std::make_shared<Waiter>();
  // A waiter for a blank id is returned but not stored, so no result can be offered to it and
  // waiting on it ends by time-out or cancellation.
  if (!text::TrimSpace(trace_id).empty()) Register(cmd_res_waiters_, trace_id, w);
  return w;
}
void Server::UnregisterCmdResultWaiter(const std::string& trace_id,
                                       const std::shared_ptr<Waiter>& own) {
  // A null `own` would turn this into the unconditional removal, so pass the waiter that the
  // registration returned.
  Unregister(cmd_res_waiters_, trace_id, own.get());
}
std::optional<Json> Server::WaitResult(Waiter& w, const CancelToken& cancel,
                                       std::chrono::steady_clock::duration wait) {
  // The callback briefly takes the mutex so that a cancellation cannot fall between the loop's
  // test and its sleep, where the wake-up would be lost. The registration is declared before the
  // lock below, so on return the mutex is released first and a running callback can still finish.
  CancelRegistration wake(cancel, [&w] {
    { MutexLock lock(w.mu); }
    w.arrived.NotifyAll();
  });
  // One fixed deadline is computed up front, so early or spurious wake-ups do not lengthen the
  // total wait.
  const auto until = std::chrono::steady_clock::now() + wait;
  MutexLock lock(w.mu);
  while (w.results.empty() && !cancel.cancelled() && w.arrived.WaitUntil(w.mu, until)) {
  }
  // Only the stored results decide the outcome: one that arrived just as the time ran out or the
  // cancellation fired is still returned.
  if (w.results.empty()) return std::nullopt;
  // The result is copied and stays in the waiter, so a second call returns the same one at once,
  // and a waiter of capacity 1 remains full.
  return w.results.front();
}
void Server::ResolveCmdResult(const std::string& trace_id, const Json& result) {
  Offer(cmd_res_waiters_, trace_id, result);
}
void Server::RegisterDiscoverWaiter(const std::string& request_id, std::shared_ptr<Waiter> w) {
  // Discovery waiters live in their own map, so a request id equal to some command's trace id
  // cannot receive that command's result.
  Register(discover_res_waiters_, request_id, std::move(w));
}
void Server::UnregisterDiscoverWaiter(const std::string& request_id) {
  Unregister(discover_res_waiters_, request_id);
}
void Server::UnregisterDiscoverWaiter(const std::string& request_id,
                                      const std::shared_ptr<Waiter>& own) {
  Unregister(discover_res_waiters_, request_id, own.get());
}
void Server::ResolveDiscoverResult(const std::string& request_id, const Json& result) {
  Offer(discover_res_waiters_, request_id, result);
}

bool ValidControllerSerial(std::string_view serial) {
  // The length limit also rules out overflow below: ten digits make at most 9999999999, which fits
  // easily in 64 bits though not in 32.
  if (serial.empty() || serial.size() > 10) return false;
  uint64_t v = 0;
  for (char c : serial) {
    // Signs, blanks and letters are refused, so an accepted serial cannot contain a topic
    // separator or wildcard.
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // "4294967295" is accepted and "4294967296" refused. "0" and "0000000000" fail as zero, while
  // leading zeros alone do no harm: "0000000007" passes as 7.
  return v > 0 && v <= 4294967295ULL;
}

}  // namespace acs::hwapi
