#include "svc_back/cmd/tolm-server/startup.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/fieldsvc/mqtt.h"
#include "common/http/compress.h"
#include "common/http/mux.h"
#include "common/http/server.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/mqtt/envelope.h"
#include "common/mqtt/mqtt.h"
#include "common/mqtt/topics.h"
#include "common/sync/signals.h"
#include "common/text/text.h"
#include "svc_back/cmd/tolm-server/front.h"
#include "svc_back/cmd/tolm-server/lifecycle.h"
#include "svc_back/cmd/tolm-server/options.h"
#include "svc_back/internal/accessruntime/store.h"
#include "svc_back/internal/accessruntimeapi/background.h"
#include "svc_back/internal/accessruntimeapi/server.h"
#include "svc_back/internal/backupruntime/audit.h"
#include "svc_back/internal/backupruntime/manager.h"
#include "svc_back/internal/buildinfo/buildinfo.h"
#include "svc_back/internal/config/config.h"
#include "svc_back/internal/controllerserial/controllerserial.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/hwapi/accessobjects/routes.h"
#include "svc_back/internal/hwapi/accessobjects/types.h"
#include "svc_back/internal/hwapi/server.h"
#include "svc_back/internal/hwapi/store.h"
#include "svc_back/internal/journalapi/archive/archive.h"
#include "svc_back/internal/journalapi/ingest/broker_drops.h"
#include "svc_back/internal/journalapi/ingest/ingest.h"
#include "svc_back/internal/journalapi/integrity/integrity.h"
#include "svc_back/internal/journalapi/reports/reports.h"
#include "svc_back/internal/journalapi/server.h"
#include "svc_back/internal/operatorapi/audit.h"
#include "svc_back/internal/operatorapi/requirements.h"
#include "svc_back/internal/operatorapi/server.h"
#include "svc_back/internal/permapi/policy.h"
#include "svc_back/internal/permapi/server.h"
#include "svc_back/internal/permhooks/permhooks.h"
#include "svc_back/internal/runtimepaths/runtimepaths.h"
#include "svc_back/internal/secretpassword/secretpassword.h"
#include "svc_back/internal/securitystore/store.h"
#include "svc_back/internal/systemapi/server.h"
#include "svc_back/internal/tlsruntime/manager.h"
#include "svc_back/internal/video/service.h"
#include "svc_back/internal/webui/webui.h"

namespace acs::back {
namespace {

// The permissions API's purge of deleted persons and passes, over the access runtime's store.
class RuntimePurge : public permapi::RuntimeCleanup {
 public:
  explicit RuntimePurge(accessruntime::Store* store) : store_(store) {}
  Status PurgePassRuntime(int64_t pass_id) override { return store_->PurgePassRuntime(pass_id); }
  Status PurgePersonRuntime(int64_t person_id) override {
    return store_->PurgePersonRuntime(person_id);
  }

 private:
  accessruntime::Store* store_;
};

constexpr const char* kServiceName = "svc_back";

// How long the back end waits, after the restart command of a restore went out, for the
// supervisor to stop it before it starts again by itself.
constexpr std::chrono::seconds kSupervisorRestartWait{30};

// The time at which the back end starts again in place; armed once, by the restart after a
// restore, from the backup manager's thread, and read by the main thread.
class RestartInPlace {
 public:
  void Arm(std::chrono::steady_clock::duration after) {
    at_ = (std::chrono::steady_clock::now() + after).time_since_epoch().count();
  }
  bool Due() const {
    const int64_t at = at_.load();
    return at != 0 && std::chrono::steady_clock::now().time_since_epoch().count() >= at;
  }

 private:
  std::atomic<int64_t> at_{0};
};

// Runs this program again in this process, with the same arguments and environment, after the
// orderly shutdown has ended everything else: every descriptor but the standard three is closed
// by the exec, so the new image finds the listen address, the broker session and the data
// directory lock free. Returns only when the exec failed (1: the process then ends with an error,
// for a supervisor to restart).
int StartAgainInPlace(char** argv) {
  LogLine("svc_back: starting again in place to open the restored stores");
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  ::execv("/proc/self/exe", argv);
  Logf("svc_back: starting again in place failed: %s", std::strerror(errno));
  return 1;
}

// Asks the process supervisor over MQTT to restart every program ("restart_all"), as a restore
// does once the store files are replaced.
Status PublishRestoreRestartAll(const std::shared_ptr<mqtt::Client>& client,
                                const std::string& serial) {
  if (!client) return UnavailableError("mqtt is disabled");
  const std::string s = text::TrimSpace(serial);
  if (s.empty()) return FailedPreconditionError("controller serial is empty");
  json::Json payload = json::Json::object();
  payload["cmdType"] = "restart_all";
  // "restore-" and the UTC time as 20260115T093045.123456789Z.
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const long long ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() %
      1000000000LL;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02d.%09lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ns);
  payload["requestId"] = std::string("restore-") + stamp;
  ACS_RETURN_IF_ERROR(mqtt::Publish(client, mqtt::topics::ServiceCommand(s, "svc_ctrl"),
                                    mqtt::BackendEnvelope(s, payload), false));
  LogLine("svc_back: restore requested runtime restart_all via svc_ctrl");
  return Status::Ok();
}

int Fatal(const std::string& message) {
  LogLine(message);
  return 1;
}

// Creates `dir` and its parents with permissions 0750.
Status MakeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return ErrnoError("mkdir " + dir, ec.value());
  ::chmod(dir.c_str(), 0750);
  return Status::Ok();
}

// An exclusive lock on the data directory, held by the returned descriptor.
Result<int> LockDataDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + dir, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) {
      return UnavailableError("svc_back: data directory " + dir +
                              " is in use by another tolm-server; this one exits");
    }
    return ErrnoError("lock " + dir, e);
  }
  return fd;
}

// "svc_back_<serial>_<addr>" with every ":" and "/" of the trimmed address replaced by "_".
std::string MQTTClientID(const std::string& serial, const std::string& addr) {
  std::string a = text::TrimSpace(addr);
  for (char& c : a) {
    if (c == ':' || c == '/') c = '_';
  }
  if (a.empty()) a = "addr";
  return "svc_back_" + serial + "_" + a;
}

// "http://127.0.0.1:8080" for ":8080"; the listen address as given after the host otherwise.
std::string LoopbackURL(const std::string& addr) {
  if (!addr.empty() && addr[0] == ':') return "http://127.0.0.1" + addr;
  return "http://" + addr;
}

// The listen address as given with the port the listener got (the one the system chose when port
// 0 was asked for): "127.0.0.1:0" bound on "127.0.0.1:40123" gives "127.0.0.1:40123".
std::string WithBoundPort(const std::string& addr, const std::string& bound) {
  const size_t bound_colon = bound.rfind(':');
  const size_t addr_colon = addr.rfind(':');
  if (bound_colon == std::string::npos || addr_colon == std::string::npos) return addr;
  return addr.substr(0, addr_colon) + bound.substr(bound_colon);
}

// The opened stores by name (null: not opened). Start-up opens them in the order of
// StoreOptions::All and closes them in the reverse order.
struct Stores {
  std::shared_ptr<db::Store> config;  // the hardware configuration
  std::shared_ptr<db::Store> permissions;
  std::shared_ptr<db::Store> journals;
  std::shared_ptr<db::Store> operators;
  std::shared_ptr<db::Store> security;
  std::shared_ptr<db::Store> access_runtime;

  void CloseAll() {
    for (std::shared_ptr<db::Store>* s :
         {&access_runtime, &security, &operators, &journals, &permissions, &config}) {
      if (*s != nullptr) (*s)->Close();
    }
  }
};

}  // namespace

int RunCombinedServer(int argc, char** argv) {
  // SIGINT/SIGTERM are blocked before any other thread starts, so every thread inherits the mask
  // and only the signal thread sees them. The token is cancelled at the first signal.
  SignalContext signals;

  // Command line: -help ends here with 0, a bad option with 2.
  Options opts;
  switch (ParseOptions(argc, argv, &opts)) {
    case OptionsOutcome::kOk: break;
    case OptionsOutcome::kHelp: return 0;
    case OptionsOutcome::kError: return 2;
  }

  // The configuration file; a missing or invalid one stops the start.
  Result<config::Config> cfg_r = config::Load(opts.config_path);
  if (!cfg_r.ok()) return Fatal(cfg_r.status().message());
  const config::Config cfg = std::move(cfg_r).value();

  // The installation root, where the migrations and the documentation lie.
  Result<std::string> root_r = runtimepaths::BundleRoot();
  if (!root_r.ok()) return Fatal(root_r.status().message());
  const std::string root = *root_r;

  // The stores' folder <dataDir>/db, created with its parents.
  if (Status st = MakeDirs(cfg.data_dir + "/db"); !st.ok()) return Fatal(st.message());
  // One back end per data directory: it holds an exclusive lock on the directory for its whole
  // life (the kernel releases it however the process ends), taken before any store is opened, so
  // a second one journals nothing and exits.
  Result<int> data_lock = LockDataDir(cfg.data_dir);
  if (!data_lock.ok()) return Fatal(data_lock.status().message());

  // The listen address: the option, else the configuration, else ":8080".
  std::string addr = opts.addr;
  if (addr.empty()) addr = cfg.combined_addr;
  if (addr.empty()) addr = ":8080";

  // Each store's file and migrations: where the options leave them empty, the default file under
  // the data folder and the migrations beside the installation.
  for (StoreOption* so : opts.stores.All()) {
    if (so->db_path.empty()) so->db_path = runtimepaths::DB(cfg.data_dir, so->store);
    if (so->migrations.empty()) so->migrations = runtimepaths::Migration(root, so->store);
  }

  // The firmware folder <dataDir>/firmware; a failure is logged and the start goes on.
  const std::string firmware_dir = cfg.data_dir + "/firmware";
  if (Status st = MakeDirs(firmware_dir); !st.ok()) {
    Logf("firmware folder init failed (%s): %s", firmware_dir.c_str(), st.message().c_str());
  }

  // A restore that a crash interrupted in the middle of its file swap is undone or finished before
  // any store opens; leftovers that cannot be placed stop the start, since opening the stores
  // would create empty ones in place of the lost files.
  {
    std::vector<std::string> files;
    for (StoreOption* so : opts.stores.All()) files.push_back(so->db_path);
    files.push_back(securitystore::MasterKeyPathFor(text::TrimSpace(cfg.data_dir)));
    if (Status st = backupruntime::RecoverInterruptedRestore(text::TrimSpace(cfg.data_dir), files);
        !st.ok()) {
      return Fatal(st.message());
    }
  }

  Stores stores;
  auto open_store = [](const StoreOption& so, std::shared_ptr<db::Store>* out) -> Status {
    Result<std::shared_ptr<db::Store>> s = db::OpenAndMigrate(so.db_path, so.migrations);
    if (!s.ok()) return s.status();
    *out = *s;
    return Status::Ok();
  };

  // The hardware configuration store, opened and migrated first: the controller serial lives in it.
  if (Status st = open_store(opts.stores.config, &stores.config); !st.ok()) {
    return Fatal(st.message());
  }
  std::shared_ptr<db::Store> hw_db = stores.config;

  // The controller serial, made once and kept in the hardware store.
  Result<std::string> serial_r = controllerserial::EnsureControllerSerial(*hw_db);
  if (!serial_r.ok()) return Fatal(serial_r.status().message());
  const std::string serial = *serial_r;

  // The master controller record of this installation, under its serial.
  if (Status st = hwapi::UpsertMasterController(*hw_db, serial); !st.ok()) {
    return Fatal(st.message());
  }

  // The vendors and models of the configuration into the hardware store (a failure is logged).
  {
    std::vector<hwapi::VendorSeed> seeds;
    for (const config::Vendor& v : cfg.vendors) {
      hwapi::VendorSeed seed{v.vendor_code, v.vendor_name, {}};
      for (const config::VendorModel& m : v.models) seed.models.push_back({m.model, m.model_name});
      seeds.push_back(std::move(seed));
    }
    if (Status st = hwapi::UpsertVendorsFromConfig(*hw_db, seeds); !st.ok()) {
      Logf("VENDORS upsert failed: %s", st.message().c_str());
    }
  }

  // The built-in access-object types into the hardware store.
  if (Status st = hwapi::accessobjects::EnsureAccessObjectTypes(*hw_db); !st.ok()) {
    return Fatal(st.message());
  }

  // The other stores, opened and migrated in their order; the first failure stops the start.
  const std::pair<const StoreOption*, std::shared_ptr<db::Store>*> rest[] = {
      {&opts.stores.permissions, &stores.permissions},
      {&opts.stores.journals, &stores.journals},
      {&opts.stores.operators, &stores.operators},
      {&opts.stores.security, &stores.security},
      {&opts.stores.access_runtime, &stores.access_runtime}};
  for (const auto& [so, out] : rest) {
    if (Status st = open_store(*so, out); !st.ok()) return Fatal(st.message());
  }

  // The MQTT client, when a broker is configured: it keeps dialling in the background while the
  // broker is down; a client that cannot be made leaves the server without MQTT (logged).
  std::shared_ptr<mqtt::Client> mqtt_client;
  // The journal ingest's own connection: the persistent session under the fixed client id, where
  // the broker keeps the events that arrive while the back end is away, and a message is
  // acknowledged only once the journal has committed it.
  std::optional<mqtt::AckingSubscriberOptions> intake;
  if (!cfg.mqtt_location.empty()) {
    mqtt::DialOptions dial;
    dial.address = cfg.mqtt_location;
    dial.client_id = MQTTClientID(serial, addr);
    dial.keep_alive = std::chrono::seconds(30);
    fieldsvc::ApplyMqttTiming(cfg.mqtt_timing, &dial);
    fieldsvc::ApplyMqttLogin(cfg.mqtt_login, &dial);
    intake.emplace();
    intake->address = dial.address;
    intake->client_id = dial.client_id;
    intake->username = dial.username;
    intake->password = dial.password;
    intake->keep_alive = dial.keep_alive;
    intake->retry_interval = dial.retry_interval;
    // Everything else on a clean session of its own.
    dial.client_id += "_main";
    // A broker that is not up yet must not leave the back end without MQTT for its whole life:
    // the client keeps connecting in the background and restores its subscriptions on connect.
    dial.keep_trying = true;
    Result<std::shared_ptr<mqtt::Client>> c = mqtt::Dial(dial);
    if (!c.ok()) {
      Logf("MQTT disabled: %s", c.status().message().c_str());
    } else {
      mqtt_client = *c;
      if (!mqtt_client->IsConnected()) {
        Logf("MQTT not connected yet (mqtt connect timeout); retrying in the background");
      }
    }
  }

  const buildinfo::Info build = buildinfo::Current();
  std::shared_ptr<db::Store> journal_db = stores.journals;
  std::shared_ptr<db::Store> perm_db = stores.permissions;
  std::shared_ptr<db::Store> operators_db = stores.operators;

  // The journal server (the one event appender) and the operator server with the service token,
  // the default operator password and the cost of new password hashes.
  Result<std::unique_ptr<journal::Server>> journal_r = journal::Server::New(
      journal_db, opts.stores.journals.db_path, opts.stores.journals.migrations, serial);
  if (!journal_r.ok()) return Fatal(journal_r.status().message());
  std::unique_ptr<journal::Server> journal = std::move(journal_r).value();
  journal->SetBuildInfo(build.build_version, build.git_sha);
  std::shared_ptr<operatorapi::Server> operators =
      operatorapi::Server::NewServer(operators_db, opts.stores.operators.db_path);
  operators->SetServiceToken(text::TrimSpace(cfg.service_token));
  operators->SetDefaultOperatorPassword(
      operatorapi::ResolveDefaultOperatorPassword(cfg.default_operator_password));
  operators->SetPasswordHashing(cfg.password_hashing);

  auto request_actor = [ops = operators.get()](const http::Request& r) {
    return ops->ActorFromRequest(r);
  };

  // The hardware server with the access-object routes; its MQTT bridge starts here.
  auto hw = std::make_unique<hwapi::Server>(hw_db, opts.stores.config.db_path,
                                            opts.stores.config.migrations, serial, mqtt_client);
  hw->SetDiscoverInstanceID(cfg.discover_instance_id);
  hw->SetFirmwareDir(firmware_dir);
  hw->SetBuildInfo(build.build_version, build.git_sha);
  hwapi::accessobjects::Register(*hw);
  // The video service integration on the hardware server: the configured base URL as the first
  // default, the routes under "/api/v1/video-service" and the camera poller.
  if (Status st = video::UpsertDefault(*hw_db, cfg.vms_base_url); !st.ok()) {
    Logf("video service default upsert failed: %s", st.message().c_str());
  }
  video::Service video_service(*hw);
  video_service.Register();
  video_service.StartPoller();
  hw->StartMQTT();

  // The permissions server, and the hardware server's hooks into it: the permission-version bump,
  // the stale-reference cleanup after an access-object delete, the route and presence-zone checks.
  auto perm = std::make_unique<permapi::Server>(
      permapi::Store{perm_db, hw_db}, opts.stores.permissions.db_path,
      opts.stores.permissions.migrations, serial, mqtt_client);
  perm->SetBuildInfo(build.build_version, build.git_sha);
  perm->SetPinHashing(cfg.password_hashing);
  // Card codes that two identifiers in use share are refused at every read until resolved.
  if (Status st = permapi::LogAmbiguousCardCodes(*perm_db); !st.ok()) {
    Logf("permapi: card code check failed: %s", st.message().c_str());
  }
  permhooks::WireHardwareHooks(*hw, perm_db, *perm);

  // The access runtime: node identity, the API server, and its overlays reseeded from the
  // permissions store before any request or sweep; the permissions server purges and keeps
  // access-object sessions through it.
  std::shared_ptr<db::Store> runtime_db = stores.access_runtime;
  accessruntime::Store runtime_store(runtime_db, opts.stores.access_runtime.db_path);
  if (Status st = runtime_store.InitNode(serial, "active"); !st.ok()) {
    Logf("access_runtime init node failed: %s", st.message().c_str());
  }
  accessruntimeapi::Server runtime(&runtime_store, text::TrimSpace(serial));
  runtime.SetContextDBs(perm_db, hw_db);
  accessruntimeapi::ReseedConditionOverlay(&runtime_store, perm_db.get());
  accessruntimeapi::ReseedQuotaOverlay(&runtime_store, perm_db.get());
  RuntimePurge runtime_purge(&runtime_store);
  perm->SetRuntimeCleanup(&runtime_purge);
  permapi::RuntimeAOSessionStore perm_ao_sessions(&runtime_store);
  perm->SetAOSessionStore(&perm_ao_sessions);

  // The journal reads names from the hardware and permissions stores and relays over MQTT.
  journal->SetContextDBs(hw_db, perm_db);
  journal->SetMQTTClient(mqtt_client);

  // Audit wiring: every module journals through the journal server, with the request's actor
  // (the service for the service token); the journal's own permission check and the operator
  // audit sink.
  journal::EventAppender* journal_appender = journal.get();
  hw->SetAuditAppender(journal_appender);
  hw->SetAuditActorResolver(request_actor);
  perm->SetAuditAppender(journal_appender);
  // A request made with the service token is journaled with the service as its actor.
  perm->SetAuditActorResolver([ops = operators.get()](const http::Request& r) {
    if (ops->ValidServiceToken(r))
      return journal::Actor{"service", "service_token", "field service"};
    return ops->ActorFromRequest(r);
  });
  perm->SetPrincipalRanksResolver([ops = operators.get()](const http::Request& r) {
    permapi::PrincipalRanks ranks;
    std::shared_ptr<const operatorapi::Principal> p = ops->PrincipalFromRequest(r);
    if (!p) return ranks;
    ranks.known = true;
    ranks.rank = [perms = p->permissions](std::string_view area) {
      return operatorapi::AreaLevelRank(perms, area);
    };
    return ranks;
  });
  journal->SetActorResolver(request_actor);
  runtime.SetJournalAppender(journal_appender);
  runtime.SetJournalBatchAppender([j = journal.get()](std::vector<journal::EventInput> events) {
    return j->AppendBatch(CancelToken(), std::move(events));
  });
  runtime.SetActorResolver(request_actor);
  runtime.SetPermChangePublisher(
      [p = perm.get()](const std::string& type, const std::string& payload) {
        auto j = json::ParseFirst(payload);
        if (j.ok()) p->PublishPermChange(type, *j);
      });
  journal->SetPermissionChecker(
      [ops = operators.get()](const http::Request& r, const std::string& key) {
        if (ops->ValidServiceToken(r)) return true;
        std::shared_ptr<const operatorapi::Principal> p = ops->PrincipalFromRequest(r);
        return p && operatorapi::HasPermission(p->permissions, key);
      });
  // One event is read under the scope rule of the list: the full journal right, or a right of the
  // event's own category and domain.
  journal->SetEventScopeChecker([ops = operators.get()](const http::Request& r,
                                                        const std::string& category,
                                                        const std::string& domain) {
    if (ops->ValidServiceToken(r)) return true;
    std::shared_ptr<const operatorapi::Principal> p = ops->PrincipalFromRequest(r);
    return p &&
           operatorapi::JournalScopesRequirement({{category, domain}}).SatisfiedBy(p->permissions);
  });
  operators->SetAuditSink([journal_appender, serial](const operatorapi::AuditEvent& ev) {
    operatorapi::AppendOperatorSystemEvent(journal_appender, serial, ev);
  });

  // The secret store over the security store. With secrets stored, a missing or unreadable master
  // key stops the start: a new key would make every stored secret unreadable.
  securitystore::Server secrets(stores.security, text::TrimSpace(cfg.data_dir));
  if (Status st = secrets.CheckMasterKey(); !st.ok()) return Fatal("svc_back: " + st.message());
  // The caller of the secret API: the field service with the service token (read, and resolve),
  // else the operator of the session.
  secrets.SetPrincipalFunc([ops = operators.get()](
                               const http::Request& r) -> std::optional<securitystore::Principal> {
    if (ops->ValidServiceToken(r)) {
      return securitystore::Principal{"service", "service", {"security.secrets.read"}, true};
    }
    std::shared_ptr<const operatorapi::Principal> p = ops->PrincipalFromRequest(r);
    if (!p) return std::nullopt;
    return securitystore::Principal{std::to_string(p->op.id), p->op.login, p->permissions, false};
  });
  secrets.SetAuditSink([journal_appender, serial](const securitystore::AuditEvent& ev) {
    operatorapi::SecurityAuditEvent out{ev.type,       ev.result,    ev.summary,     ev.actor_id,
                                        ev.actor_name, ev.entity_id, ev.entity_name, std::nullopt};
    if (!ev.details_json.empty()) {
      Result<json::Json> d = json::ParseFirst(ev.details_json);
      if (d.ok()) out.details = *d;
    }
    operatorapi::AppendSecuritySystemEvent(journal_appender, serial, out);
  });

  // Saved reports: their routes join the journal's route table; files under <dataDir>/reports.
  journal::reports::Reports journal_reports(*journal, journal_db, perm_db,
                                            text::TrimSpace(cfg.data_dir), request_actor);
  journal_reports.Register();
  // The journal's integrity checks (their routes join the journal's table; anchors go to the
  // hardware-configuration store); started once the listeners are up, stopped at shutdown.
  journal::integrity::Integrity journal_integrity(*journal, hw_db, request_actor);
  journal_integrity.Register();
  // Journal archives: settings in the journal store, files below <dataDir> or a directory of
  // SVC_BACK.archive.allowedDirs (passwords from the secret store, resolved as
  // "journal-archive"); runs by the API and the scheduler.
  secretpassword::StoreResolver archive_secrets(&secrets, "journal-archive");
  journalarchive::SettingsStore archive_settings(journal_db, text::TrimSpace(cfg.data_dir),
                                                 cfg.archive_allowed_dirs, &archive_secrets);
  journal::archive::Archiver journal_archiver(*journal, archive_settings, &archive_secrets,
                                              &journal_integrity);
  journal_archiver.Register(request_actor);
  journal_archiver.EnableSessions(opts.stores.journals.migrations, hw_db);

  // The first operator account when there is none, and the log line when it is still on the
  // default password (the other accounts are checked once the listener is open: one Argon2id
  // derivation each).
  if (Status st = operators->EnsureInitialOperator(); !st.ok()) {
    Logf("svc_back: initial operator account not created: %s", st.message().c_str());
  }
  auto check_default_passwords = [&operators](operatorapi::Server::DefaultPasswordScope scope,
                                              const CancelToken& stop) {
    if (auto on_default = operators->CheckDefaultPasswords(scope, stop); !on_default.ok()) {
      Logf("svc_back: default password check failed: %s", on_default.status().message().c_str());
    }
  };
  check_default_passwords(operatorapi::Server::DefaultPasswordScope::kFirstAccount, {});

  // The start record in the journal.
  AppendLocalServiceLifecycleEvent(journal_appender, serial, kServiceName, "service_started",
                                   {{"addr", addr}, {"mqttEnabled", mqtt_client != nullptr}});

  // Journal ingest of the field services' events (stopped before the journal and the stores).
  auto journal_ingest =
      std::make_unique<journal::ingest::Ingest>(*journal, hw_db, perm_db, std::move(intake));
  journal_ingest->StartMQTT();
  // What the broker dropped for want of room in the back end's queue is journaled as a gap.
  std::make_shared<journal::ingest::BrokerDrops>(*journal)->Watch(mqtt_client);

  // The HTTPS listener manager: a second listener over the same root handler (set below, before
  // anything serves), with certificate pairs from the secret store resolved with the actor "tls".
  http::Handler root_handler;
  secretpassword::StoreResolver tls_secrets(&secrets, "tls");
  tlsruntime::Manager tls(
      cfg.data_dir, addr,
      [&root_handler](http::ResponseWriter& w, http::Request& r) { root_handler(w, r); },
      signals.token());
  tls.SetSecretResolver(&tls_secrets);
  tls.SetSecretCreator([&secrets](const std::string& name, const std::string& cert,
                                  const std::string& key, const std::string& usage) {
    return secrets.CreateCertificatePair(name, cert, key, usage);
  });

  // The backup manager over the store files; its events are journaled, and after a restore it
  // closes the stores and asks the supervisor to restart every program. Without a supervisor that
  // restarts the back end (the command could not be sent, or no stop came in time), the back end
  // starts again in place; while its stores are closed it answers 503.
  secretpassword::StoreResolver backup_secrets(&secrets, "backup");
  backupruntime::Manager backups(cfg.data_dir, opts.stores.config.db_path,
                                 opts.stores.permissions.db_path, opts.stores.journals.db_path,
                                 build.build_version);
  backups.SetOperatorDB(opts.stores.operators.db_path);
  backups.SetSecurityStore(opts.stores.security.db_path, secrets.MasterKeyPath());
  backups.SetSecretResolver(&backup_secrets);
  backups.SetAllowedDirs(cfg.backup_allowed_dirs);
  backups.SetEventSink([journal_appender, serial](const backupruntime::Event& ev) {
    backupruntime::AppendBackupEvent(journal_appender, serial, ev);
  });
  std::atomic<bool> stores_closed{false};
  backups.SetQuiesce([&stores, &stores_closed] {
    stores_closed = true;
    stores.CloseAll();
  });
  RestartInPlace restart_in_place;
  backups.SetAfterRestore([mqtt_client, serial, &restart_in_place]() -> Status {
    Status st = PublishRestoreRestartAll(mqtt_client, serial);
    if (st.ok()) {
      Logf("svc_back: waiting up to %lld s for the supervisor to restart the back end",
           static_cast<long long>(kSupervisorRestartWait.count()));
      restart_in_place.Arm(kSupervisorRestartWait);
    } else {
      Logf("svc_back: restart_all not sent (%s); the back end starts again by itself",
           st.message().c_str());
      restart_in_place.Arm(std::chrono::seconds(0));
    }
    return st;
  });
  // What a restore of the previous run (or the recovery above) left for the journal is journaled
  // now, into the journal in place; what a killed backup run left is removed.
  backups.ReportPendingRestore();
  backups.ClearUnfinishedWork();
  auto may_replace_operators = [ops = operators.get()](const http::Request& r) {
    std::shared_ptr<const operatorapi::Principal> p = ops->PrincipalFromRequest(r);
    return p && operatorapi::HasPermission(p->permissions, "security.operators.full");
  };

  // The system status dashboard over the stores, the retained field states and the host.
  systemapi::Options status_opts;
  status_opts.controller_serial = serial;
  status_opts.hw_db = hw_db;
  status_opts.perm_db = perm_db;
  status_opts.journal_db = journal_db;
  status_opts.access_runtime = &runtime_store;
  status_opts.mqtt_client = mqtt_client;
  status_opts.config_db_path = opts.stores.config.db_path;
  status_opts.journal = journal_appender;
  status_opts.actor = request_actor;
  systemapi::Server status(std::move(status_opts));

  // The HTTP front: the web application and documentation, then each module behind its guard.
  http::Mux mux;
  FrontRoutes routes;
  routes.health_problem = [j = journal.get()]() -> std::optional<std::string> {
    if (auto failure = j->AppendFailure()) return "journal cannot append " + *failure;
    return std::nullopt;
  };
  routes.register_web = [&](http::Mux& m) {
    webui::Options wo;
    const std::string docs = runtimepaths::Docs(root);
    std::error_code ec;
    if (std::filesystem::is_directory(docs, ec)) wo.docs_dir = docs;
    wo.controller_serial = serial;
    wo.mqtt_client = mqtt_client;
    wo.sse_guard = operators->Require({std::string(webui::kStreamsPermission)});
    webui::Register(m, wo);
  };
  routes.modules.push_back({"/api/auth", nullptr, operators->Handler(), {}});
  routes.modules.push_back(
      {"/api/hw", operators->RequireResolved({operatorapi::HWRequirement}), hw->Handler(), {}});
  routes.modules.push_back({"/api/perm",
                            operators->RequireResolved({operatorapi::PermRequirement}),
                            perm->Handler(),
                            {}});
  routes.modules.push_back({"/api/journal",
                            operators->RequireResolved({operatorapi::JournalRequirement}),
                            journal->Handler(),
                            {}});
  routes.modules.push_back(
      {"/api/security", operators->Require({"security.secrets.read"}), secrets.Handler(), {}});
  routes.modules.push_back({"/api/access-runtime",
                            operators->RequireResolved({operatorapi::AccessRuntimeRequirement}),
                            runtime.Handler(),
                            {"/api/access-runtime/api/v1/conditions/set",
                             "/api/access-runtime/api/v1/conditions/clear"}});
  routes.modules.push_back({"/api/system",
                            operators->RequireResolved({operatorapi::SystemRequirement}),
                            status.Handler(),
                            {}});
  // The HTTPS settings keep their full path and are journaled when changed.
  routes.full_path.push_back({tlsruntime::Manager::RoutePatterns(),
                              operators->RequireResolved({operatorapi::HWRequirement}),
                              tlsruntime::AuditedHandler(journal_appender, request_actor, &tls)});
  routes.full_path.push_back({backupruntime::Manager::RoutePatterns(),
                              operators->RequireResolved({operatorapi::HWRequirement}),
                              backupruntime::AuditedHandler(journal_appender, request_actor,
                                                            &backups, may_replace_operators)});
  BuildFront(mux, routes);

  // The root handler and the HTTP server, listening; every request's cancellation derives from
  // the signal token.
  auto service_caller = [ops = operators.get()](const http::Request& r) {
    return ops->ValidServiceToken(r);
  };
  root_handler = UnavailableWhileStoresClosed(
      [&stores_closed] { return stores_closed.load(); },
      WithSecurityHeaders(http::CompressLargeJson(HttpsForOtherHosts(
          [&tls] { return tls.ServingPort(); }, std::string(operatorapi::kSessionCookie),
          service_caller,
          GuardBrowserWrites(std::string(operatorapi::kSessionCookie), service_caller,
                             operators->PasswordChangeGate(mux.AsHandler()))))));
  http::ServerOptions so;
  so.addr = addr;
  so.base_cancel = signals.token();
  // Live streams hold a connection each; leave room for many browser tabs.
  so.max_connections = 1024;
  // One client cannot hold more than a quarter of them busy; slow or idle ones give way to new
  // connections, so "/health" keeps answering.
  so.max_connections_per_client = 256;
  http::Server server(so, root_handler);
  if (Status st = server.Listen(); !st.ok()) return Fatal(st.message());

  // The line that says where the server listens, with the port actually bound (tests start the
  // server on port 0 and read it).
  Logf("Combined server listening on %s (controllerSerial=%s)",
       LoopbackURL(WithBoundPort(addr, server.BoundAddress())).c_str(), serial.c_str());

  // The HTTPS listener, when it was enabled; a failure is kept in its status and the start goes on.
  if (Status st = tls.StartIfActive(); !st.ok())
    Logf("tls: HTTPS listener not started: %s", st.message().c_str());

  // The other accounts on the default password, checked beside serving; ended (and joined) at
  // shutdown or on any way out.
  CancelSource default_check_stop(signals.token());
  std::thread default_password_check([&] {
    check_default_passwords(operatorapi::Server::DefaultPasswordScope::kOtherAccounts,
                            default_check_stop.token());
  });
  struct StopAndJoin {
    CancelSource& stop;
    std::thread& thread;
    void operator()() {
      stop.Cancel();
      if (thread.joinable()) thread.join();
    }
    ~StopAndJoin() { (*this)(); }
  } end_default_check{default_check_stop, default_password_check};

  journal_integrity.Start(signals.token());
  journal_archiver.StartScheduler(signals.token());

  // The daily backup, once the listeners are up; stopped at shutdown.
  backups.StartScheduler(signals.token());

  // Background loops of the access runtime (outbox drain, quota sweep, housekeeping) on the
  // signal token; stopped first at shutdown, before the HTTP server.
  accessruntimeapi::LoopPeriods runtime_periods;
  if (cfg.outbox_drain_ms > 0)
    runtime_periods.outbox = std::chrono::milliseconds(cfg.outbox_drain_ms);
  accessruntimeapi::BackgroundLoops runtime_loops(signals.token(), &runtime_store, perm_db,
                                                  &runtime, runtime_periods);
  runtime_loops.Start();

  // Serve on a thread of its own; its result comes back through `served`.
  std::promise<Status> served_promise;
  std::future<Status> served = served_promise.get_future();
  std::thread serve_thread([&] { served_promise.set_value(server.Serve()); });

  // The permissions lifecycle purge on the signal token.
  perm->SetLifecycleTimings(
      std::chrono::milliseconds(cfg.lifecycle_first_run_ms > 0 ? cfg.lifecycle_first_run_ms
                                                               : 15000),
      std::chrono::milliseconds(cfg.lifecycle_interval_ms > 0 ? cfg.lifecycle_interval_ms
                                                              : 3600000));
  perm->StartLifecycleScheduler(signals.token());

  // Wait for the signal, the time to start again in place, or the end of serving (which stops the
  // process with an error).
  bool start_again = false;
  for (;;) {
    if (signals.token().WaitFor(std::chrono::milliseconds(200))) break;
    if (restart_in_place.Due()) {
      start_again = true;
      break;
    }
    if (served.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      serve_thread.join();
      Status st = served.get();
      return Fatal(st.ok() ? "http: server stopped unexpectedly" : st.message());
    }
  }

  // Shutdown: no sweep or drain any more; no more field events; the requests in flight finish (and
  // journal what they committed) before the stop record, so nothing is journaled after it.
  end_default_check();
  runtime_loops.Stop();
  journal_ingest->Stop();
  perm->StopLifecycleScheduler();
  backups.StopScheduler();
  journal_archiver.Stop();
  journal_integrity.Stop();
  tls.Shutdown().IgnoreError();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  if (Status st = server.Shutdown(deadline); !st.ok()) {
    Logf("svc_back shutdown error: %s", st.message().c_str());
  }
  serve_thread.join();
  Status serve_result = served.get();
  operators->DrainAudits();
  // With the stores closed by a restore there is no journal to take the stop record.
  if (!stores_closed) {
    AppendLocalServiceLifecycleEvent(journal_appender, serial, kServiceName, "service_stopped",
                                     {{"addr", addr}, {"reason", "signal"}});
  }
  if (!serve_result.ok()) return Fatal(serve_result.message());

  // Starting again in place, the signals stay blocked through the exec: one that arrives now
  // waits for the new image, which stops in order.
  if (!start_again) signals.Release();
  // No MQTT delivery may reach the hardware server (the device intakes, the result waiters) once
  // it goes: the client ends here and its running handlers finish first.
  mqtt::Close(mqtt_client);
  stores.CloseAll();
  ::close(*data_lock);
  // A stop asked for meanwhile wins over the start in place.
  if (start_again && !signals.token().cancelled()) return StartAgainInPlace(argv);
  return 0;
}

}  // namespace acs::back
