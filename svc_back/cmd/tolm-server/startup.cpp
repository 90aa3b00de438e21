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
#include <functional>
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
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/hwapi/server.h"
#include "svc_back/internal/hwstart/hwstart.h"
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
#include "svc_back/internal/webui/webui.h"

namespace acs::tolm_server {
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

// An exclusive lock on the data directory, held by an open descriptor until destruction (the
// kernel also releases it however the process ends).
class DataDirLock {
 public:
  DataDirLock() = default;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  ~DataDirLock() {
    if (fd_ >= 0) ::close(fd_);
  }

  Status Take(const std::string& dir) {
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
    fd_ = fd;
    return Status::Ok();
  }

 private:
  int fd_ = -1;
};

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

// A thread that runs beside serving until it is stopped: stopped and joined by Stop() or, on any
// other way out, by destruction.
class BesideServing {
 public:
  BesideServing() = default;
  BesideServing(const BesideServing&) = delete;
  BesideServing& operator=(const BesideServing&) = delete;
  ~BesideServing() { Stop(); }

  // Runs `fn` with a token that ends at `parent`'s end or at Stop().
  void Start(const CancelToken& parent, std::function<void(const CancelToken&)> fn) {
    stop_.emplace(parent);
    thread_ = std::thread([fn = std::move(fn), token = stop_->token()] { fn(token); });
  }
  void Stop() {
    if (stop_) stop_->Cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::optional<CancelSource> stop_;
  std::thread thread_;
};

// The HTTP server's Serve on a thread of its own, its result kept for the main thread.
class ServeTask {
 public:
  ServeTask() = default;
  ServeTask(const ServeTask&) = delete;
  ServeTask& operator=(const ServeTask&) = delete;
  ~ServeTask() {
    if (thread_.joinable()) thread_.join();
  }

  void Start(http::Server& server) {
    result_ = promise_.get_future();
    thread_ = std::thread([this, &server] { promise_.set_value(server.Serve()); });
  }
  bool Ended() const {
    return result_.valid() &&
           result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // Joins the thread and gives Serve's result.
  Status Join() {
    thread_.join();
    return result_.get();
  }

 private:
  std::promise<Status> promise_;
  std::future<Status> result_;
  std::thread thread_;
};

// The combined server. Its members are its parts in the order the phases make them; whatever
// the shutdown does not end explicitly ends with their destruction, in the reverse order, so a
// part never outlives what it was built over.
class CombinedServer {
 public:
  // `signals` outlives the server: a start again in place execs with them still blocked.
  explicit CombinedServer(SignalContext& signals) : signals_(signals) {}
  CombinedServer(const CombinedServer&) = delete;
  CombinedServer& operator=(const CombinedServer&) = delete;

  // Runs every phase, then serves until the stop signal (or the time to start again in place)
  // and shuts down. The exit status: 0 after an orderly stop, 1 after a fatal start-up or serve
  // failure (logged), 2 for bad options.
  int Run(int argc, char** argv);

  // After Run returned 0: whether the program is to start again in place (a restore replaced the
  // stores and no supervisor restarted it), and no stop was asked for meanwhile.
  bool StartAgain() const { return start_again_ && !signals_.token().cancelled(); }

 private:
  // The phases, in their order; each says what it was doing when it fails, except where the
  // failure's own text is what the operator is shown alone (the configuration loader's, the
  // store opener's, the system's).
  std::optional<int> ReadOptions(int argc, char** argv);
  Status LoadConfiguration();
  Status OpenStores();
  void ConnectMqtt();
  Status BuildModules();
  void WireHooks();
  Status Serve();
  // Serve's parts: the HTTPS and backup managers, the front (status, router, root handler,
  // server), what runs beside serving, the wait for the stop; then the orderly shutdown.
  void BuildHttpsAndBackup();
  void AssembleFront();
  void StartBackground();
  Status WaitForStop();
  int Shutdown();

  // The journal actor of a request: its session operator, else none.
  auto RequestActor() const {
    return [ops = operators_.get()](const http::Request& r) { return ops->ActorFromRequest(r); };
  }
  // Logs the accounts of `scope` still on the default password.
  void CheckDefaultPasswords(operatorapi::Server::DefaultPasswordScope scope,
                             const CancelToken& stop);

  SignalContext& signals_;

  // Options and configuration.
  Options opts_;
  config::Config cfg_;
  std::string root_;  // the installation root
  DataDirLock data_lock_;
  std::string addr_;
  std::string firmware_dir_;

  // Stores, and what the hardware store establishes before the others open.
  Stores stores_;
  std::string serial_;

  // MQTT: the client, and the journal ingest's own connection (the persistent session under the
  // fixed client id, where the broker keeps the events that arrive while the back end is away,
  // and a message is acknowledged only once the journal has committed it).
  std::shared_ptr<mqtt::Client> mqtt_client_;
  std::optional<mqtt::AckingSubscriberOptions> intake_;

  // Modules.
  buildinfo::Info build_;
  std::unique_ptr<journalapi::Server> journal_;
  std::shared_ptr<operatorapi::Server> operators_;
  hwstart::HardwareServer hw_;
  std::unique_ptr<permapi::Server> perm_;
  std::optional<accessruntime::Store> runtime_store_;
  std::optional<accessruntimeapi::Server> runtime_;
  std::optional<RuntimePurge> runtime_purge_;
  std::optional<permapi::RuntimeAOSessionStore> perm_ao_sessions_;
  std::optional<securitystore::Server> secrets_;
  std::optional<journalapi::reports::Reports> journal_reports_;
  std::optional<journalapi::integrity::Integrity> journal_integrity_;
  std::optional<secretpassword::StoreResolver> archive_secrets_;
  std::optional<journalarchive::SettingsStore> archive_settings_;
  std::optional<journalapi::archive::Archiver> journal_archiver_;

  // Serving.
  std::unique_ptr<journalapi::ingest::Ingest> journal_ingest_;
  http::Handler root_handler_;
  std::optional<secretpassword::StoreResolver> tls_secrets_;
  std::optional<tlsruntime::Manager> tls_;
  std::optional<secretpassword::StoreResolver> backup_secrets_;
  std::optional<backupruntime::Manager> backups_;
  std::atomic<bool> stores_closed_{false};
  RestartInPlace restart_in_place_;
  std::optional<systemapi::Server> status_;
  http::Mux mux_;
  std::optional<http::Server> server_;
  BesideServing default_password_check_;
  std::optional<accessruntimeapi::BackgroundLoops> runtime_loops_;
  ServeTask serving_;
  bool start_again_ = false;
};

int CombinedServer::Run(int argc, char** argv) {
  if (std::optional<int> exit_code = ReadOptions(argc, argv)) return *exit_code;
  if (Status st = LoadConfiguration(); !st.ok()) return Fatal(st.message());
  if (Status st = OpenStores(); !st.ok()) return Fatal(st.message());
  ConnectMqtt();
  if (Status st = BuildModules(); !st.ok()) return Fatal(st.message());
  WireHooks();
  if (Status st = Serve(); !st.ok()) return Fatal(st.message());
  return Shutdown();
}

// Command line: -help ends here with 0, a bad option with 2 (the parser prints the usage).
std::optional<int> CombinedServer::ReadOptions(int argc, char** argv) {
  switch (ParseOptions(argc, argv, &opts_)) {
    case OptionsOutcome::kOk: return std::nullopt;
    case OptionsOutcome::kHelp: return 0;
    case OptionsOutcome::kError: return 2;
  }
  return 2;
}

// The configuration file (a missing or invalid one stops the start), the installation root, the
// data directory's layout and lock, the listen address and every store's file and migrations.
Status CombinedServer::LoadConfiguration() {
  Result<config::Config> cfg = config::Load(opts_.config_path);
  if (!cfg.ok()) return cfg.status();
  cfg_ = std::move(cfg).value();

  // The installation root, where the migrations and the documentation lie.
  Result<std::string> root = runtimepaths::BundleRoot();
  if (!root.ok()) return root.status();
  root_ = *root;

  // The stores' folder <dataDir>/db, created with its parents.
  ACS_RETURN_IF_ERROR(MakeDirs(cfg_.data_dir + "/db"));
  // One back end per data directory: it holds an exclusive lock on the directory for its whole
  // life, taken before any store is opened, so a second one journals nothing and exits.
  ACS_RETURN_IF_ERROR(data_lock_.Take(cfg_.data_dir));

  // The listen address: the option, else the configuration, else ":8080".
  addr_ = opts_.addr;
  if (addr_.empty()) addr_ = cfg_.combined_addr;
  if (addr_.empty()) addr_ = ":8080";

  // Each store's file and migrations: where the options leave them empty, the default file under
  // the data folder and the migrations beside the installation.
  for (StoreOption* so : opts_.stores.All()) {
    if (so->db_path.empty()) so->db_path = runtimepaths::DB(cfg_.data_dir, so->store);
    if (so->migrations.empty()) so->migrations = runtimepaths::Migration(root_, so->store);
  }

  // The firmware folder <dataDir>/firmware; a failure is logged and the start goes on.
  firmware_dir_ = cfg_.data_dir + "/firmware";
  if (Status st = MakeDirs(firmware_dir_); !st.ok()) {
    Logf("firmware folder init failed (%s): %s", firmware_dir_.c_str(), st.message().c_str());
  }
  return Status::Ok();
}

// The six stores in their order; between the first and the others, the controller serial and
// the built-in data of the hardware store. The first failure stops the start.
Status CombinedServer::OpenStores() {
  // A restore that a crash interrupted in the middle of its file swap is undone or finished before
  // any store opens; leftovers that cannot be placed stop the start, since opening the stores
  // would create empty ones in place of the lost files.
  std::vector<std::string> files;
  for (StoreOption* so : opts_.stores.All()) files.push_back(so->db_path);
  files.push_back(securitystore::MasterKeyPathFor(text::TrimSpace(cfg_.data_dir)));
  if (Status st = backupruntime::RecoverInterruptedRestore(text::TrimSpace(cfg_.data_dir), files);
      !st.ok()) {
    return st.WithContext("svc_back: interrupted restore");
  }

  auto open_store = [](const StoreOption& so, std::shared_ptr<db::Store>* out) -> Status {
    Result<std::shared_ptr<db::Store>> s = db::OpenAndMigrate(so.db_path, so.migrations);
    if (!s.ok()) return s.status();
    *out = *s;
    return Status::Ok();
  };

  // The hardware configuration store, opened and migrated first: the controller serial lives in it.
  ACS_RETURN_IF_ERROR(open_store(opts_.stores.config, &stores_.config));
  // The controller serial and the hardware store's built-in data, before any other store opens.
  Result<std::string> serial = hwstart::SeedHardwareStore(*stores_.config, cfg_);
  if (!serial.ok()) return serial.status();
  serial_ = *serial;

  // The other stores, opened and migrated in their order.
  const std::pair<const StoreOption*, std::shared_ptr<db::Store>*> rest[] = {
      {&opts_.stores.permissions, &stores_.permissions},
      {&opts_.stores.journals, &stores_.journals},
      {&opts_.stores.operators, &stores_.operators},
      {&opts_.stores.security, &stores_.security},
      {&opts_.stores.access_runtime, &stores_.access_runtime}};
  for (const auto& [so, out] : rest) ACS_RETURN_IF_ERROR(open_store(*so, out));
  return Status::Ok();
}

// The MQTT client, when a broker is configured: it keeps dialling in the background while the
// broker is down; a client that cannot be made leaves the server without MQTT (logged).
void CombinedServer::ConnectMqtt() {
  if (cfg_.mqtt_location.empty()) return;
  mqtt::DialOptions dial;
  dial.address = cfg_.mqtt_location;
  dial.client_id = MQTTClientID(serial_, addr_);
  dial.keep_alive = std::chrono::seconds(30);
  fieldsvc::ApplyMqttTiming(cfg_.mqtt_timing, &dial);
  fieldsvc::ApplyMqttLogin(cfg_.mqtt_login, &dial);
  intake_.emplace();
  intake_->address = dial.address;
  intake_->client_id = dial.client_id;
  intake_->username = dial.username;
  intake_->password = dial.password;
  intake_->keep_alive = dial.keep_alive;
  intake_->retry_interval = dial.retry_interval;
  // Everything else on a clean session of its own.
  dial.client_id += "_main";
  // A broker that is not up yet must not leave the back end without MQTT for its whole life:
  // the client keeps connecting in the background and restores its subscriptions on connect.
  dial.keep_trying = true;
  Result<std::shared_ptr<mqtt::Client>> c = mqtt::Dial(dial);
  if (!c.ok()) {
    Logf("MQTT disabled: %s", c.status().message().c_str());
    return;
  }
  mqtt_client_ = *c;
  if (!mqtt_client_->IsConnected()) {
    Logf("MQTT not connected yet (mqtt connect timeout); retrying in the background");
  }
}

// Every module server over its stores and clients, with its own settings; what they call of one
// another comes in WireHooks.
Status CombinedServer::BuildModules() {
  build_ = buildinfo::Current();
  const std::shared_ptr<db::Store>& hw_db = stores_.config;
  const std::shared_ptr<db::Store>& perm_db = stores_.permissions;
  const std::shared_ptr<db::Store>& journal_db = stores_.journals;

  // The journal server (the one event appender) and the operator server with the service token,
  // the default operator password and the cost of new password hashes.
  Result<std::unique_ptr<journalapi::Server>> journal = journalapi::Server::New(
      journal_db, opts_.stores.journals.db_path, opts_.stores.journals.migrations, serial_);
  if (!journal.ok()) return journal.status().WithContext("svc_back: journal server");
  journal_ = std::move(journal).value();
  journal_->SetBuildInfo(build_.build_version, build_.git_sha);
  operators_ = operatorapi::Server::NewServer(stores_.operators, opts_.stores.operators.db_path);
  operators_->SetServiceToken(text::TrimSpace(cfg_.service_token));
  operators_->SetDefaultOperatorPassword(
      operatorapi::ResolveDefaultOperatorPassword(cfg_.default_operator_password));
  operators_->SetPasswordHashing(cfg_.password_hashing);

  // The hardware server with the access-object routes and the video service integration; its
  // MQTT bridge starts here.
  hwstart::BuildHardwareServer({hw_db, opts_.stores.config.db_path, opts_.stores.config.migrations,
                                serial_, mqtt_client_, firmware_dir_},
                               cfg_, &hw_);

  // The permissions server. Card codes that two identifiers in use share are refused at every
  // read until resolved.
  perm_ = std::make_unique<permapi::Server>(
      permapi::Store{perm_db, hw_db}, opts_.stores.permissions.db_path,
      opts_.stores.permissions.migrations, serial_, mqtt_client_);
  perm_->SetBuildInfo(build_.build_version, build_.git_sha);
  perm_->SetPinHashing(cfg_.password_hashing);
  if (Status st = permapi::LogAmbiguousCardCodes(*perm_db); !st.ok()) {
    Logf("permapi: card code check failed: %s", st.message().c_str());
  }

  // The access runtime: node identity, the API server, and its overlays reseeded from the
  // permissions store before any request or sweep.
  runtime_store_.emplace(stores_.access_runtime, opts_.stores.access_runtime.db_path);
  if (Status st = runtime_store_->InitNode(serial_, "active"); !st.ok()) {
    Logf("access_runtime init node failed: %s", st.message().c_str());
  }
  runtime_.emplace(&*runtime_store_, text::TrimSpace(serial_));
  runtime_->SetContextDBs(perm_db, hw_db);
  accessruntimeapi::ReseedConditionOverlay(&*runtime_store_, perm_db.get());
  accessruntimeapi::ReseedQuotaOverlay(&*runtime_store_, perm_db.get());
  runtime_purge_.emplace(&*runtime_store_);
  perm_ao_sessions_.emplace(&*runtime_store_);

  // The secret store over the security store. With secrets stored, a missing or unreadable master
  // key stops the start: a new key would make every stored secret unreadable.
  secrets_.emplace(stores_.security, text::TrimSpace(cfg_.data_dir));
  if (Status st = secrets_->CheckMasterKey(); !st.ok()) return st.WithContext("svc_back");

  const auto request_actor = RequestActor();
  // Saved reports: their routes join the journal's route table; files under <dataDir>/reports.
  journal_reports_.emplace(*journal_, journal_db, perm_db, text::TrimSpace(cfg_.data_dir),
                           request_actor);
  journal_reports_->Register();
  // The journal's integrity checks (their routes join the journal's table; anchors go to the
  // hardware-configuration store); started once the listeners are up, stopped at shutdown.
  journal_integrity_.emplace(*journal_, hw_db, request_actor);
  journal_integrity_->Register();
  // Journal archives: settings in the journal store, files below <dataDir> or a directory of
  // SVC_BACK.archive.allowedDirs (passwords from the secret store, resolved as
  // "journal-archive"); runs by the API and the scheduler.
  archive_secrets_.emplace(&*secrets_, "journal-archive");
  archive_settings_.emplace(journal_db, text::TrimSpace(cfg_.data_dir), cfg_.archive_allowed_dirs,
                            &*archive_secrets_);
  journal_archiver_.emplace(*journal_, *archive_settings_, &*archive_secrets_,
                            &*journal_integrity_);
  journal_archiver_->Register(request_actor);
  journal_archiver_->EnableSessions(opts_.stores.journals.migrations, hw_db);
  return Status::Ok();
}

// What the modules call of one another, all in place before anything serves: the hardware
// server's hooks into the permissions module, the permissions module's into the access runtime,
// every module's journal with the request's actor, and the callers of the journal and the secret
// store. Then the first operator account, once its journaling is wired.
void CombinedServer::WireHooks() {
  const std::shared_ptr<db::Store>& hw_db = stores_.config;
  const std::shared_ptr<db::Store>& perm_db = stores_.permissions;
  const auto request_actor = RequestActor();

  // The permission-version bump, the stale-reference cleanup after an access-object delete, the
  // route and presence-zone checks.
  permhooks::WireHardwareHooks(*hw_.server, perm_db, *perm_);
  // The permissions server purges and keeps access-object sessions through the access runtime.
  perm_->SetRuntimeCleanup(&*runtime_purge_);
  perm_->SetAOSessionStore(&*perm_ao_sessions_);

  // The journal reads names from the hardware and permissions stores and relays over MQTT.
  journal_->SetContextDBs(hw_db, perm_db);
  journal_->SetMQTTClient(mqtt_client_);

  // Audit wiring: every module journals through the journal server, with the request's actor
  // (the service for the service token); the journal's own permission check and the operator
  // audit sink.
  journalapi::EventAppender* journal_appender = journal_.get();
  hw_.server->SetAuditAppender(journal_appender);
  hw_.server->SetAuditActorResolver(request_actor);
  perm_->SetAuditAppender(journal_appender);
  // A request made with the service token is journaled with the service as its actor.
  perm_->SetAuditActorResolver([ops = operators_.get()](const http::Request& r) {
    if (ops->ValidServiceToken(r))
      return journalapi::Actor{"service", "service_token", "field service"};
    return ops->ActorFromRequest(r);
  });
  perm_->SetPrincipalRanksResolver([ops = operators_.get()](const http::Request& r) {
    permapi::PrincipalRanks ranks;
    std::shared_ptr<const operatorapi::Principal> p = ops->PrincipalFromRequest(r);
    if (!p) return ranks;
    ranks.known = true;
    ranks.rank = [perms = p->permissions](std::string_view area) {
      return operatorapi::AreaLevelRank(perms, area);
    };
    return ranks;
  });
  journal_->SetActorResolver(request_actor);
  runtime_->SetJournalAppender(journal_appender);
  runtime_->SetJournalBatchAppender(
      [j = journal_.get()](std::vector<journalapi::EventInput> events) {
        return j->AppendBatch(CancelToken(), std::move(events));
      });
  runtime_->SetActorResolver(request_actor);
  runtime_->SetPermChangePublisher(
      [p = perm_.get()](const std::string& type, const std::string& payload) {
        auto j = json::ParseFirst(payload);
        if (j.ok()) p->PublishPermChange(type, *j);
      });
  journal_->SetPermissionChecker(
      [ops = operators_.get()](const http::Request& r, const std::string& key) {
        if (ops->ValidServiceToken(r)) return true;
        std::shared_ptr<const operatorapi::Principal> p = ops->PrincipalFromRequest(r);
        return p && operatorapi::HasPermission(p->permissions, key);
      });
  // One event is read under the scope rule of the list: the full journal right, or a right of the
  // event's own category and domain.
  journal_->SetEventScopeChecker([ops = operators_.get()](const http::Request& r,
                                                          const std::string& category,
                                                          const std::string& domain) {
    if (ops->ValidServiceToken(r)) return true;
    std::shared_ptr<const operatorapi::Principal> p = ops->PrincipalFromRequest(r);
    return p &&
           operatorapi::JournalScopesRequirement({{category, domain}}).SatisfiedBy(p->permissions);
  });
  operators_->SetAuditSink([journal_appender, serial = serial_](const operatorapi::AuditEvent& ev) {
    operatorapi::AppendOperatorSystemEvent(journal_appender, serial, ev);
  });

  // The caller of the secret API: the field service with the service token (read, and resolve),
  // else the operator of the session.
  secrets_->SetPrincipalFunc([ops = operators_.get()](const http::Request& r)
                                 -> std::optional<securitystore::Principal> {
    if (ops->ValidServiceToken(r)) {
      return securitystore::Principal{"service", "service", {"security.secrets.read"}, true};
    }
    std::shared_ptr<const operatorapi::Principal> p = ops->PrincipalFromRequest(r);
    if (!p) return std::nullopt;
    return securitystore::Principal{std::to_string(p->op.id), p->op.login, p->permissions, false};
  });
  secrets_->SetAuditSink([journal_appender, serial = serial_](const securitystore::AuditEvent& ev) {
    operatorapi::SecurityAuditEvent out{ev.type,       ev.result,    ev.summary,     ev.actor_id,
                                        ev.actor_name, ev.entity_id, ev.entity_name, std::nullopt};
    if (!ev.details_json.empty()) {
      Result<json::Json> d = json::ParseFirst(ev.details_json);
      if (d.ok()) out.details = *d;
    }
    operatorapi::AppendSecuritySystemEvent(journal_appender, serial, out);
  });

  // The first operator account when there is none, and the log line when it is still on the
  // default password (the other accounts are checked once the listener is open: one Argon2id
  // derivation each).
  if (Status st = operators_->EnsureInitialOperator(); !st.ok()) {
    Logf("svc_back: initial operator account not created: %s", st.message().c_str());
  }
  CheckDefaultPasswords(operatorapi::Server::DefaultPasswordScope::kFirstAccount, {});
}

void CombinedServer::CheckDefaultPasswords(operatorapi::Server::DefaultPasswordScope scope,
                                           const CancelToken& stop) {
  if (auto on_default = operators_->CheckDefaultPasswords(scope, stop); !on_default.ok()) {
    Logf("svc_back: default password check failed: %s", on_default.status().message().c_str());
  }
}

// The start record, the journal ingest, the front, the listener and what runs beside serving;
// then serving until the stop signal or the time to start again in place. A failure to listen
// or to go on serving is fatal.
Status CombinedServer::Serve() {
  // The start record in the journal.
  AppendLocalServiceLifecycleEvent(journal_.get(), serial_, kServiceName, "service_started",
                                   {{"addr", addr_}, {"mqttEnabled", mqtt_client_ != nullptr}});

  // Journal ingest of the field services' events (stopped before the journal and the stores).
  journal_ingest_ = std::make_unique<journalapi::ingest::Ingest>(
      *journal_, stores_.config, stores_.permissions, std::move(intake_));
  journal_ingest_->StartMQTT();
  // What the broker dropped for want of room in the back end's queue is journaled as a gap.
  std::make_shared<journalapi::ingest::BrokerDrops>(*journal_)->Watch(mqtt_client_);

  BuildHttpsAndBackup();
  AssembleFront();
  ACS_RETURN_IF_ERROR(server_->Listen());

  // The line that says where the server listens, with the port actually bound (tests start the
  // server on port 0 and read it).
  Logf("Combined server listening on %s (controllerSerial=%s)",
       LoopbackURL(WithBoundPort(addr_, server_->BoundAddress())).c_str(), serial_.c_str());

  // The HTTPS listener, when it was enabled; a failure is kept in its status and the start goes on.
  if (Status st = tls_->StartIfActive(); !st.ok())
    Logf("tls: HTTPS listener not started: %s", st.message().c_str());

  StartBackground();
  return WaitForStop();
}

// The HTTPS listener manager and the backup manager, both mounted on the front.
void CombinedServer::BuildHttpsAndBackup() {
  journalapi::EventAppender* journal_appender = journal_.get();

  // The HTTPS listener manager: a second listener over the same root handler (set below, before
  // anything serves), with certificate pairs from the secret store resolved with the actor "tls".
  tls_secrets_.emplace(&*secrets_, "tls");
  tls_.emplace(
      cfg_.data_dir, addr_,
      [this](http::ResponseWriter& w, http::Request& r) { root_handler_(w, r); }, signals_.token());
  tls_->SetSecretResolver(&*tls_secrets_);
  tls_->SetSecretCreator([secrets = &*secrets_](const std::string& name, const std::string& cert,
                                                const std::string& key, const std::string& usage) {
    return secrets->CreateCertificatePair(name, cert, key, usage);
  });

  // The backup manager over the store files; its events are journaled, and after a restore it
  // closes the stores and asks the supervisor to restart every program. Without a supervisor that
  // restarts the back end (the command could not be sent, or no stop came in time), the back end
  // starts again in place; while its stores are closed it answers 503.
  backup_secrets_.emplace(&*secrets_, "backup");
  backups_.emplace(cfg_.data_dir, opts_.stores.config.db_path, opts_.stores.permissions.db_path,
                   opts_.stores.journals.db_path, build_.build_version);
  backups_->SetOperatorDB(opts_.stores.operators.db_path);
  backups_->SetSecurityStore(opts_.stores.security.db_path, secrets_->MasterKeyPath());
  backups_->SetSecretResolver(&*backup_secrets_);
  backups_->SetAllowedDirs(cfg_.backup_allowed_dirs);
  backups_->SetEventSink([journal_appender, serial = serial_](const backupruntime::Event& ev) {
    backupruntime::AppendBackupEvent(journal_appender, serial, ev);
  });
  backups_->SetQuiesce([this] {
    stores_closed_ = true;
    stores_.CloseAll();
  });
  backups_->SetAfterRestore(
      [mqtt_client = mqtt_client_, serial = serial_, restart = &restart_in_place_]() -> Status {
        Status st = PublishRestoreRestartAll(mqtt_client, serial);
        if (st.ok()) {
          Logf("svc_back: waiting up to %lld s for the supervisor to restart the back end",
               static_cast<long long>(kSupervisorRestartWait.count()));
          restart->Arm(kSupervisorRestartWait);
        } else {
          Logf("svc_back: restart_all not sent (%s); the back end starts again by itself",
               st.message().c_str());
          restart->Arm(std::chrono::seconds(0));
        }
        return st;
      });
  // What a restore of the previous run (or the recovery at the start) left for the journal is
  // journaled now, into the journal in place; what a killed backup run left is removed.
  backups_->ReportPendingRestore();
  backups_->ClearUnfinishedWork();
}

// The system status server, the router with every module behind its guard, the root handler and
// the HTTP server (not listening yet).
void CombinedServer::AssembleFront() {
  journalapi::EventAppender* journal_appender = journal_.get();
  const auto request_actor = RequestActor();
  auto may_replace_operators = [ops = operators_.get()](const http::Request& r) {
    std::shared_ptr<const operatorapi::Principal> p = ops->PrincipalFromRequest(r);
    return p && operatorapi::HasPermission(p->permissions, "security.operators.full");
  };

  // The system status dashboard over the stores, the retained field states and the host.
  systemapi::Options status_opts;
  status_opts.controller_serial = serial_;
  status_opts.hw_db = stores_.config;
  status_opts.perm_db = stores_.permissions;
  status_opts.journal_db = stores_.journals;
  status_opts.access_runtime = &*runtime_store_;
  status_opts.mqtt_client = mqtt_client_;
  status_opts.config_db_path = opts_.stores.config.db_path;
  status_opts.journal = journal_appender;
  status_opts.actor = request_actor;
  status_.emplace(std::move(status_opts));

  // The HTTP front: the web application and documentation, then each module behind its guard.
  FrontRoutes routes;
  routes.health_problem = [j = journal_.get()]() -> std::optional<std::string> {
    if (auto failure = j->AppendFailure()) return "journal cannot append " + *failure;
    return std::nullopt;
  };
  routes.register_web = [&](http::Mux& m) {
    webui::Options wo;
    const std::string docs = runtimepaths::Docs(root_);
    std::error_code ec;
    if (std::filesystem::is_directory(docs, ec)) wo.docs_dir = docs;
    wo.controller_serial = serial_;
    wo.mqtt_client = mqtt_client_;
    wo.sse_guard = operators_->Require({std::string(webui::kStreamsPermission)});
    webui::Register(m, wo);
  };
  routes.modules.push_back({"/api/auth", nullptr, operators_->Handler(), {}});
  routes.modules.push_back({"/api/hw",
                            operators_->RequireResolved({operatorapi::HWRequirement}),
                            hw_.server->Handler(),
                            {}});
  routes.modules.push_back({"/api/perm",
                            operators_->RequireResolved({operatorapi::PermRequirement}),
                            perm_->Handler(),
                            {}});
  routes.modules.push_back({"/api/journal",
                            operators_->RequireResolved({operatorapi::JournalRequirement}),
                            journal_->Handler(),
                            {}});
  routes.modules.push_back(
      {"/api/security", operators_->Require({"security.secrets.read"}), secrets_->Handler(), {}});
  routes.modules.push_back({"/api/access-runtime",
                            operators_->RequireResolved({operatorapi::AccessRuntimeRequirement}),
                            runtime_->Handler(),
                            {"/api/access-runtime/api/v1/conditions/set",
                             "/api/access-runtime/api/v1/conditions/clear"}});
  routes.modules.push_back({"/api/system",
                            operators_->RequireResolved({operatorapi::SystemRequirement}),
                            status_->Handler(),
                            {}});
  // The HTTPS settings keep their full path and are journaled when changed.
  routes.full_path.push_back({tlsruntime::Manager::RoutePatterns(),
                              operators_->RequireResolved({operatorapi::HWRequirement}),
                              tlsruntime::AuditedHandler(journal_appender, request_actor, &*tls_)});
  routes.full_path.push_back({backupruntime::Manager::RoutePatterns(),
                              operators_->RequireResolved({operatorapi::HWRequirement}),
                              backupruntime::AuditedHandler(journal_appender, request_actor,
                                                            &*backups_, may_replace_operators)});
  BuildFront(mux_, routes);

  // The root handler and the HTTP server; every request's cancellation derives from the signal
  // token.
  auto service_caller = [ops = operators_.get()](const http::Request& r) {
    return ops->ValidServiceToken(r);
  };
  root_handler_ = UnavailableWhileStoresClosed(
      [this] { return stores_closed_.load(); },
      WithSecurityHeaders(http::CompressLargeJson(HttpsForOtherHosts(
          [tls = &*tls_] { return tls->ServingPort(); }, std::string(operatorapi::kSessionCookie),
          service_caller,
          GuardBrowserWrites(std::string(operatorapi::kSessionCookie), service_caller,
                             operators_->PasswordChangeGate(mux_.AsHandler()))))));
  http::ServerOptions so;
  so.addr = addr_;
  so.base_cancel = signals_.token();
  // Live streams hold a connection each; leave room for many browser tabs.
  so.max_connections = 1024;
  // One client cannot hold more than a quarter of them busy; slow or idle ones give way to new
  // connections, so "/health" keeps answering.
  so.max_connections_per_client = 256;
  server_.emplace(so, root_handler_);
}

// Once the listeners are up: the default-password check of the other accounts, the journal's
// integrity and archive schedulers and its search indexer, the daily backup, the access runtime's
// loops, serving itself and the permissions lifecycle purge, all on the signal token.
void CombinedServer::StartBackground() {
  default_password_check_.Start(signals_.token(), [this](const CancelToken& stop) {
    CheckDefaultPasswords(operatorapi::Server::DefaultPasswordScope::kOtherAccounts, stop);
  });

  journal_integrity_->Start(signals_.token());
  journal_archiver_->StartScheduler(signals_.token());
  journal_->StartSearchIndexer();

  // The daily backup, once the listeners are up; stopped at shutdown.
  backups_->StartScheduler(signals_.token());

  // Background loops of the access runtime (outbox drain, quota sweep, housekeeping); stopped
  // first at shutdown, before the HTTP server.
  accessruntimeapi::LoopPeriods runtime_periods;
  if (cfg_.outbox_drain_ms > 0)
    runtime_periods.outbox = std::chrono::milliseconds(cfg_.outbox_drain_ms);
  runtime_loops_.emplace(signals_.token(), &*runtime_store_, stores_.permissions, &*runtime_,
                         runtime_periods);
  runtime_loops_->Start();

  serving_.Start(*server_);

  // The permissions lifecycle purge.
  perm_->SetLifecycleTimings(
      std::chrono::milliseconds(cfg_.lifecycle_first_run_ms > 0 ? cfg_.lifecycle_first_run_ms
                                                                : 15000),
      std::chrono::milliseconds(cfg_.lifecycle_interval_ms > 0 ? cfg_.lifecycle_interval_ms
                                                               : 3600000));
  perm_->StartLifecycleScheduler(signals_.token());
}

// Waits for the signal or the time to start again in place (OK), or the end of serving (its
// failure, which stops the process).
Status CombinedServer::WaitForStop() {
  for (;;) {
    if (signals_.token().WaitFor(std::chrono::milliseconds(200))) return Status::Ok();
    if (restart_in_place_.Due()) {
      start_again_ = true;
      return Status::Ok();
    }
    if (serving_.Ended()) {
      Status st = serving_.Join();
      return st.ok() ? InternalError("http: server stopped unexpectedly") : st;
    }
  }
}

// The orderly shutdown. Its order is fixed, not left to destruction: no sweep, drain, field event
// or scheduled run may start any more, then the requests in flight finish (and journal what they
// committed) before the stop record, so nothing is journaled after it; the MQTT client ends before
// the modules whose handlers it calls go, and the stores close last, after everything that writes
// them has stopped. The modules themselves then end with the server's destruction.
int CombinedServer::Shutdown() {
  default_password_check_.Stop();
  runtime_loops_->Stop();
  journal_ingest_->Stop();
  perm_->StopLifecycleScheduler();
  backups_->StopScheduler();
  journal_archiver_->Stop();
  journal_integrity_->Stop();
  journal_->StopSearchIndexer();
  tls_->Shutdown().IgnoreError();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  if (Status st = server_->Shutdown(deadline); !st.ok()) {
    Logf("svc_back shutdown error: %s", st.message().c_str());
  }
  const Status serve_result = serving_.Join();
  operators_->DrainAudits();
  // With the stores closed by a restore there is no journal to take the stop record.
  if (!stores_closed_) {
    AppendLocalServiceLifecycleEvent(journal_.get(), serial_, kServiceName, "service_stopped",
                                     {{"addr", addr_}, {"reason", "signal"}});
  }
  if (!serve_result.ok()) return Fatal(serve_result.message());

  // Starting again in place, the signals stay blocked through the exec: one that arrives now
  // waits for the new image, which stops in order.
  if (!start_again_) signals_.Release();
  // No MQTT delivery may reach the hardware server (the device intakes, the result waiters) once
  // it goes: the client ends here and its running handlers finish first.
  mqtt::Close(mqtt_client_);
  stores_.CloseAll();
  return 0;
}

}  // namespace

int RunCombinedServer(int argc, char** argv) {
  permapi::KeepFreedMemoryForReuse();
  // SIGINT/SIGTERM are blocked before any other thread starts, so every thread inherits the mask
  // and only the signal thread sees them. The token is cancelled at the first signal. It outlives
  // the server, so that a start again in place execs with the signals still blocked.
  SignalContext signals;
  bool start_again = false;
  {
    CombinedServer server(signals);
    const int rc = server.Run(argc, argv);
    if (rc != 0) return rc;
    start_again = server.StartAgain();
  }
  // A stop asked for meanwhile wins over the start in place.
  if (start_again && !signals.token().cancelled()) return StartAgainInPlace(argv);
  return 0;
}

}  // namespace acs::tolm_server
