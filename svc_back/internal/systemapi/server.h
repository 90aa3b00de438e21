// The system status API under "/api/system": the attention dashboard of tolm-server. It answers
// what in the installation needs attention now (six domains of probes over the stores, the
// retained field states and the host's figures), keeps the thresholds the probes judge by and the
// appearance of the operator interface, and serves the service and link-loss timelines, the
// expiring-pass and access-denial reports.
//
// Routes (paths as the router sees them, after the prefix was stripped):
//   /api/v1/attention (GET, HEAD)            the cached attention reply
//   /api/v1/thresholds, /api/v1/ui-settings (GET, PUT)
//   /api/v1/service-timeline, /api/v1/link-loss-timeline, /api/v1/ao-link-loss-timeline,
//   /api/v1/passes-expiring, /api/v1/access-denials (GET, HEAD)
//
// The attention reply is computed at most once per cache lifetime (60 s unless set) and reused
// until it ages or a thresholds change clears it. One computation runs at a time; requests that
// arrive meanwhile wait for its reply. Every domain is read on a worker of its own and the
// computation waits for each at most until the read deadline: a domain whose stores did not answer
// in time is shown as not read (one gray probe) and such a reply is not cached, so the next request
// reads again. No lock is held while a store is read; the late worker finishes on its own and is
// joined by the next computation or by the destructor.
//
// A change of the thresholds or of the UI settings made through PUT is journaled with the caller
// and the values before and after; when that record cannot be appended the answer is 500 (the
// change stays stored).
//
// Thread safety: after construction any number of request threads use the Server at once. The
// retained-state snapshot and the host-metrics collector keep their own locks, taken only inside a
// computation and never while the cache lock is requested.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/http/mux.h"
#include "common/http/request.h"
#include "common/http/response.h"
#include "common/sync/mutex.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/journalapi/event_input.h"

namespace acs::mqtt {
class Client;
}
namespace acs::accessruntime {
class Store;
}

namespace acs::systemapi {

class StateSnapshot;
class HostMetrics;
struct AttentionReply;

struct Options {
  std::string controller_serial;
  // Each store may be null: its readers then see no data.
  std::shared_ptr<db::Store> hw_db, perm_db, journal_db;
  accessruntime::Store* access_runtime = nullptr;  // may be null; must outlive the Server
  std::shared_ptr<mqtt::Client> mqtt_client;       // null when MQTT is disabled
  // The config store's file; the file system of its directory is measured for disk use.
  std::string config_db_path;
  // Lifetime of a computed attention reply; zero or negative means 60 s.
  std::chrono::milliseconds cache_ttl{0};
  // How long a computation waits for one domain's reads; zero or negative means 5 s.
  std::chrono::milliseconds read_timeout{0};
  // Root of the process-information file system (tests point it at fixture files).
  std::string proc_dir = "/proc";
  // Where settings changes are journaled (may be null: not journaled) and who made a request.
  journalapi::EventAppender* journal = nullptr;
  std::function<journalapi::Actor(const http::Request&)> actor;
};

template <typename T>
struct SettingsRoute;  // a stored settings document behind GET and PUT (server.cpp)

class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  http::Handler Handler();
  static std::vector<std::string> RoutePatterns();

  // Whether MQTT was given and the retained-state subscriptions were made.
  bool mqtt_available() const { return mqtt_available_; }
  // The retained field states (tests feed messages into it directly).
  StateSnapshot& snapshot() { return *snapshot_; }

  // Called on a domain's worker before the domain is read, with its domain id (tests stand in a
  // slow store with it). Set before serving.
  void SetDomainReadHookForTest(std::function<void(const std::string&)> fn) {
    read_hook_ = std::move(fn);
  }
  // The clock of the computations (tests fix the time of day). Set before serving.
  void SetClockForTest(std::function<std::chrono::system_clock::time_point()> fn) {
    clock_ = std::move(fn);
  }

 private:
  std::shared_ptr<const AttentionReply> Attention() EXCLUDES(mu_);
  std::shared_ptr<const AttentionReply> Compute() EXCLUDES(mu_);
  void InvalidateCache() EXCLUDES(mu_);
  void JoinFinishedWorkers(bool all) EXCLUDES(workers_mu_);
  Status JournalChange(const http::Request& r, const std::string& type_code,
                       const std::string& summary, const std::string& before_json,
                       const std::string& after_json);

  // The router of the API; `s` may be null for its patterns only.
  static std::shared_ptr<http::Mux> BuildRouter(Server* s);
  void HandleAttention(http::ResponseWriter& w, http::Request& r);
  template <typename T>
  void ServeSettings(http::ResponseWriter& w, http::Request& r, const SettingsRoute<T>& route,
                     const char* type_code, const char* summary);
  void HandleThresholds(http::ResponseWriter& w, http::Request& r);
  void HandleUISettings(http::ResponseWriter& w, http::Request& r);
  void HandleServiceTimeline(http::ResponseWriter& w, http::Request& r);
  void HandleLinkLossTimeline(http::ResponseWriter& w, http::Request& r);
  void HandleAOLinkLossTimeline(http::ResponseWriter& w, http::Request& r);
  void HandlePassesExpiring(http::ResponseWriter& w, http::Request& r);
  void HandleAccessDenials(http::ResponseWriter& w, http::Request& r);

  Options opts_;
  std::shared_ptr<StateSnapshot> snapshot_;
  std::shared_ptr<HostMetrics> host_metrics_;
  bool mqtt_available_ = false;
  std::chrono::milliseconds cache_ttl_;
  std::chrono::milliseconds read_timeout_;
  std::function<void(const std::string&)> read_hook_;
  std::function<std::chrono::system_clock::time_point()> clock_;

  // The cache: the last complete reply, when it was stored (monotonic; none when unset), the
  // generation a thresholds change moves, and the computation in progress.
  Mutex mu_;
  CondVar computed_;
  std::shared_ptr<const AttentionReply> cache_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point cache_at_ GUARDED_BY(mu_){};
  bool cache_valid_ GUARDED_BY(mu_) = false;
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  bool computing_ GUARDED_BY(mu_) = false;
  uint64_t computed_count_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<const AttentionReply> last_ GUARDED_BY(mu_);

  // Domain workers that may still run (a late store read).
  struct Worker;
  Mutex workers_mu_;
  std::vector<std::shared_ptr<Worker>> workers_ GUARDED_BY(workers_mu_);
};

}  // namespace acs::systemapi
