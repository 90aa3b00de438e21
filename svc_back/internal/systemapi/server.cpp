// The router, the cached attention reply and the settings handlers.
#include "svc_back/internal/systemapi/server.h"

#include <filesystem>
#include <map>

#include "common/http/mux.h"
#include "common/httpjson/httpjson.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/httpx/httpx.h"
#include "svc_back/internal/systemapi/internal.h"
#include "svc_back/internal/systemapi/reports.h"

namespace acs::systemapi {

// The order of this list is the order of the domains in the attention reply: Compute starts one
// worker per entry and collects the results by index. The list is a function-local static, built
// once on first use, so references to it stay valid between calls.
const std::vector<DomainSpec>& Domains() {
  static const std::vector<DomainSpec> kDomains = {
      {"product", "Продукт", &BuildProductDomain},
      {"platform", "Платформа", &BuildPlatformDomain},
      {"equipment", "Оборудование", &BuildEquipmentDomain},
      {"accessObjects", "Объекты доступа", &BuildAccessObjectsDomain},
      {"passes", "Пропуска", &BuildPassesDomain},
      {"persons", "Персоны / карты", &BuildPersonsDomain},
  };
  return kDomains;
}

// One domain read on a thread of its own; the computation waits for `done` until its deadline.
struct Server::Worker {
  // Guards done and result together. The worker thread sets both under this lock and then notifies
  // cv, so a reader that sees done as true also sees the finished result.
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  Domain result GUARDED_BY(mu);
  std::thread thread;  // set before the worker is shared, joined by one caller
};

// Replaces unset durations, builds the snapshot and the host metrics, and subscribes to the
// retained states last. A failed subscription does not stop construction: the server then runs as
// if MQTT were absent.
Server::Server(Options options) : opts_(std::move(options)) {
  const std::string path = text::TrimSpace(opts_.config_db_path);
  const std::string dir = path.empty() ? "" : std::filesystem::path(path).parent_path().string();
  snapshot_ = std::make_shared<StateSnapshot>();
  // Three cases for the measured directory: no path gives an empty string, a bare file name such
  // as "config.db" has no parent and gives ".", and "/data/config.db" gives "/data".
  host_metrics_ =
      std::make_shared<HostMetrics>(path.empty() ? "" : (dir.empty() ? "." : dir), opts_.proc_dir);
  mqtt_available_ = opts_.mqtt_client != nullptr;
  cache_ttl_ = opts_.cache_ttl.count() > 0 ? opts_.cache_ttl : std::chrono::milliseconds(60000);
  read_timeout_ =
      opts_.read_timeout.count() > 0 ? opts_.read_timeout : std::chrono::milliseconds(5000);
  clock_ = [] { return std::chrono::system_clock::now(); };
  if (opts_.mqtt_client) {
    if (Status st = StateSnapshot::Subscribe(snapshot_, opts_.mqtt_client, opts_.controller_serial);
        !st.ok()) {
      Logf("systemapi: retained state subscribe failed: %s", st.message().c_str());
      mqtt_available_ = false;
    }
  }
}

// Waits even for a worker that is still inside a store read, because destroying a std::thread that
// was not joined ends the process. A slow read therefore delays destruction.
Server::~Server() { JoinFinishedWorkers(true); }

// Takes workers out of the list under the lock and joins them outside it. The removal hands each
// worker to one caller, so two callers cannot join the same thread. Joining outside the lock keeps
// a long wait, possible when `all` is set, from holding up others that need workers_mu_.
void Server::JoinFinishedWorkers(bool all) {
  std::vector<std::shared_ptr<Worker>> finished;
  {
    MutexLock lock(workers_mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      bool done;
      {
        // The lock order is workers_mu_ first, then the worker's own mu. The worker thread takes
        // just the second one here, so the two cannot wait for each other in a circle.
        MutexLock wl((*it)->mu);
        done = (*it)->done;
      }
      if (all || done) {
        finished.push_back(*it);
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : finished) w->thread.join();
}

// Builds a router with no server behind it, just to list the patterns. Its handlers are bound to
// null and must not be called.
std::vector<std::string> Server::RoutePatterns() { return BuildRouter(nullptr)->Patterns(); }

// The handler is bound to this object by plain pointer, so it must not be called after the Server
// is destroyed.
http::Handler Server::Handler() { return http::SharedMuxHandler(BuildRouter(this)); }

std::shared_ptr<http::Mux> Server::BuildRouter(Server* s) {
  auto mux = std::make_shared<http::Mux>();
  using Method = void (Server::*)(http::ResponseWriter&, http::Request&);
  // The methods of each path, for the Allow header of the method-not-allowed answer.
  auto allow = std::make_shared<std::map<std::string, std::string>>();
  // Registers fn once per method and keeps the joined list for the Allow header: {"GET", "PUT"}
  // becomes "GET, PUT", in the order written at the call.
  auto route = [&](const std::string& path, Method fn, std::initializer_list<const char*> methods) {
    std::string allowed;
    for (const char* m : methods) {
      mux->Handle(std::string(m) + " " + path, http::BindHandler(s, fn));
      allowed += (allowed.empty() ? "" : ", ") + std::string(m);
    }
    (*allow)[path] = allowed;
  };
  route("/api/v1/attention", &Server::HandleAttention, {"GET", "HEAD"});
  route("/api/v1/thresholds", &Server::HandleThresholds, {"GET", "PUT"});
  route("/api/v1/ui-settings", &Server::HandleUISettings, {"GET", "PUT"});
  route("/api/v1/service-timeline", &Server::HandleServiceTimeline, {"GET", "HEAD"});
  route("/api/v1/link-loss-timeline", &Server::HandleLinkLossTimeline, {"GET", "HEAD"});
  route("/api/v1/ao-link-loss-timeline", &Server::HandleAOLinkLossTimeline, {"GET", "HEAD"});
  route("/api/v1/passes-expiring", &Server::HandlePassesExpiring, {"GET", "HEAD"});
  route("/api/v1/access-denials", &Server::HandleAccessDenials, {"GET", "HEAD"});
  // Captures allow by shared pointer: the map is a local of this function and has to live as long
  // as the router that uses it.
  mux->SetMethodNotAllowed([allow](http::ResponseWriter& w, http::Request& r) {
    if (auto it = allow->find(r.path); it != allow->end()) w.headers().Set("Allow", it->second);
    httpx::WriteError(w, 405, "method not allowed");
  });
  return mux;
}

// ---- the attention reply ----

std::shared_ptr<const AttentionReply> Server::Compute() {
  // Collects late workers of earlier computations without waiting for those still reading.
  JoinFinishedWorkers(false);
  ProbeDeps deps;
  deps.now = clock_();
  deps.controller_serial = opts_.controller_serial;
  deps.hw_db = opts_.hw_db;
  deps.perm_db = opts_.perm_db;
  deps.journal_db = opts_.journal_db;
  deps.access_runtime = opts_.access_runtime;
  deps.snapshot = snapshot_;
  deps.mqtt_available = mqtt_available_;
  deps.host_metrics = host_metrics_;

  const std::vector<DomainSpec>& specs = Domains();
  std::vector<std::shared_ptr<Worker>> started;
  for (const DomainSpec& spec : specs) {
    auto w = std::make_shared<Worker>();
    // The worker owns copies of spec, deps and the hook and shares w, so it can finish and store
    // its result after Compute has given up on it and returned. The copied shared pointers keep
    // the stores alive until then; access_runtime is a plain pointer and relies on its owner.
    w->thread = std::thread([w, spec, deps, hook = read_hook_]() mutable {
      if (hook) hook(spec.id);
      // The thresholds are read on the worker too, so a slow config store holds up no request.
      deps.thresholds = LoadThresholds(deps.hw_db.get());
      Domain d = spec.build(deps);
      MutexLock lock(w->mu);
      w->result = std::move(d);
      w->done = true;
      w->cv.NotifyAll();
    });
    started.push_back(w);
  }
  {
    // Registered before the wait begins, so a worker that misses the deadline can still be found
    // and joined later.
    MutexLock lock(workers_mu_);
    workers_.insert(workers_.end(), started.begin(), started.end());
  }
  auto reply = std::make_shared<AttentionReply>();
  reply->generated_at = text::FormatRFC3339Nano(deps.now);
  // One deadline covers the whole set of domains. With 5000 ms and two hanging domains the wait is
  // about 5 s, not 10. The monotonic clock keeps a change of the wall time from moving it.
  const auto deadline = std::chrono::steady_clock::now() + read_timeout_;
  for (size_t i = 0; i < specs.size(); ++i) {
    Worker& w = *started[i];
    MutexLock lock(w.mu);
    while (!w.done && w.cv.WaitUntil(w.mu, deadline)) {
    }
    // done is tested again after the loop, so a result that arrives just as the deadline passes is
    // still used.
    if (w.done) {
      reply->domains.push_back(w.result);
    } else {
      Logf("systemapi: %s domain not read within %lld ms", specs[i].id,
           static_cast<long long>(read_timeout_.count()));
      // The placeholder keeps the domain's position in the reply, and clearing complete stops
      // Attention from caching it.
      reply->domains.push_back(UnreadDomain(specs[i]));
      reply->complete = false;
    }
  }
  JoinFinishedWorkers(false);
  // Encoded once: the requests it serves until it expires write its bytes.
  if (auto body = httpjson::EncodeJSON(ToJson(*reply)); body.ok())
    reply->encoded = *std::move(body);
  return reply;
}

// Serves the cached reply or makes one request compute a new one. mu_ is released during Compute,
// with computing_ marking the work as taken, so a settings change can still clear the cache
// meanwhile.
std::shared_ptr<const AttentionReply> Server::Attention() {
  uint64_t generation = 0;
  {
    MutexLock lock(mu_);
    for (;;) {
      if (cache_valid_ && std::chrono::steady_clock::now() - cache_at_ < cache_ttl_) return cache_;
      // Waiters watch computed_count_ rather than computing_: the next computation may start
      // before a waiter wakes, and it would then miss the end of the one it waited for.
      if (!computing_) break;
      // Another request computes: wait for its reply.
      const uint64_t seen = computed_count_;
      while (computed_count_ == seen) computed_.Wait(mu_);
      // Reached after a wait that left no valid cache entry: the waiter takes the latest reply
      // instead of starting a computation of its own.
      if (last_ && !cache_valid_) return last_;
    }
    computing_ = true;
    // Remembered before Compute reads anything. If it is 4 here and a PUT moves generation_ to 5
    // meanwhile, the comparison below fails and the reply is not cached, since some domains may
    // have been judged by the old thresholds.
    generation = generation_;
  }
  std::shared_ptr<const AttentionReply> reply = Compute();
  MutexLock lock(mu_);
  computing_ = false;
  ++computed_count_;
  last_ = reply;
  if (reply->complete && generation == generation_) {
    cache_ = reply;
    cache_at_ = std::chrono::steady_clock::now();
    cache_valid_ = true;
  }
  computed_.NotifyAll();
  return reply;
}

void Server::InvalidateCache() {
  MutexLock lock(mu_);
  cache_valid_ = false;
  // Clearing the flag alone would not stop a computation already running from storing its reply
  // afterwards; the moved generation does.
  ++generation_;
}

namespace {

// Answers HEAD with the status and content type and leaves out the body. Other methods get the
// full JSON.
void Reply(http::ResponseWriter& w, const http::Request& r, int status, const json::Json& body) {
  if (r.method == "HEAD") {
    w.headers().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(status);
    return;
  }
  httpx::WriteJSON(w, status, body);
}

}  // namespace

void Server::HandleAttention(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<const AttentionReply> reply = Attention();
  if (r.method == "HEAD") return Reply(w, r, 200, json::Json());
  httpjson::WriteEncodedJSON(w, 200, reply->encoded);
}

// ---- settings ----

Status Server::JournalChange(const http::Request& r, const std::string& type_code,
                             const std::string& summary, const std::string& before_json,
                             const std::string& after_json) {
  if (opts_.journal == nullptr) return Status::Ok();
  journalapi::EventInput in;
  in.controller_serial = opts_.controller_serial;
  in.type_code = type_code;
  in.summary = summary;
  in.actor = opts_.actor ? opts_.actor(r) : journalapi::Actor{};
  if (in.actor.type == "operator" && !text::TrimSpace(in.actor.id).empty()) {
    in.refs.push_back({"operator", "operator", in.actor.id, in.actor.label});
  }
  // Callers must pass valid JSON texts, because the parse results are dereferenced directly.
  // ServeSettings passes what json::Write produced.
  in.changes_before = *json::ParseFirst(before_json);
  in.changes_after = *json::ParseFirst(after_json);
  in.source = {"svc_back", "http", "api:" + r.mount_prefix + r.path};
  // The change is stored: its record is written even when the client has gone.
  return opts_.journal->AppendEvent(CancelToken(), std::move(in));
}

// One stored settings document behind GET and PUT: the PUT body is decoded, checked (after its
// normalisation where `normalize_first`), stored, and answered in its normalised form.
template <typename T>
struct SettingsRoute {
  Result<T> (*decode)(const json::Json&);
  T (*load)(db::Store*);
  Status (*save)(db::Store*, const T&);
  // When true, non-positive fields become defaults before validation, so a PUT of zero is
  // accepted. When false, the document is judged as sent and a missing field can be refused.
  bool normalize_first;
  const char* save_error;
};

template <typename T>
void Server::ServeSettings(http::ResponseWriter& w, http::Request& r, const SettingsRoute<T>& route,
                           const char* type_code, const char* summary) {
  w.headers().Set("Content-Type", "application/json; charset=utf-8");
  if (r.method == "GET") {
    httpx::WriteJSON(w, 200, route.load(opts_.hw_db.get()).ToJson());
    return;
  }
  json::Json body;
  if (Status st = httpx::DecodeJSON(r, &body); !st.ok()) {
    httpx::WriteError(w, 400, "некорректный JSON: " + st.message());
    return;
  }
  Result<T> decoded = route.decode(body);
  if (!decoded.ok()) {
    httpx::WriteError(w, 400, "некорректный JSON: " + decoded.status().message());
    return;
  }
  const T next = route.normalize_first ? decoded->Normalized() : *decoded;
  if (Status st = next.Validate(); !st.ok()) {
    httpx::WriteError(w, 400, st.message());
    return;
  }
  // Read before the save, since the journal record needs the earlier values, and after validation,
  // so a refused body touches no store.
  const T before = route.load(opts_.hw_db.get());
  if (Status st = route.save(opts_.hw_db.get(), next); !st.ok()) {
    httpx::WriteError(w, 500, route.save_error + st.message());
    return;
  }
  // Comes before the journal step: if journaling fails, the change is stored all the same and the
  // next attention reply has to use it.
  InvalidateCache();
  const T saved = next.Normalized();
  if (Status st = JournalChange(r, type_code, summary, json::Write(before.ToJson()),
                                json::Write(saved.ToJson()));
      !st.ok()) {
    httpx::WriteAuditFailure(w, st);
    return;
  }
  httpx::WriteJSON(w, 200, saved.ToJson());
}

void Server::HandleThresholds(http::ResponseWriter& w, http::Request& r) {
  static const SettingsRoute<Thresholds> kRoute{ThresholdsFromJson, LoadThresholds, SaveThresholds,
                                                true, "сохранение порогов: "};
  ServeSettings(w, r, kRoute, "system.thresholds_updated", "Изменены пороги внимания");
}

void Server::HandleUISettings(http::ResponseWriter& w, http::Request& r) {
  static const SettingsRoute<UISettings> kRoute{UISettingsFromJson, LoadUISettings, SaveUISettings,
                                                false, "сохранение настроек оформления: "};
  ServeSettings(w, r, kRoute, "system.ui_settings_updated", "Изменены настройки оформления");
}

// ---- timelines and reports ----

namespace {

int64_t UnixMs(std::chrono::system_clock::time_point tp) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
}

// "24h" or "7d" (empty: "24h"); nullopt for anything else.
std::optional<std::string> Period(std::string v) {
  if (v.empty()) return std::string("24h");
  if (v == "24h" || v == "7d") return v;
  return std::nullopt;
}

// Expects a value that Period accepted, as anything other than "7d" counts as 24 hours. Seven days
// are 7 × 86,400,000 = 604,800,000 ms.
int64_t PeriodMs(const std::string& p) { return p == "7d" ? 604800000LL : 86400000LL; }

constexpr const char* kBadPeriod = "period: допустимо 24h или 7d";

}  // namespace

void Server::HandleServiceTimeline(http::ResponseWriter& w, http::Request& r) {
  // Spaces around the value are trimmed here, so " 7d " is accepted. The link-loss and denial
  // handlers match the text exactly.
  auto period = Period(text::TrimSpace(r.Query("period")));
  if (!period) return httpx::WriteError(w, 400, kBadPeriod);
  if (!opts_.journal_db) return httpx::WriteError(w, 503, "журнал не подключён");
  const int64_t to = UnixMs(clock_());
  auto t = BuildServiceTimeline(*opts_.journal_db, snapshot_->Services(), *period,
                                to - PeriodMs(*period), to);
  if (!t.ok()) return httpx::WriteError(w, 500, "таймлайн сервисов: " + t.status().message());
  Reply(w, r, 200, ToJson(*t));
}

void Server::HandleLinkLossTimeline(http::ResponseWriter& w, http::Request& r) {
  auto period = Period(r.Query("period"));
  if (!period) return httpx::WriteError(w, 400, kBadPeriod);
  if (!opts_.journal_db) return httpx::WriteError(w, 503, "журнал не подключён");
  auto devices = LoadEquipmentDevices(opts_.hw_db.get(), opts_.controller_serial);
  if (!devices.ok())
    return httpx::WriteError(w, 500, "список устройств: " + devices.status().message());
  // Without a subscription the filter gets a null snapshot, so the chart is chosen from the stored
  // devices and not from field states.
  const std::set<int64_t> chart =
      LinkLossDeviceFilter(*devices, mqtt_available_ ? snapshot_.get() : nullptr);
  const int64_t to = UnixMs(clock_());
  auto t = BuildLinkLossTimeline(*opts_.journal_db, chart, *period, to - PeriodMs(*period), to);
  if (!t.ok()) return httpx::WriteError(w, 500, "таймлайн потери связи: " + t.status().message());
  Reply(w, r, 200, ToJson(*t));
}

void Server::HandleAOLinkLossTimeline(http::ResponseWriter& w, http::Request& r) {
  auto period = Period(r.Query("period"));
  if (!period) return httpx::WriteError(w, 400, kBadPeriod);
  if (!opts_.journal_db) return httpx::WriteError(w, 503, "журнал не подключён");
  std::string prefix;
  auto objects = LinkLossAccessObjects(opts_.hw_db.get(), opts_.controller_serial,
                                       mqtt_available_ ? snapshot_.get() : nullptr, &prefix);
  if (!objects.ok()) return httpx::WriteError(w, 500, prefix + objects.status().message());
  const int64_t to = UnixMs(clock_());
  auto t =
      BuildAOLinkLossTimeline(*opts_.journal_db, *objects, *period, to - PeriodMs(*period), to);
  if (!t.ok())
    return httpx::WriteError(w, 500, "таймлайн потери связи ОД: " + t.status().message());
  Reply(w, r, 200, ToJson(*t));
}

void Server::HandlePassesExpiring(http::ResponseWriter& w, http::Request& r) {
  // Compared as text, not as a number, so "07" and " 7" are refused. An empty value means 30.
  const std::string v = r.Query("days");
  int days = 0;
  if (v.empty() || v == "30")
    days = 30;
  else if (v == "7")
    days = 7;
  else
    return httpx::WriteError(w, 400, "days: допустимо 30 или 7");
  if (!opts_.perm_db) return httpx::WriteError(w, 503, "база пропусков не подключена");
  auto rep = BuildPassesExpiring(*opts_.perm_db, days, clock_());
  if (!rep.ok()) return httpx::WriteError(w, 500, "истекающие пропуска: " + rep.status().message());
  Reply(w, r, 200, ToJson(*rep));
}

void Server::HandleAccessDenials(http::ResponseWriter& w, http::Request& r) {
  auto period = Period(r.Query("period"));
  if (!period) return httpx::WriteError(w, 400, kBadPeriod);
  if (!opts_.journal_db) return httpx::WriteError(w, 503, "база журнала не подключена");
  auto rep = BuildAccessDenials(*opts_.journal_db, opts_.perm_db.get(), *period, clock_());
  if (!rep.ok()) return httpx::WriteError(w, 500, "отказы в доступе: " + rep.status().message());
  Reply(w, r, 200, ToJson(*rep));
}

}  // namespace acs::systemapi
