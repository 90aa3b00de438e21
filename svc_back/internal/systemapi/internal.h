// What the files of the system status API share: the settings records, the retained-state
// snapshot, the host-metrics collector, the records of the attention reply and the inputs of one
// computation.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json/json_fwd.h"
#include "common/status/status.h"
#include "common/sync/mutex.h"
#include "svc_back/internal/db/db.h"

namespace acs::mqtt {
class Client;
}
namespace acs::accessruntime {
class Store;
}

namespace acs::systemapi {

// ---- settings ----

struct Thresholds {
  int64_t pass_expiring_soon_days = 0;
  int64_t session_long_min = 0;
  int64_t disk_db_amber_pct = 0;
  int64_t disk_db_red_pct = 0;
  int64_t memory_amber_pct = 0;
  int64_t cpu_amber_pct = 0;

  // Every value of 0 or less replaced by its default.
  Thresholds Normalized() const;
  // The first rule the record breaks (kInvalidArgument with the operator's message), or OK.
  Status Validate() const;
  json::Json ToJson() const;
  friend bool operator==(const Thresholds&, const Thresholds&) = default;
};
Thresholds DefaultThresholds();
// Reads a record from JSON: members it does not know are ignored, missing ones stay 0.
Result<Thresholds> ThresholdsFromJson(const json::Json& v);

struct UISettings {
  std::string theme;
  std::string background;

  UISettings Normalized() const;
  Status Validate() const;
  json::Json ToJson() const;
};
Result<UISettings> UISettingsFromJson(const json::Json& v);

inline constexpr const char* kThresholdsKey = "system_attention_thresholds";
inline constexpr const char* kUISettingsKey = "ui_appearance";

// Loading never fails: no store, no row, an unreadable row or invalid JSON give the defaults (the
// last two logged); a stored record is used normalized, not validated.
Thresholds LoadThresholds(db::Store* hw);
UISettings LoadUISettings(db::Store* hw);
// Upserts the normalized record; "config DB недоступна" without a store, else the store's error.
Status SaveThresholds(db::Store* hw, const Thresholds& t);
Status SaveUISettings(db::Store* hw, const UISettings& s);

// ---- retained field states ----

struct ServiceState {
  std::string service_id, actual_state, desired_state, health;
};
struct LineState {
  int64_t line_no = 0;
  std::string comm;
  int64_t link_total = 0, link_bad = 0;
  bool has_link_stat = false;
  std::string service_state;
};
struct DeviceState {
  int64_t device_id = 0, line_no = 0;
  std::string comm;
};

// The latest retained service, line and device states of one controller serial. Handlers decode
// outside the lock and hold the write lock for one map change; readers copy under the read lock.
class StateSnapshot {
 public:
  // Subscribes "…/service/+" and "…/line/effective/#" of the serial; nothing without a client or
  // serial. The snapshot must be held by shared_ptr (the handlers keep it alive).
  static Status Subscribe(const std::shared_ptr<StateSnapshot>& self,
                          const std::shared_ptr<mqtt::Client>& client, const std::string& serial);
  void OnServiceState(const std::string& topic, const std::string& body);
  void OnLineState(const std::string& topic, const std::string& body);

  std::vector<ServiceState> Services() const;
  std::vector<LineState> Lines() const;
  // The stored comm text of a device, or nullopt when no state of it is stored.
  std::optional<std::string> DeviceComm(int64_t device_id) const;
  bool HasDeviceStates() const;

 private:
  mutable SharedMutex mu_;
  std::map<std::string, ServiceState> services_ GUARDED_BY(mu_);
  std::map<std::string, LineState> lines_ GUARDED_BY(mu_);
  std::map<int64_t, DeviceState> devices_ GUARDED_BY(mu_);
};

// ---- host figures ----

struct Measured {
  bool measured = false;
  double pct = 0;
};

class HostMetrics {
 public:
  HostMetrics(std::string db_dir, std::string proc_dir)
      : db_dir_(std::move(db_dir)), proc_dir_(std::move(proc_dir)) {}
  Measured DiskUsagePct() const;
  Measured MemoryUsagePct() const;
  // The busy share since the previous sample; the first sample is not measured.
  Measured CPUUsagePct();

 private:
  std::string db_dir_, proc_dir_;
  Mutex mu_;
  uint64_t prev_idle_ GUARDED_BY(mu_) = 0;
  uint64_t prev_total_ GUARDED_BY(mu_) = 0;
  bool prev_valid_ GUARDED_BY(mu_) = false;
};

Measured ReadDiskUsagePct(const std::string& dir);
// (total kB, available kB) of a /proc/meminfo text.
Result<std::pair<uint64_t, uint64_t>> ParseProcMemInfo(const std::string& text);
// (idle ticks, total ticks) of a /proc/stat text.
Result<std::pair<uint64_t, uint64_t>> ParseProcCPUStat(const std::string& text);

// ---- the attention reply ----

struct ActionLink {
  std::string tool, kind;
  int64_t id = 0;
  std::string serial;
};
struct ProblemObject {
  int64_t id = 0;
  std::string label, value;
  ActionLink action_link;
};
struct Probe {
  std::string probe_id, label, value, severity, threshold;
  std::optional<ActionLink> action_link;
  std::vector<ProblemObject> objects;
  int64_t objects_total = 0;
  std::string objects_title, group;
};
struct Domain {
  std::string domain_id, title, severity = "ok";
  int64_t attention_count = 0;
  std::string neutral_fact;
  std::vector<Probe> items;
};
struct AttentionReply {
  std::string generated_at;
  std::vector<Domain> domains;
  bool complete = true;  // false when a domain could not be read in time (never cached)
  // The answer's body (httpjson::EncodeJSON of ToJson of this reply), encoded once when the reply
  // is computed: every request that the reply serves writes these bytes.
  std::string encoded;
};

json::Json ToJson(const ActionLink& l);
json::Json ToJson(const Probe& p);
json::Json ToJson(const Domain& d);
json::Json ToJson(const AttentionReply& r);

inline constexpr size_t kOverviewObjectsLimit = 3;
inline constexpr const char* kNoData = "нет данных";

// Severity and attention count of a domain from its items.
std::pair<std::string, int64_t> DomainSeverity(const std::vector<Probe>& items);
Domain FinishDomain(std::string id, std::string title, std::string neutral_fact,
                    std::vector<Probe> items);
void CutObjectsView(Probe& p);
ActionLink DeviceLink(int64_t device_id);
ActionLink LineLink(int64_t line_no, const std::string& serial);
ActionLink AOLink(int64_t ao_id);
Probe GrayProbe(std::string id, std::string label);
// "ОД #<id>" for an access object without a name.
std::string AOLabel(const std::string& name, int64_t id);

// The inputs of one computation; every domain gets its own copy.
struct ProbeDeps {
  std::chrono::system_clock::time_point now;
  std::string controller_serial;
  std::shared_ptr<db::Store> hw_db, perm_db, journal_db;
  accessruntime::Store* access_runtime = nullptr;
  std::shared_ptr<StateSnapshot> snapshot;
  bool mqtt_available = false;
  std::shared_ptr<HostMetrics> host_metrics;
  Thresholds thresholds;
  Thresholds thr() const { return thresholds.Normalized(); }
  bool RuntimeUsable() const { return mqtt_available && snapshot != nullptr; }
};

// The domains, in reply order.
struct DomainSpec {
  const char* id;
  const char* title;
  Domain (*build)(const ProbeDeps&);
};
const std::vector<DomainSpec>& Domains();

Domain BuildProductDomain(const ProbeDeps& d);
Domain BuildPlatformDomain(const ProbeDeps& d);
Domain BuildEquipmentDomain(const ProbeDeps& d);
Domain BuildAccessObjectsDomain(const ProbeDeps& d);
Domain BuildPassesDomain(const ProbeDeps& d);
Domain BuildPersonsDomain(const ProbeDeps& d);
// The domain shown when its reads did not finish in time.
Domain UnreadDomain(const DomainSpec& spec);

// "%.0f %%" probe of a host figure; red <= 0 means no red level.
Probe HostPctProbe(const std::string& id, const std::string& label, Measured m, int64_t amber,
                   int64_t red);
// dd.mm.yyyy hh:mm in local time of an RFC 3339 text; "" when it does not parse.
std::string FormatLastRun(const std::string& text);

// The devices and lines of the controller (config store), for the equipment domain and timelines.
struct EquipmentDevice {
  int64_t id = 0, line_no = 0, osdp_addr = 0;
  bool enabled = false;
  std::string state;
};
struct EquipmentLine {
  int64_t line_no = 0;
  bool enabled = false;
};
Result<std::vector<EquipmentDevice>> LoadEquipmentDevices(db::Store* hw, const std::string& serial);
Result<std::vector<EquipmentLine>> LoadEquipmentLines(db::Store* hw, const std::string& serial);

}  // namespace acs::systemapi
