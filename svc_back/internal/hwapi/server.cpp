// The hardware API server: construction, setters, router, health and schema answers, permission
// hooks and catalogue checks, audit completion and the result-waiter maps.
#include "svc_back/internal/hwapi/server.h"

#include "common/http/mux.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/hwapi/reply.h"
#include "svc_back/internal/hwapi/store.h"

namespace acs::hwapi {

Server::Server(std::shared_ptr<db::Store> db, std::string db_path, std::string migrations_dir,
               std::string controller_serial, std::shared_ptr<mqtt::Client> mqtt)
    : db_(std::move(db)),
      db_path_(std::move(db_path)),
      migrations_dir_(std::move(migrations_dir)),
      controller_serial_(std::move(controller_serial)),
      mqtt_(std::move(mqtt)) {}

void Server::SetDiscoverInstanceID(const std::string& id) {
  discover_instance_id_ = text::TrimSpace(id);
  if (discover_instance_id_.empty()) discover_instance_id_ = "1";
}

void Server::SetFirmwareDir(const std::string& dir) { firmware_dir_ = text::TrimSpace(dir); }

Status Server::EnsureMasterController() { return UpsertMasterController(*db_, controller_serial_); }

Status Server::UpsertVendorsFromConfig(const std::vector<VendorSeed>& vendors) {
  return hwapi::UpsertVendorsFromConfig(*db_, vendors);
}

std::vector<std::string> Server::RoutePatterns() { return BuildRouter()->Patterns(); }

http::Handler Server::Handler() { return http::SharedMuxHandler(BuildRouter()); }

std::shared_ptr<http::Mux> Server::BuildRouter() {
  auto mux = std::make_shared<http::Mux>();
  auto bind = [this](auto fn) { return http::BindHandler(this, fn); };
  mux->Handle("/health", bind(&Server::HandleHealth));
  mux->Handle("/schema", bind(&Server::HandleSchema));
  mux->Handle("/api/v1/controllers", bind(&Server::HandleControllers));
  mux->Handle("/api/v1/controllers/", bind(&Server::HandleControllers));
  mux->Handle("/api/v1/lines", bind(&Server::HandleLines));
  mux->Handle("/api/v1/lines/", bind(&Server::HandleLines));
  mux->Handle("/api/v1/devices", bind(&Server::HandleDevices));
  mux->Handle("/api/v1/devices/", bind(&Server::HandleDevices));
  mux->Handle("/api/v1/device-revision/", bind(&Server::HandleDeviceRevision));
  mux->Handle("/api/v1/equipment-settings-templates",
              bind(&Server::HandleEquipmentSettingsTemplates));
  mux->Handle("/api/v1/equipment-settings-templates/",
              bind(&Server::HandleEquipmentSettingsTemplates));
  mux->Handle("/api/v1/discover/networks", bind(&Server::HandleDiscoverNetworks));
  for (int kind = 0; kind < 4; ++kind) {
    static const char* const kPaths[] = {
        "/api/v1/discover/lines", "/api/v1/discover/lines/check-ip",
        "/api/v1/discover/lines/adopt-ip", "/api/v1/discover/lines/adopt-batch"};
    mux->Handle(kPaths[kind], [this, kind](http::ResponseWriter& w, http::Request& r) {
      HandleDiscoverOperation(w, r, kind);
    });
  }
  mux->Handle("/api/v1/firmware", bind(&Server::HandleFirmware));
  mux->Handle("/api/v1/firmware/", bind(&Server::HandleFirmware));
  mux->Handle("/api/v1/firmware-write", [this](http::ResponseWriter& w, http::Request& r) {
    HandleFirmwareWrite(w, r, false);
  });
  mux->Handle("/api/v1/firmware-cancel", [this](http::ResponseWriter& w, http::Request& r) {
    HandleFirmwareWrite(w, r, true);
  });
  mux->Handle("/api/v1/vendors", bind(&Server::HandleVendors));
  mux->Handle("/api/v1/vendors/", bind(&Server::HandleVendors));
  mux->Handle("/api/v1/osdp/config", bind(&Server::HandleOsdpConfig));
  mux->Handle("/api/v1/behavior/config", bind(&Server::HandleBehaviorConfig));
  mux->Handle("/api/v1/runtime/inventory", bind(&Server::HandleRuntimeInventory));
  mux->Handle("/api/v1/runtime/identity", bind(&Server::HandleRuntimeIdentity));
  mux->Handle("/api/v1/runtime/services/", bind(&Server::HandleRuntimeServices));
  mux->Handle("/api/v1/ports", bind(&Server::HandlePorts));
  for (const auto& [pattern, handler] : extra_routes_) mux->Handle(pattern, handler);
  return mux;
}

void Server::HandleHealth(http::ResponseWriter& w, http::Request& r) {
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
  auto version = db::CurrentVersion(*db_);
  if (!version.ok()) return answer(500, 0, 0, version.status().message());
  auto migrations = db::LoadMigrations(migrations_dir_);
  if (!migrations.ok()) return answer(500, 0, 0, migrations.status().message());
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
  if (!st.ok()) return WriteError(w, 500, st.message());
  WriteJSON(w, 200, out.empty() ? Json(nullptr) : out);
}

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

Status CheckCatalog(const CatalogChecker& checker, const std::vector<std::string>& tags,
                    std::string (*extract)(std::string_view), const char* message) {
  if (!checker) return Status::Ok();
  std::vector<std::string> names;
  for (const auto& t : tags) {
    std::string n = extract(t);
    if (!n.empty()) names.push_back(n);
  }
  if (names.empty()) return Status::Ok();
  ACS_ASSIGN_OR_RETURN(auto missing, checker(names));
  if (missing.empty()) return Status::Ok();
  std::string joined;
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

Status Server::AppendChangeAudit(const http::Request* r, journal::EventInput ev) {
  if (audit_ == nullptr) return Status::Ok();
  if (text::TrimSpace(ev.source.service).empty()) ev.source.service = "svc_back";
  if (text::TrimSpace(ev.source.kind).empty()) ev.source.kind = "http";
  if (text::TrimSpace(ev.source.topic).empty() && r != nullptr) ev.source.topic = "api:" + r->path;
  if (ev.actor.type.empty() && audit_actor_ && r != nullptr) ev.actor = audit_actor_(*r);
  if (ev.actor.type == "operator" && !text::TrimSpace(ev.actor.id).empty()) {
    ev.refs.push_back(journal::Ref{"operator", "operator", ev.actor.id, ev.actor.label});
  }
  // The change is committed: its record is written even when the client has gone or the server
  // is stopping, so the request's token is not used.
  return audit_->AppendEvent(CancelToken(), std::move(ev));
}

namespace {

void Offer(Server::Waiters& waiters, const std::string& id, const Json& result) {
  std::string key = text::TrimSpace(id);
  if (key.empty()) return;
  std::shared_ptr<Server::Waiter> w;
  {
    MutexLock lock(waiters.mu);
    auto it = waiters.by_id.find(key);
    if (it == waiters.by_id.end()) return;
    w = it->second;
  }
  std::function<void()> notify;
  {
    MutexLock lock(w->mu);
    if (w->results.size() >= w->capacity) return;  // full: dropped
    w->results.push_back(result);
    notify = w->notify;
  }
  w->arrived.NotifyAll();
  if (notify) notify();
}

}  // namespace

namespace {

void Register(Server::Waiters& waiters, const std::string& id, std::shared_ptr<Server::Waiter> w) {
  MutexLock lock(waiters.mu);
  waiters.by_id[text::TrimSpace(id)] = std::move(w);
}

// Removes the entry of `id`; with `own`, only when it is that waiter.
void Unregister(Server::Waiters& waiters, const std::string& id,
                const Server::Waiter* own = nullptr) {
  MutexLock lock(waiters.mu);
  auto it = waiters.by_id.find(text::TrimSpace(id));
  if (it == waiters.by_id.end()) return;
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
  if (!text::TrimSpace(trace_id).empty()) Register(cmd_res_waiters_, trace_id, w);
  return w;
}
void Server::UnregisterCmdResultWaiter(const std::string& trace_id,
                                       const std::shared_ptr<Waiter>& own) {
  Unregister(cmd_res_waiters_, trace_id, own.get());
}
std::optional<Json> Server::WaitResult(Waiter& w, const CancelToken& cancel,
                                       std::chrono::steady_clock::duration wait) {
  CancelRegistration wake(cancel, [&w] {
    { MutexLock lock(w.mu); }
    w.arrived.NotifyAll();
  });
  const auto until = std::chrono::steady_clock::now() + wait;
  MutexLock lock(w.mu);
  while (w.results.empty() && !cancel.cancelled() && w.arrived.WaitUntil(w.mu, until)) {
  }
  if (w.results.empty()) return std::nullopt;
  return w.results.front();
}
void Server::ResolveCmdResult(const std::string& trace_id, const Json& result) {
  Offer(cmd_res_waiters_, trace_id, result);
}
void Server::RegisterDiscoverWaiter(const std::string& request_id, std::shared_ptr<Waiter> w) {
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
  if (serial.empty() || serial.size() > 10) return false;
  uint64_t v = 0;
  for (char c : serial) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v > 0 && v <= 4294967295ULL;
}

}  // namespace acs::hwapi
