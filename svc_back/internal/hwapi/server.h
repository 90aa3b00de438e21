// The hardware configuration API of the back end: one Server shared by every handler, the router
// it builds, the MQTT bridge through which the API publishes data changes and commands, and the
// subscriptions on which the field services report back.
//
// Life cycle: the host constructs the Server, calls the setters, EnsureMasterController,
// UpsertVendorsFromConfig and StartMQTT during start-up, then serves Handler(). Fields are written
// only before serving; afterwards the Server is used from many threads at once (HTTP requests and
// MQTT deliveries) and keeps no mutable state of its own except the result-waiter maps and the
// kept read answers, each guarded by its own mutex. Hooks left unset (null) are skipped.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/http/mux.h"
#include "common/http/request.h"
#include "common/http/response.h"
#include "common/json/json.h"
#include "common/mqtt/envelope.h"
#include "common/mqtt/mqtt.h"
#include "common/status/status.h"
#include "common/sync/keyed_mutex.h"
#include "common/sync/mutex.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/hwapi/device_commands.h"
#include "svc_back/internal/hwapi/firmware.h"
#include "svc_back/internal/hwapi/kept_reads.h"
#include "svc_back/internal/hwapi/records.h"
#include "svc_back/internal/journalapi/event_input.h"

struct stat;

namespace acs::hwapi {

using PublishFn =
    std::function<Status(const std::string& topic, const std::string& payload, bool retained)>;
using SubscribeFn = std::function<Status(const std::string& filter, mqtt::MessageHandler handler)>;
using ErrorHook = std::function<Status()>;
using CatalogChecker =
    std::function<Result<std::vector<std::string>>(const std::vector<std::string>& names)>;
using ActorResolver = std::function<journalapi::Actor(const http::Request&)>;
// Handlers of the device reports of the field services (device management); null: logged and
// dropped.
using DeviceReportHandler =
    std::function<void(const std::string& topic, const std::string& payload)>;

// The DALV reader operations of the device routes.
enum class DalvOp {
  kReadSettings,
  kApplySettings,
  kReadIOMap,
  kWriteIOMap,
  kClearKey,
  kFactoryReset
};
// The mask limited to n points when n is 1..15, else unchanged.
uint16_t TrimIOMaskToCount(int64_t mask, int64_t n);
// Refuses a factory reset on firmware of major version 0 or unknown firmware.
Status DALVFactoryResetFWGate(const DeviceDTO& d);
// Props with the secure-channel keys cleared: mode "compatScbkd", status "idle".
Result<Json> ClearedDALVSecureProps(const Json& props);

class Server {
 public:
  // `db` must stay open while the Server is used. `mqtt` may be null (MQTT not configured).
  Server(std::shared_ptr<db::Store> db, std::string db_path, std::string migrations_dir,
         std::string controller_serial, std::shared_ptr<mqtt::Client> mqtt);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Setters, called by the host before serving.
  void SetDiscoverInstanceID(const std::string& id);  // trimmed; "1" when blank
  void SetFirmwareDir(const std::string& dir);        // trimmed
  void SetPermVersionBumper(ErrorHook fn) { perm_version_bumper_ = std::move(fn); }
  void SetPermStaleRefsCleaner(ErrorHook fn) { perm_stale_refs_cleaner_ = std::move(fn); }
  void SetRouteCatalogChecker(CatalogChecker fn) { route_catalog_checker_ = std::move(fn); }
  void SetPresenceZoneCatalogChecker(CatalogChecker fn) {
    presence_zone_catalog_checker_ = std::move(fn);
  }
  void SetAuditAppender(journalapi::EventAppender* appender) { audit_ = appender; }
  void SetAuditActorResolver(ActorResolver fn) { audit_actor_ = std::move(fn); }
  // Test and embedding hooks: when set they replace the MQTT client for publications/subscriptions.
  void SetMQTTPublishFn(PublishFn fn) { mqtt_publish_fn_ = std::move(fn); }
  void SetMQTTSubscribeFn(SubscribeFn fn) { mqtt_subscribe_fn_ = std::move(fn); }
  // Replace the intakes of "FEMO/dev_replace/<serial>" and "FEMO/dev_detected/<serial>" (unset:
  // the store's own intakes).
  void SetDeviceReplacedHandler(DeviceReportHandler fn) { dev_replace_handler_ = std::move(fn); }
  void SetDevicesDetectedHandler(DeviceReportHandler fn) { dev_detected_handler_ = std::move(fn); }

  // Start-up operations.
  Status EnsureMasterController();
  Status UpsertVendorsFromConfig(const std::vector<VendorSeed>& vendors);
  // Makes the four inbound subscriptions when MQTT (client or hook) is present; else nothing.
  void StartMQTT();

  // The router of the API; paths are those after the host stripped its mount prefix.
  http::Handler Handler();
  // The patterns that router answers (extra routes included).
  std::vector<std::string> RoutePatterns();

  // MQTT bridge.
  bool MQTTEnabled() const { return mqtt_ != nullptr || mqtt_publish_fn_ || mqtt_subscribe_fn_; }
  Status PublishMQTT(const std::string& topic, const std::string& payload, bool retained);
  Status SubscribeMQTT(const std::string& filter, mqtt::MessageHandler handler);
  // Publishes "FEMO/data_change/<serial>/<type>". A failure is logged here and goes no further:
  // the change is stored and journaled, and a lost notice only delays the subscribers until their
  // next full reload.
  void PublishDataChange(const std::string& change_type, const Json& payload);
  // Device command channel: validates `cmd` (trimmed and completed) and publishes it on
  // "FEMO/cmd/<serial>/dev/<id>". Errors name the refused member or are the publish failure.
  Status PublishDeviceCmd(int64_t device_id, DeviceCmd cmd);

  // Permission hooks and catalogue checks used by the access-object handlers.
  void BumpPermVersion();
  void CleanPermStaleRefs();
  Status ValidateAccessObjectRouteCatalog(const std::vector<std::string>& tags);
  Status ValidateAccessObjectPresenceCatalog(const std::vector<std::string>& tags);

  // Completes and journals the record of a committed change (source, actor, operator reference),
  // returning the failure: the handler then answers WriteAuditFailure instead of
  // success (the change is stored, its record is not).
  Status AppendChangeAudit(const http::Request* r, journalapi::EventInput ev);

  // Waiters for device command results and discovery results, keyed by trace / request id. A
  // result is offered without blocking and dropped when nobody waits.
  struct Waiter {
    Mutex mu;
    std::vector<Json> results GUARDED_BY(mu);  // at most `capacity` kept
    std::function<void()> notify;
    CondVar arrived;      // signalled when a result is kept
    size_t capacity = 1;  // results kept unread at most; further ones are dropped
  };
  // The waiters of one kind by id.
  struct Waiters {
    Mutex mu;
    std::map<std::string, std::shared_ptr<Waiter>> by_id GUARDED_BY(mu);
  };
  void RegisterCmdWaiter(const std::string& trace_id, std::shared_ptr<Waiter> w);
  void UnregisterCmdWaiter(const std::string& trace_id);
  // A new waiter stored under the trace id (replacing one stored there), and its removal, which
  // leaves a waiter that another request stored under the same id in place.
  std::shared_ptr<Waiter> RegisterCmdResultWaiter(const std::string& trace_id);
  void UnregisterCmdResultWaiter(const std::string& trace_id, const std::shared_ptr<Waiter>& own);
  // Waits until the waiter holds a result, `wait` has passed or `cancel` fired; the result or none.
  static std::optional<Json> WaitResult(Waiter& w, const CancelToken& cancel,
                                        std::chrono::steady_clock::duration wait);
  void ResolveCmdResult(const std::string& trace_id, const Json& result);
  void RegisterDiscoverWaiter(const std::string& request_id, std::shared_ptr<Waiter> w);
  void UnregisterDiscoverWaiter(const std::string& request_id);
  void UnregisterDiscoverWaiter(const std::string& request_id, const std::shared_ptr<Waiter>& own);
  void ResolveDiscoverResult(const std::string& request_id, const Json& result);

  db::Store& db() { return *db_; }
  const std::string& controller_serial() const { return controller_serial_; }
  const std::string& firmware_dir() const { return firmware_dir_; }
  const std::string& discover_instance_id() const { return discover_instance_id_; }

  // Build version and source revision shown by the health answer.
  void SetBuildInfo(std::string version, std::string git_sha) {
    build_version_ = std::move(version);
    git_sha_ = std::move(git_sha);
  }
  // Routes of other packages served by the same router (device management, access objects, ...).
  void AddRoute(std::string pattern, http::Handler handler) {
    extra_routes_.push_back({std::move(pattern), std::move(handler), std::nullopt});
  }
  // A route with a method or path parameters (http::Mux::Handle with options).
  void AddRoute(std::string pattern, http::Handler handler, http::RouteOptions options) {
    extra_routes_.push_back({std::move(pattern), std::move(handler), std::move(options)});
  }

  // Directory listed by the ports route (tests point it elsewhere).
  void SetDevDirForTest(std::string dir) { dev_dir_ = std::move(dir); }

 private:
  // Handlers.
  void HandleHealth(http::ResponseWriter& w, http::Request& r);
  void HandleSchema(http::ResponseWriter& w, http::Request& r);
  void HandleControllerList(http::ResponseWriter& w, http::Request& r);
  void HandleControllerRead(http::ResponseWriter& w, http::Request& r);
  void HandleControllerUpdate(http::ResponseWriter& w, http::Request& r);
  void HandleLineList(http::ResponseWriter& w, http::Request& r);
  void HandleLineCreate(http::ResponseWriter& w, http::Request& r);
  void HandleLineRead(http::ResponseWriter& w, http::Request& r);
  void HandleLineUpdate(http::ResponseWriter& w, http::Request& r);
  void HandleLineDelete(http::ResponseWriter& w, http::Request& r);
  // Answers and returns true when the line of the path may not be changed now (a bad serial, an
  // operation running on the line).
  bool RefuseLineChange(http::ResponseWriter& w, const std::string& serial, int64_t line_no);
  void HandleLineAction(http::ResponseWriter& w, http::Request& r, const std::string& serial,
                        int64_t line_no, const std::string& action);
  void HandlePorts(http::ResponseWriter& w, http::Request& r);
  void HandleVendorList(http::ResponseWriter& w, http::Request& r);
  void HandleVendorUpsert(http::ResponseWriter& w, http::Request& r);
  void HandleVendorRead(http::ResponseWriter& w, http::Request& r, int64_t code);
  void HandleVendorModelUpsert(http::ResponseWriter& w, http::Request& r, int64_t code);
  void HandleOsdpConfig(http::ResponseWriter& w, http::Request& r);
  void HandleBehaviorConfig(http::ResponseWriter& w, http::Request& r);
  void HandleRuntimeIdentity(http::ResponseWriter& w, http::Request& r);
  void HandleRuntimeInventory(http::ResponseWriter& w, http::Request& r);
  void HandleRuntimeServiceCommand(http::ResponseWriter& w, http::Request& r);
  // Device records ("/api/v1/devices" and below); a path below them that no route names is
  // answered by HandleDevicePathRefusal.
  void HandleDevicePathRefusal(http::ResponseWriter& w, http::Request& r);
  void HandleDeviceList(http::ResponseWriter& w, http::Request& r);
  void HandleDeviceRead(http::ResponseWriter& w, http::Request& r, int64_t device_id);
  Status LineExists(const std::string& serial, int64_t line_no);
  void HandleDeviceCreate(http::ResponseWriter& w, http::Request& r);
  void HandleDeviceUpdate(http::ResponseWriter& w, http::Request& r, int64_t device_id);
  void HandleDeviceDelete(http::ResponseWriter& w, http::Request& r, int64_t device_id);
  void HandleDeviceComponentList(http::ResponseWriter& w, http::Request& r, int64_t device_id);
  void HandleDeviceComponentCreate(http::ResponseWriter& w, http::Request& r, int64_t device_id);
  // "dev_list_change" {addedDeviceIds, removedDeviceIds} and "dev_list_item_change" {device,
  // deviceId} with the device's keys masked; failures are logged only.
  void PublishDeviceListChange(Json added, Json removed);
  // Adapter discovery (discover_routes.cpp).
  void HandleDiscoverNetworks(http::ResponseWriter& w, http::Request& r);
  void HandleDiscoverOperation(http::ResponseWriter& w, http::Request& r, int kind);
  // Publishes a discovery command on "FEMO/cmd/<serial>/discover/<instance>".
  Status PublishDiscoverCmd(const std::string& request_id, const Json& payload,
                            const char* log_what);
  // Equipment settings templates ("/api/v1/equipment-settings-templates" and below).
  void HandleEquipmentTemplateList(http::ResponseWriter& w, http::Request& r);
  void HandleEquipmentTemplateCreate(http::ResponseWriter& w, http::Request& r);
  void HandleEquipmentTemplateRead(http::ResponseWriter& w, http::Request& r, int64_t id);
  void HandleEquipmentTemplateUpdate(http::ResponseWriter& w, http::Request& r, int64_t id);
  void HandleEquipmentTemplateDelete(http::ResponseWriter& w, http::Request& r, int64_t id);
  // Pending device revisions ("/api/v1/device-revision/...").
  void HandleRevisionRead(http::ResponseWriter& w, http::Request& r, int64_t device_id);
  void HandleRevisionApplyPart(http::ResponseWriter& w, http::Request& r, int64_t device_id);
  void HandleRevisionDrop(http::ResponseWriter& w, http::Request& r, int64_t device_id);
  void HandleRevisionApplyAll(http::ResponseWriter& w, http::Request& r, int64_t device_id);
  // Device operations below "/api/v1/devices/{id}".
  void HandleDalvOperation(http::ResponseWriter& w, http::Request& r, int64_t device_id, DalvOp op);
  void HandleDeviceAcceptReset(http::ResponseWriter& w, http::Request& r, int64_t device_id,
                               bool accept);
  void HandleDeviceCommand(http::ResponseWriter& w, http::Request& r, int64_t device_id);
  void HandleDeviceChangeAddress(http::ResponseWriter& w, http::Request& r, int64_t device_id);
  // Marks a device whose address change got no result (props "addressCheck"), journals and
  // announces it; failures are logged.
  void MarkAddressUnconfirmed(http::Request& r, int64_t device_id, const DeviceDTO& before,
                              int64_t new_addr, const std::string& trace_id);
  // Journals a device record moved to the reader's new address ("device.address.changed" with
  // `context` and both addresses; from the broker when `r` is null) and announces it to the field
  // services; gives the journal's outcome.
  Status AnnounceAddressMoved(const http::Request* r, int64_t device_id, const DeviceDTO& before,
                              const DeviceDTO& after, std::map<std::string, Json> context);
  // Sets (or, without `mark`, removes) the device's "addressCheck" mark, journals the change with
  // `context` ("device.updated") and announces it; failures are logged.
  void WriteAddressMark(const http::Request* r, int64_t device_id, const DeviceDTO& before,
                        std::optional<Json> mark, Json context);
  // A reader that took its new address whose record cannot follow (another record holds the
  // address): the record is marked ("addressCheck" with "readerAt"), journaled and announced.
  void MarkReaderMovedAddressTaken(const http::Request* r, int64_t device_id,
                                   const DeviceDTO& before, int64_t reader_at,
                                   const std::string& trace_id);
  // The field service's follow-up of an address change that got no result in time: it read the
  // device at both addresses. The record follows the reader (journaled), or its mark goes when
  // the reader stayed; a follow-up for a mark no longer in force is ignored.
  void ApplyAddressCheck(int64_t device_id, const std::string& trace_id, const Json& result);
  void PublishDeviceItemChange(int64_t device_id, const DeviceDTO& device);

  // The command exchange of the operations that answer with the device's outcome: a trace id with
  // `prefix`, a waiter, the published command and a wait of kCmdResultWait (or until the client
  // leaves). Answers the publish error (400), a failed random source (500) and the time-out (504,
  // `timeout_message`) itself and returns none; else the result.
  std::optional<Json> RunCmdExchange(http::ResponseWriter& w, http::Request& r, int64_t device_id,
                                     DeviceCmd cmd, std::string_view prefix,
                                     std::string_view timeout_message,
                                     std::string* trace_id = nullptr);

  // Line commands.
  Result<std::string> CommandSerial(const std::string& path_serial) const;
  Status PublishInstanceCmdFixBaud(const std::string& serial, int64_t instance_line_no,
                                   int64_t line_no, const Json& probe_baudrates,
                                   const std::string& mode);
  Status PublishControllerDiscover(const std::string& serial, int64_t line_no,
                                   const std::string& mode, const Json& addr_start,
                                   const Json& addr_end, const Json& assign_start,
                                   const Json& probe_baudrates, bool engage_now);
  Status PublishInstanceCmdSetLogging(const std::string& serial, int64_t instance_line_no,
                                      const std::optional<std::string>& level,
                                      std::optional<bool> mqtt_enabled,
                                      std::optional<bool> file_enabled);
  Status PublishRuntimeServiceCommand(const std::string& service_id, const std::string& cmd,
                                      const std::string& request_id);

  // A plain read's answer: its status and JSON body.
  struct ReadAnswer {
    int status = 200;
    Json body;
  };
  static ReadAnswer ReadError(int status, std::string_view message);
  // Answers a GET whose answer is a plain read of the configuration store: from the answer kept
  // for the same path and query when no commit came since it was read, else through `read`,
  // keeping a 200 answer (see kept_reads.h). Same bytes either way.
  void AnswerRead(http::ResponseWriter& w, const http::Request& r,
                  const std::function<ReadAnswer()>& read);

  // Firmware store and firmware write (firmware.cpp).
  struct FirmwareEntry {
    std::string name;
    FirmwareIdentity id;
    std::string vendor_name, model_name;
    int64_t size = 0;
    std::string mtime;
    std::string sha256;
    Json ToJson() const;
  };
  Result<std::string> EnsureFirmwareDir();
  Result<std::vector<FirmwareEntry>> ListFirmwareEntries();
  std::optional<FirmwareEntry> FindFirmwareForDevice(int64_t vendor_code, int64_t model,
                                                     std::optional<int64_t> device_version);
  // The SHA-256 of a stored image, hashed again only when its size, time or inode changed.
  std::string CachedSHA256(const std::string& path, const std::string& name, const struct stat& st);
  void NameFirmware(FirmwareEntry& e, std::map<int64_t, std::optional<VendorDTO>>& vendors);
  void HandleFirmwareList(http::ResponseWriter& w, http::Request& r);
  // Deletes the image named by the path, or with `content` serves it.
  void HandleFirmwareFile(http::ResponseWriter& w, http::Request& r, bool content);
  void HandleFirmwareUpload(http::ResponseWriter& w, http::Request& r);
  void ServeFirmwareContent(http::ResponseWriter& w, http::Request& r, const std::string& path,
                            const FirmwareIdentity& id);
  void HandleFirmwareWrite(http::ResponseWriter& w, http::Request& r, bool cancel);

  // MQTT inbound.
  void OnDeviceCmdResult(const std::string& topic, const std::string& payload);
  void OnDiscoverResult(const std::string& topic, const std::string& payload);
  // The device intakes: store, log, announce.
  void OnDevicesDetected(const std::string& topic, const std::string& payload);
  void OnDeviceReplaced(const std::string& topic, const std::string& payload);
  // A line's retained state: the maintenance operation it reports running, if any, is kept.
  void OnLineState(const std::string& topic, const std::string& payload);
  // The maintenance operation the OSDP service reports running on the line ("" for none).
  std::string LineOperationOf(int64_t line_no) const;

  std::shared_ptr<db::Store> db_;
  std::string db_path_;
  std::string migrations_dir_;
  std::string firmware_dir_ = "firmware";
  std::string controller_serial_;
  std::shared_ptr<mqtt::Client> mqtt_;
  PublishFn mqtt_publish_fn_;
  SubscribeFn mqtt_subscribe_fn_;
  journalapi::EventAppender* audit_ = nullptr;
  std::shared_ptr<http::Mux> BuildRouter();
  ActorResolver audit_actor_;
  std::string discover_instance_id_ = "1";
  ErrorHook perm_version_bumper_;
  ErrorHook perm_stale_refs_cleaner_;
  CatalogChecker route_catalog_checker_;
  CatalogChecker presence_zone_catalog_checker_;
  DeviceReportHandler dev_replace_handler_;
  DeviceReportHandler dev_detected_handler_;
  std::string dev_dir_ = "/dev";
  std::string build_version_;
  std::string git_sha_;
  struct ExtraRoute {
    std::string pattern;
    http::Handler handler;
    std::optional<http::RouteOptions> options;
  };
  std::vector<ExtraRoute> extra_routes_;

  KeptReads kept_reads_;
  // Image hashes by name: (size, mtime seconds, mtime nanoseconds, inode) and the hash.
  using FirmwareHashKey = std::tuple<int64_t, int64_t, int64_t, int64_t>;
  mutable Mutex line_ops_mu_;
  std::map<int64_t, std::string> line_ops_ GUARDED_BY(line_ops_mu_);
  Mutex firmware_hash_mu_;
  std::map<std::string, std::pair<FirmwareHashKey, std::string>> firmware_hashes_
      GUARDED_BY(firmware_hash_mu_);
  // Uploads rename and evict one at a time.
  Mutex firmware_upload_mu_;
  // Serialises the read-modify-write of one device's props (operator updates, the field service's
  // secure-channel state, acceptance, the address-check mark).
  KeyedMutex<int64_t> device_props_locks_;
  Waiters cmd_res_waiters_;
  Waiters discover_res_waiters_;
};

// The body of a back-end message: {controllerSerial, payload, schema "v1", source "svc_back", ts}
// with keys in ascending order and no traceId (the shared envelope writer).
using mqtt::BackendEnvelope;
// A controller serial as it may appear in a topic or a stored record: decimal digits only, a
// 32-bit value above zero.
bool ValidControllerSerial(std::string_view serial);

}  // namespace acs::hwapi
